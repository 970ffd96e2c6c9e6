// The real binary with a thousand signed-in requests in flight at once while the database holds
// every pooled connection: the waits queue on the pool of 10 without a thread each, requests that
// need no connection are answered meanwhile, and every waiting request gets the quiet answer once
// the database goes on. A server whose workers block on the pool passes none of that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 1000;

int procThreads(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The process's CPU time so far (user and system), in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Waits until the server has done with the burst's arrival (its CPU goes quiet: every request is
// suspended on the pool or on its connection's statement), at most limit.
void waitUntilQuiet(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  long last = cpuTicks(pid);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    const long now = cpuTicks(pid);
    if (now >= 0 && now - last <= 2) return;  // at most a fifth of one core in the last 100 ms
    last = now;
  }
}

// A connection of the test's own to the shared MariaDB (text protocol), for table locks.
class Locker {
 public:
  Locker() {
    m_ = mysql_init(nullptr);
    std::string url = std::getenv("OSTREVAN_DB_URL") ? std::getenv("OSTREVAN_DB_URL") : "";
    // tcp(host:port)
    auto open = url.find('('), colon = url.rfind(':'), close = url.rfind(')');
    if (open == std::string::npos || colon == std::string::npos || close == std::string::npos) return;
    host_ = url.substr(open + 1, colon - open - 1);
    port_ = static_cast<unsigned>(std::stoul(url.substr(colon + 1, close - colon - 1)));
    my_bool off = 0;
    mysql_optionsv(m_, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    ok_ = mysql_real_connect(m_, host_.c_str(), std::getenv("OSTREVAN_DB_USER"), std::getenv("OSTREVAN_DB_PASS"),
                             nullptr, port_, nullptr, 0) != nullptr;
  }
  ~Locker() { mysql_close(m_); }
  bool ok() const { return ok_; }
  std::string error() { return mysql_error(m_); }
  bool run(const std::string& sql) { return mysql_real_query(m_, sql.data(), sql.size()) == 0; }

 private:
  MYSQL* m_;
  std::string host_;
  unsigned port_ = 0;
  bool ok_ = false;
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct InFlight {
  int fd = -1;
  std::string got;
  bool done = false;
};

// Reads every connection until the server closes it, or the deadline passes.
void readAll(std::vector<InFlight>& calls, Clock::time_point deadline) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    std::vector<InFlight*> open;
    for (auto& c : calls) {
      if (c.done) continue;
      fds.push_back({c.fd, POLLIN, 0});
      open.push_back(&c);
    }
    if (open.empty() || Clock::now() >= deadline) return;
    int rc = ::poll(fds.data(), fds.size(), 100);
    if (rc <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        open[i]->got.append(buf, static_cast<size_t>(n));
      } else {
        open[i]->done = true;
        ::close(open[i]->fd);
      }
    }
  }
}

std::string bodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class ServingModel : public fixture::WorldTest<"serving_model", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() {
    // A thousand calls from one address: the limiter's own tests cover its limits.
    world().startServer({{"OstrevanGlobalRPM", "1000000000"},
                         {"OstrevanGlobalBuffer", "1000000000"},
                         {"FB_SERVING_MODEL", "coroutines"}});
  }
};

TEST_F(ServingModel, AThousandRequestsWaitOnThePoolWithoutAThreadEach) {
  auto t = world().tenant({75});
  const std::string target = fmt::format("/api/{}/mealSetting", t.fb);
  auto quiet = world().client(t.staff).call("GET", target);
  ASSERT_EQ(quiet.status, 200);
  const pid_t pid = world().server().pid();
  const int threadsBefore = procThreads(pid);

  Locker locker;
  ASSERT_TRUE(locker.ok()) << locker.error();
  // The session's statement reads the tokens table: while it is locked, each request that reaches
  // it holds its pooled connection, and the others wait for one.
  ASSERT_TRUE(locker.run(fmt::format("LOCK TABLES `{}`.tokens WRITE", world().schema()))) << locker.error();
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nauth: {}\r\nConnection: close\r\n\r\n",
                                          target, t.staff.session);
  std::vector<InFlight> calls(kInFlight);
  for (auto& c : calls) {
    c.fd = connectTo(world().port());
    ASSERT_GE(c.fd, 0);
    ASSERT_EQ(::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // All of them are in: on the pool, or holding its connections. A loaded machine takes longer to
  // read a thousand requests; the pool's wait limit (5 s) bounds how long the test may wait here.
  std::this_thread::sleep_for(500ms);
  waitUntilQuiet(pid, 2000ms);
  const int threadsDuring = procThreads(pid);

  // The loops still answer what needs no pooled connection.
  const auto before = Clock::now();
  auto unmatched = testsupport::httpDo(world().port(), {.method = "GET", .target = "/no-such-route"}, 5000);
  const auto took = Clock::now() - before;
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->status, 404);
  EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Nothing answered yet: the pool's wait limit (5 s) is still far.
  int early = 0;
  for (auto& c : calls) {
    char b;
    if (::recv(c.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++early;
  }
  EXPECT_EQ(early, 0);

  ASSERT_TRUE(locker.run("UNLOCK TABLES")) << locker.error();
  readAll(calls, Clock::now() + 60s);
  int same = 0;
  std::string firstOther;
  for (auto& c : calls) {
    if (!c.done) ::close(c.fd);
    if (c.got.starts_with("HTTP/1.1 200 ") && bodyOf(c.got) == quiet.body) {
      ++same;
    } else if (firstOther.empty()) {
      firstOther = c.done ? c.got.substr(0, c.got.find("\r\n")) + ": " + bodyOf(c.got) : "no answer";
    }
  }
  EXPECT_EQ(same, kInFlight) << "another answer: " << firstOther;
  // Waiting requests hold no thread: the process has as many as before the burst, give or take
  // the pools that start on first use.
  EXPECT_LT(threadsDuring, threadsBefore + 16) << "before " << threadsBefore << ", during " << threadsDuring;
}

}  // namespace
