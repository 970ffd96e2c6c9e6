// The real binary under bursts that once cost every route: large bodies whose memory stayed with
// the process, and login storms that held the request workers (the failed login's floor, bcrypt)
// while the health check queued behind them. Loopback only, bounded in count and time; every
// bound is relative to a figure measured quietly in the same test.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"
#include "database/database.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

constexpr size_t kMiB = 1u << 20;

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
size_t procStatus(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Sends a request whose body is `bodyBytes` of filler from a thread of its own while this one reads
// the answer, so that a server answering before the body ends is heard. The status, or 0.
int postLargeBody(uint16_t port, const std::string& target, size_t bodyBytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread sender([&] {
    std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", target,
        bodyBytes);
    const std::string piece(kMiB, ' ');
    std::string_view out = head;
    size_t left = bodyBytes;
    for (;;) {
      while (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server has stopped reading
        out.remove_prefix(static_cast<size_t>(n));
      }
      if (left == 0) return;
      out = std::string_view(piece).substr(0, std::min(left, piece.size()));
      left -= out.size();
    }
  });
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return got.size() >= 12 && got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
}

// A bcrypt hash of the given cost, as the server stores them (its own are of cost 12).
std::string bcryptHash(const std::string& password, int cost) {
  std::array<uint8_t, 16> salt{};
  EXPECT_TRUE(base::RandomBytes(salt.data(), salt.size()));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  EXPECT_NE(crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()),
                             setting.data(), static_cast<int>(setting.size())),
            nullptr);
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting.data(), &data, sizeof data);
  return out != nullptr ? std::string(out) : std::string();
}

std::chrono::microseconds p99(std::vector<std::chrono::microseconds> v) {
  if (v.empty()) return std::chrono::microseconds::max();
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

class ServerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    auto schema = testsupport::FreshSchema("server_load");
    if (!schema) GTEST_SKIP() << schema.error().message;
    schema_ = *schema;
    // Callers name their address through the trusted loopback proxy, so that the storms' failures
    // are not all counted against one address; the global limit stays out of the way.
    ServerOptions opts{.env = {{"OSTREVAN_DB_SCHEMA", schema_},
                               {"OstrevanTrustedProxies", "127.0.0.1"},
                               {"OstrevanGlobalRPM", "1000000000"},
                               {"OstrevanGlobalBuffer", "1000000000"}}};
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator holds freed blocks in a quarantine (256 MiB by default)
    // instead of returning them; without it, large blocks go back to the system when freed, as
    // they do under the ordinary allocator, so the memory figures below measure the server.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    opts.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + (inherited && *inherited ? ":" : "") +
                               "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
    server_.emplace(std::move(opts));
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
  }

  int get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = testsupport::httpDo(server_->publicPort(),
                                 HttpRequest{.method = "GET", .target = target, .headers = std::move(headers)}, 20000);
    return r ? r->status : 0;
  }

  // Sequential health checks for the given time (at most 2,000), each timed from the client.
  std::vector<std::chrono::microseconds> healthChecks(std::chrono::milliseconds span) {
    std::vector<std::chrono::microseconds> took;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until && took.size() < 2000) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(get("/healthCheck"), 200);
      took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
    return took;
  }

  // The health check's p99 while `parallel` callers log in over and over (each its own address)
  // for the given time, against its p99 just before. Every login answer must be `wantStatus`.
  void expectHealthCheckUnmoved(int parallel, std::chrono::milliseconds span,
                                const std::function<std::string(int, int)>& credentials, int wantStatus) {
    healthChecks(300ms);  // connections and pools warmed up
    const auto quiet = p99(healthChecks(1500ms));
    std::atomic<bool> stop{false};
    std::atomic<int> logins{0}, wrong{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < parallel; ++i) {
      callers.emplace_back([&, i] {
        std::mt19937 rng{std::random_device{}()};
        for (int n = 0; !stop.load() && n < 200; ++n) {
          const std::string ip = fmt::format("198.18.{}.{}", rng() % 250 + 1, rng() % 250 + 1);
          int status = get("/api/login", {{"X-Forwarded-For", ip}, {"Authorization", "Basic " + credentials(i, n)}});
          ++logins;
          if (status != wantStatus) ++wrong;
        }
      });
    }
    std::this_thread::sleep_for(300ms);  // the storm is under way
    const auto stormy = p99(healthChecks(span));
    stop.store(true);
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << logins.load() << " logins";
    EXPECT_GT(logins.load(), parallel);
    // Generous: the machine is shared. A storm that holds the workers costs the health check the
    // whole length of a login (350 ms or a bcrypt) at every call.
    EXPECT_LT(stormy, 4 * quiet + 150ms) << "quiet p99 " << quiet.count() << " us, during the storm "
                                         << stormy.count() << " us, " << logins.load() << " logins";
  }

  std::string schema_;
  std::optional<ServerProcess> server_;
};

