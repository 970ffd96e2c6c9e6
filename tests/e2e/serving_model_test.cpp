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
#include <set>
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

// How many of the given client connections to the server's port the server has read to the end:
// their server side is open with nothing left in its receive queue (/proc/net/tcp and tcp6, where
// a listener on every address keeps them; in hex: "sl local rem st tx_queue:rx_queue ...").
int readByServer(uint16_t serverPort, const std::set<uint16_t>& clientPorts) {
  auto port = [](const std::string& addr) {
    return static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1), nullptr, 16));
  };
  int read = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      if (!(fields >> sl >> local >> remote >> state >> queues)) continue;
      if (port(local) != serverPort || !clientPorts.contains(port(remote))) continue;
      if (queues.substr(queues.find(':') + 1) == "00000000") ++read;
    }
  }
  return read;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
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
  // The first column of the first row, or -1.
  int64_t count(const std::string& sql) {
    if (!run(sql)) return -1;
    MYSQL_RES* res = mysql_store_result(m_);
    if (res == nullptr) return -1;
    MYSQL_ROW row = mysql_fetch_row(res);
    const int64_t n = row != nullptr && row[0] != nullptr ? std::stoll(row[0]) : -1;
    mysql_free_result(res);
    return n;
  }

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
    // The database stays locked until the test has seen what it looks for, however long a loaded
    // machine takes to get there: the pool's waits and its statements' reads outlast it.
    world().startServer({{"OstrevanGlobalRPM", "1000000000"},
                         {"OstrevanGlobalBuffer", "1000000000"},
                         {"FB_SERVING_MODEL", "coroutines"},
                         {"FB_TEST_DB_WAIT_LIMIT_SECONDS", "900"}});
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
  std::set<uint16_t> clientPorts;
  for (auto& c : calls) {
    c.fd = connectTo(world().port());
    ASSERT_GE(c.fd, 0);
    clientPorts.insert(localPort(c.fd));
    ASSERT_EQ(::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // All of them are in: the server has read every request, and the pool's ten connections wait on
  // the locked table, so the others wait for one of them.
  const std::string waitingOnTheLock = fmt::format(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '{}' AND INFO LIKE '%tokens%' AND STATE LIKE "
      "'Waiting%'",
      world().schema());
  int read = 0;
  int64_t waiting = 0;
  for (auto until = Clock::now() + 600s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    read = readByServer(world().port(), clientPorts);
    waiting = locker.count(waitingOnTheLock);
    if (read == kInFlight && waiting >= 10) break;
  }
  ASSERT_EQ(read, kInFlight);
  ASSERT_GE(waiting, 10);
  const int threadsDuring = procThreads(pid);

  // The loops still answer what needs no pooled connection, while every request above still waits
  // (the pool cannot serve one before the table is unlocked).
  auto unmatched = testsupport::httpDo(world().port(), {.method = "GET", .target = "/no-such-route"}, 120000);
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->status, 404);
  int early = 0;
  for (auto& c : calls) {
    char b;
    if (::recv(c.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++early;
  }
  EXPECT_EQ(early, 0);

  ASSERT_TRUE(locker.run("UNLOCK TABLES")) << locker.error();
  readAll(calls, Clock::now() + 600s);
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
