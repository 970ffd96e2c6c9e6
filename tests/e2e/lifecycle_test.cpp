// Starting and stopping as a supervisor or an orchestrator does it: a listener address another
// process holds ends the start with a failure and the reason; SIGTERM under writing clients answers
// every request that had begun and exits 0 within the grace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/server_process.h"

using testsupport::ServerOptions;
using testsupport::ServerProcess;

namespace {

// A port on every IPv4 address that another process listens on, for the life of the object.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(StartUp, AListenerAddressInUseEndsTheStartWithTheReason) {
  FB_REQUIRE_SERVICES();
  struct Case {
    const char* setting;
    const char* host;  // the form the setting takes
    const char* message;
  } cases[] = {
      {"OstrevanListenAddr", "", "Failed to start public listener"},
      {"OstrevanInternalListenAddr", "127.0.0.1", "Failed to start internal listener"},
      {"CPP_INTERNAL_API_ADDR", "127.0.0.1", "Failed to start internal service API listener"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting);
    TakenPort taken;
    ASSERT_NE(taken.port(), 0);
    const std::string addr = std::string(tc.host) + ":" + std::to_string(taken.port());
    ServerProcess server(ServerOptions{.env = {{tc.setting, addr}, {"skipPermissionUpdates", "true"}},
                                       .waitUntilReady = false});
    auto status = server.waitExit(120000);
    ASSERT_TRUE(status) << "the start went on without its listener";
    EXPECT_NE(*status, 0) << "a supervisor must see the failure";
    const std::string out = server.stdoutText();
    const auto at = out.find(std::string("\"msg\":\"") + tc.message + "\"");
    ASSERT_NE(at, std::string::npos) << out;
    const auto begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    auto logged = nlohmann::json::parse(out.substr(begin, out.find('\n', at) - begin), nullptr, false);
    ASSERT_TRUE(logged.is_object()) << out;
    EXPECT_EQ(logged.value("level", ""), "ERROR");
    EXPECT_EQ(logged.value("addr", ""), addr);
    EXPECT_NE(logged.value("error", "").find("already in use"), std::string::npos) << logged.dump();
  }
}

// A client writing households one after another, on one keep-alive connection or a new one per
// request, until the server no longer takes connections.
class Writer {
 public:
  enum class Outcome { answered, unanswered };
  struct Sent {
    std::string name;
    Outcome outcome;
    int status = 0;
    std::chrono::steady_clock::time_point at;
  };

  Writer(uint16_t port, int64_t fb, std::string session, int id, bool keepAlive)
      : port_(port), fb_(fb), session_(std::move(session)), id_(id), keepAlive_(keepAlive) {}
  ~Writer() { closeConn(); }

  void run() {
    for (int seq = 0;; ++seq) {
      if (fd_ < 0 && !connectConn()) return;  // the server takes no more connections
      const std::string name = fmt::format("Drain-{}-{}", id_, seq);
      const std::string body = fmt::format(R"({{"lastName":"{}","members":[{{"firstname":"Ann"}}]}})", name);
      const std::string req = fmt::format(
          "POST /api/{}/family HTTP/1.1\r\nHost: localhost\r\nauth: {}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n{}\r\n{}",
          fb_, session_, body.size(), keepAlive_ ? "" : "Connection: close\r\n", body);
      bool close = !keepAlive_;
      auto status = exchange(req, close);
      sent.push_back(Sent{name, status ? Outcome::answered : Outcome::unanswered, status.value_or(0),
                          std::chrono::steady_clock::now()});
      if (!status || close) closeConn();
    }
  }

  std::vector<Sent> sent;

 private:
  bool connectConn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeConn();
      return false;
    }
    return true;
  }
  void closeConn() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status of the whole answer, or nullopt when the connection ended before it.
  std::optional<int> exchange(const std::string& req, bool& close) {
    for (size_t off = 0; off < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      off += static_cast<size_t>(n);
    }
    std::string in;
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(in)) return std::nullopt;
    }
    std::string head = in.substr(0, headEnd);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t length = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    if (head.find("connection: close") != std::string::npos) close = true;
    while (in.size() < headEnd + 4 + length) {
      if (!readMore(in)) return std::nullopt;
    }
    return std::stoi(head.substr(9, 3));
  }
  bool readMore(std::string& in) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int64_t fb_;
  std::string session_;
  int id_;
  bool keepAlive_;
  int fd_ = -1;
};

