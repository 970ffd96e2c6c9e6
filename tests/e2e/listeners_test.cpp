// The three listeners, start-up and the health check, as a client and an operator see them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/rate_limiter.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

using testsupport::HttpRequest;
using testsupport::httpDo;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

namespace {

class ListenersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("OSTREVAN_DB_URL") == nullptr || std::getenv("redisAddr") == nullptr) return;
    server_ = new ServerProcess();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
  }
  static ServerProcess* server_;
};
ServerProcess* ListenersTest::server_ = nullptr;

TEST_F(ListenersTest, HealthCheckOnPublicAndInternalListeners) {
  for (uint16_t port : {server_->publicPort(), server_->internalPort()}) {
    auto res = httpDo(port, HttpRequest{.target = "/healthCheck"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << "port " << port;
    EXPECT_EQ(res->body, "");
    EXPECT_FALSE(res->hasHeader("X-Frame-Options")) << "security headers belong to /api only";
  }
}

TEST_F(ListenersTest, RetiredUploadRouteOnInternalListenerAnswers410AndLogsCaller) {
  auto res = httpDo(server_->internalPort(),
                    HttpRequest{.method = "POST", .target = "/upload/MobileApp/Android/x64/7", .body = "x"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 410);
  EXPECT_EQ(res->body, "");
  auto out = server_->stdoutText();
  EXPECT_NE(out.find("Attempt to access removed software upload endpoint"), std::string::npos);
  EXPECT_NE(out.find("\"remote_ip\":\"127.0.0.1\""), std::string::npos);
}

TEST_F(ListenersTest, InternalServiceAPIRunsInPlainHTTPWithAWarning) {
  auto res = httpDo(server_->internalAPIPort(), HttpRequest{.target = "/internal/partner/unknown?secret=1"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  auto out = server_->stdoutText();
  EXPECT_NE(out.find("CPP internal partner API starting in plain HTTP mode (no TLS cert/key configured)"),
            std::string::npos);
  EXPECT_NE(out.find("TLS cert/key not configured, starting in plain HTTP mode"), std::string::npos);
  EXPECT_NE(out.find("\"missing_env\":\"OstrevanTLSCert, OstrevanTLSKey\""), std::string::npos);
  // The access log of the internal service API keeps only the names of query parameters.
  EXPECT_NE(out.find("\"query_params\":\"secret\""), std::string::npos);
  EXPECT_EQ(out.find("secret=1"), std::string::npos);
}

TEST_F(ListenersTest, StartUpWritesItsMilestones) {
  auto out = server_->stdoutText();
  for (const char* line : {"Structured logging initialized", "MAX THREADS: ", "Server starting",
                           "RunTime ", "Server Startup finished"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

// A TCP relay on loopback to one target, so that a test can take a store away after the start
// (the server does not start without the database, where it records its instance).
class TcpRelay {
 public:
  explicit TcpRelay(uint16_t targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)!::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() { stop(); }
  uint16_t port() const { return port_; }
  // Closes the listener and every relayed connection.
  void stop() {
    if (!thread_.joinable()) return;
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    for (auto [x, y] : pairs_) {
      ::close(x);
      ::close(y);
    }
    pairs_.clear();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void run() {
    for (;;) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto [x, y] : pairs_) {
        fds.push_back({x, POLLIN, 0});
        fds.push_back({y, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(target_);
        if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
          pairs_.emplace_back(in, out);
        } else {
          if (in >= 0) ::close(in);
          ::close(out);
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto& pair = pairs_[(i - 2) / 2];
        int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
        char buf[16384];
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ::shutdown(pair.first, SHUT_RDWR);
          ::shutdown(pair.second, SHUT_RDWR);
        }
      }
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::pair<int, int>> pairs_;
};

uint16_t databasePort() {
  std::string url = std::getenv("OSTREVAN_DB_URL");
  auto colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Health answers 500 when a store is unreachable; the database is tested before Redis.
TEST(HealthCheck, UnreachableStoresAnswer500NamingTheFirstFailure) {
  FB_REQUIRE_SERVICES();
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* logLine;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::freePort());
  const Case cases[] = {
      {"database down", {}, "Error verifying DB connection"},
      {"redis down", {{"redisAddr", closed}}, "Error verifying Redis connection"},
      {"both down", {{"redisAddr", closed}}, "Error verifying DB connection"},
  };
  for (const auto& tc : cases) {
    const bool databaseDown = std::string(tc.name) != "redis down";
    TcpRelay database(databasePort());
    auto env = tc.env;
    if (databaseDown) env["OSTREVAN_DB_URL"] = "tcp(127.0.0.1:" + std::to_string(database.port()) + ")";
    ServerProcess server(ServerOptions{.env = env});
    ASSERT_TRUE(server.ready()) << tc.name << server.stdoutText() << server.stderrText();
    if (databaseDown) database.stop();
    auto res = httpDo(server.publicPort(), HttpRequest{.target = "/healthCheck"});
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->status, 500) << tc.name;
    EXPECT_EQ(res->body, "") << tc.name;
    auto out = server.stdoutText();
    EXPECT_NE(out.find(tc.logLine), std::string::npos) << tc.name;
    if (std::string(tc.name) == "both down") {
      EXPECT_EQ(out.find("Error verifying Redis connection"), std::string::npos);
    }
  }
}

TEST(StartUp, UnreadableRandomSourceStopsBeforeAnyListener) {
  ServerProcess server(ServerOptions{.env = {{"FB_RANDOM_SOURCE", "/nonexistent/random"}}, .readyTimeoutMs = 5000});
  EXPECT_FALSE(server.ready());
  auto status = server.waitExit(5000);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0) << "a missing random source is a failure";
  EXPECT_NE(server.stdoutText().find("Unable to load random number generator /nonexistent/random. Exiting for "
                                     "security reasons"),
            std::string::npos)
      << server.stdoutText();
  EXPECT_EQ(server.stdoutText().find("Server starting"), std::string::npos);
}

// Settings the engine cannot be built with stop the start with a failure status.
TEST(StartUp, BadEngineSettingsStopTheStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"OstrevanNeededItemCORSUrls", "https://a.example, https://b.example"},  // blank after the comma
      {"OstrevanTrustedProxies", "10.0.0.0/8,load-balancer"},                  // neither address nor network
  };
  for (const auto& [name, value] : cases) {
    ServerProcess server(ServerOptions{.env = {{name, value}}, .readyTimeoutMs = 5000});
    EXPECT_FALSE(server.ready()) << name;
    auto status = server.waitExit(5000);
    ASSERT_TRUE(status) << name;
    EXPECT_NE(*status, 0) << name;
  }
}

}  // namespace

namespace {

// .env fills in settings without overriding what the environment already says.
TEST(StartUp, DotEnvSuppliesSettingsButNeverOverrides) {
  FB_REQUIRE_SERVICES();
  // The rate limiter adopts a limit already shared through Redis, so this start gets a database
  // where none is stored yet.
  core::RedisOptions redisOpts;
  redisOpts.addrs = {std::getenv("redisAddr")};
  redisOpts.db = 15;
  auto redis = core::NewRedisClient(redisOpts);
  ASSERT_TRUE(redis->Del({std::string(core::kRateLimiterGlobalLimitKey)}));
  ASSERT_TRUE(redis->Del({std::string(core::kRateLimiterSecondsPerLeakKey)}));
  ServerProcess server(ServerOptions{
      .env = {{"OstrevanGlobalRPM", "120"}, {"redisDB", "15"}},
      .dotEnv = "# local settings\nexport OstrevanNeededItemCORSUrls=\"https://from-dotenv.example\"\n"
                "OstrevanGlobalRPM=30\n"});
  ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();
  auto res = httpDo(server.publicPort(), HttpRequest{.method = "OPTIONS",
                                                     .target = "/healthCheck",
                                                     .headers = {{"Origin", "https://from-dotenv.example"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_NE(server.stdoutText().find("\"global_rpm\":120"), std::string::npos) << server.stdoutText();
}

}  // namespace

namespace {

TEST(StartUp, CommandLineOptionsEndTheProcessWithUsage) {
  FB_REQUIRE_SERVICES();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderrText;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--port=1"}, 2, "flag provided but not defined: -port"},
      {{"-h"}, 0, "Usage of "},
  };
  for (const auto& tc : cases) {
    ServerProcess server(ServerOptions{.waitUntilReady = false, .args = tc.args});
    auto status = server.waitExit(60000);
    ASSERT_TRUE(status) << tc.args[0];
    EXPECT_EQ(*status, tc.status) << tc.args[0];
    EXPECT_NE(server.stderrText().find(tc.stderrText), std::string::npos) << server.stderrText();
    EXPECT_EQ(server.stdoutText().find("Server starting"), std::string::npos);
  }
  // Arguments after the first plain one are ignored.
  ServerProcess server(ServerOptions{.args = {"serve", "-bogus"}});
  EXPECT_TRUE(server.ready()) << server.stderrText();
}

}  // namespace

namespace {

// The client address the access log (and the rate limiter) sees, with and without trusted proxies.
TEST(ClientAddress, ForwardedAddressCountsOnlyBehindATrustedProxy) {
  FB_REQUIRE_SERVICES();
  struct Case {
    std::optional<std::string> proxies;
    const char* loggedIP;
  } cases[] = {
      {std::nullopt, "\"ip\":\"127.0.0.1\""},
      {"", "\"ip\":\"127.0.0.1\""},
      {"10.0.0.0/8, 127.0.0.1", "\"ip\":\"203.0.113.7\""},
  };
  for (const auto& tc : cases) {
    ServerProcess server(ServerOptions{.env = {{"OstrevanTrustedProxies", tc.proxies}}});
    ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();
    auto res = httpDo(server.publicPort(),
                      HttpRequest{.target = "/whoami", .headers = {{"X-Forwarded-For", "203.0.113.7, 10.1.2.3"}}});
    ASSERT_TRUE(res);
    auto out = server.stdoutText();
    auto pos = out.find("\"path\":\"/whoami\"");
    ASSERT_NE(pos, std::string::npos) << out;
    auto line = out.substr(pos, out.find('\n', pos) - pos);
    EXPECT_NE(line.find(tc.loggedIP), std::string::npos) << (tc.proxies ? *tc.proxies : "unset") << ": " << line;
  }
}

}  // namespace