// A burst of large refused bodies leaves the server's memory where it was, and a body past the
// default cap is refused without being read. Eight at once from one address pass what the server
// holds for one client: those are refused with 503 before they are read whole.
TEST_F(ServerLoad, LargeBodiesGiveTheirMemoryBack) {
  const pid_t pid = server_->pid();
  // Bodies of 25 MiB and a little less, each smaller than the one before, that the handler cannot
  // read: an allocator that sizes its own mappings by the last large block freed keeps all of them.
  auto signup = [&](size_t bytes) {
    auto r = testsupport::httpDo(server_->publicPort(),
                                 HttpRequest{.method = "POST",
                                             .target = "/api/signup",
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = std::string(bytes, 'x')},
                                 30000);
    return r ? r->status : 0;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get("/healthCheck"), 200);
  const size_t before = procStatus(pid, "VmRSS");
  ASSERT_GT(before, 0u);

  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const int status = signup(25 * kMiB - static_cast<size_t>(next++) * 64 * 1024);
        refused += status == 400 || status == 503 ? 1 : 0;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), 40);
  std::this_thread::sleep_for(200ms);  // the last answers' trims are done
  const size_t after = procStatus(pid, "VmRSS");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps shadow pages and allocator metadata for what was touched: a margin of its
  // own, still far below the gigabyte that 40 kept bodies would hold.
  const size_t margin = 160 * kMiB;
#else
  const size_t margin = 48 * kMiB;
#endif
  EXPECT_LT(after, before + margin) << "RSS before " << before / kMiB << " MiB, after " << after / kMiB << " MiB";

  // Past the 32 MiB default: refused on its declared length, never read, so the peak stays put.
  {
    std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
    clear << "5";  // resets the peak (VmHWM) to the current RSS
  }
  const size_t base = procStatus(pid, "VmRSS");
  EXPECT_EQ(postLargeBody(server_->publicPort(), "/api/signup", 100 * kMiB), 413);
  const size_t peak = procStatus(pid, "VmHWM");
  EXPECT_LT(peak, base + 16 * kMiB) << "RSS " << base / kMiB << " MiB, peak " << peak / kMiB << " MiB";
  EXPECT_EQ(get("/healthCheck"), 200);
}

// Failed logins wait out their floor on a timer: 64 of them at once leave the health check as it
// was (unknown user names, each tried once, so nothing but the floor is slow and no name locks).
TEST_F(ServerLoad, FailedLoginStormLeavesTheHealthCheckAlone) {
  expectHealthCheckUnmoved(
      64, 3s,
      [](int i, int n) { return testsupport::base64(fmt::format("nobody{}x{}x{}:wrong", i, n, ::getpid())); }, 401);
}

// Correct logins hash on the password pool of their own: 40 of them at once, more than the request
// workers, leave the health check as it was. The accounts' hashes are of cost 10, a quarter of the
// server's own, so that the storm ends soon on a shared machine.
TEST_F(ServerLoad, CorrectLoginStormLeavesTheHealthCheckAlone) {
  const std::string hash = bcryptHash("Right-Pass1!", 10);
  ASSERT_FALSE(hash.empty());
  constexpr int kUsers = 8;
  const std::string prefix = fmt::format("storm{}x", ::getpid());
  for (int u = 0; u < kUsers; ++u) {
    auto r = (*database::GetDB(false))
                 ->Exec(fmt::format("INSERT INTO `{}`.volunteer (FirstName, LastName, username, passwordHash, email, "
                                    "isActive) VALUES ('Ada', 'Lane', ?, ?, ?, 1)",
                                    schema_),
                        prefix + std::to_string(u), hash, prefix + std::to_string(u) + "@example.org");
    ASSERT_TRUE(r) << r.error().message;
  }
  expectHealthCheckUnmoved(
      40, 3s, [&](int i, int) { return testsupport::base64(prefix + std::to_string(i % kUsers) + ":Right-Pass1!"); },
      200);
}

}  // namespace