TEST(Stop, SIGTERMUnderWritingClientsAnswersEveryRequestThatBegan) {
  fixture::World world("lifecycle_stop");
  if (!world.skipReason().empty()) GTEST_SKIP() << world.skipReason();
  world.startServer({{"SHUTDOWN_GRACE_SECONDS", "20"}});
  FB_REQUIRE_WORLD(world);
  const auto tenant = world.tenant({25});
  ASSERT_FALSE(tenant.staff.session.empty());

  constexpr int kClients = 64;
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    writers.push_back(std::make_unique<Writer>(world.port(), tenant.fb, tenant.staff.session, i, i % 2 == 0));
    threads.emplace_back([w = writers.back().get()] { w->run(); });
  }
  // Writes flowing on every client before the stop.
  const auto startedBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (world.count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ?", tenant.fb) < 4 * kClients &&
         std::chrono::steady_clock::now() < startedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(world.server().pid(), SIGTERM), 0);
  auto status = world.server().waitExit(40000);
  const auto exited = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(status) << "still running well past the grace";
  EXPECT_EQ(*status, 0) << world.server().stdoutText();
  EXPECT_LT(exited - signalled, std::chrono::seconds(20)) << "the stop waited past its grace";

  int answered = 0, afterSignal = 0, unanswered = 0;
  for (const auto& w : writers) {
    for (const auto& s : w->sent) {
      SCOPED_TRACE(s.name);
      const int64_t stored = world.count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = ?",
                                         tenant.fb, s.name);
      if (s.outcome == Writer::Outcome::answered) {
        ++answered;
        if (s.at > signalled) ++afterSignal;
        EXPECT_EQ(s.status, 202);
        EXPECT_EQ(stored, s.status == 202 ? 1 : 0) << "an acknowledged write is stored once";
      } else {
        ++unanswered;
        EXPECT_EQ(stored, 0) << "a write was stored but its answer lost";
      }
    }
  }
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ?", tenant.fb), answered);
  EXPECT_GT(afterSignal, 0) << "no request was in flight at the stop";
  std::printf("answered %d (after the signal %d), closed unanswered %d\n", answered, afterSignal, unanswered);
}

// The same over HTTP/2: a GOAWAY ends the clients' connections once their streams are answered.
TEST(Stop, SIGTERMUnderHTTP2WritersAnswersEveryStreamThatBegan) {
  fixture::World world("lifecycle_stop_h2");
  if (!world.skipReason().empty()) GTEST_SKIP() << world.skipReason();
  world.startServer({{"SHUTDOWN_GRACE_SECONDS", "20"}});
  FB_REQUIRE_WORLD(world);
  const auto tenant = world.tenant({25});
  ASSERT_FALSE(tenant.staff.session.empty());
  const std::string bodyFile = world.server().workDir() + "/household.json";
  std::ofstream(bodyFile) << R"({"lastName":"Drain-h2","members":[{"firstname":"Ann"}]})";

  std::string out;
  std::thread load([&] {
    const std::string cmd = fmt::format(
        "h2load -n 1000000 -c 16 -m 4 -d '{}' -H 'auth: {}' -H 'content-type: application/json' "
        "'http://127.0.0.1:{}/api/{}/family' 2>&1",
        bodyFile, tenant.staff.session, world.port(), tenant.fb);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  });
  const auto startedBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (world.count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ?", tenant.fb) < 200 &&
         std::chrono::steady_clock::now() < startedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::kill(world.server().pid(), SIGTERM), 0);
  auto status = world.server().waitExit(40000);
  load.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << world.server().stdoutText();

  // "status codes: 1234 2xx, 0 3xx, 0 4xx, 0 5xx"
  const auto at = out.find("status codes: ");
  ASSERT_NE(at, std::string::npos) << out;
  const int64_t answered2xx = std::stoll(out.substr(at + 14));
  EXPECT_GT(answered2xx, 0) << out;
  EXPECT_NE(out.find("2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << out;
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ?", tenant.fb), answered2xx)
      << "every stored household was acknowledged, and only once: " << out;
}

}  // namespace
