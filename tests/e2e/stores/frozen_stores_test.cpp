// A Redis or MariaDB server that stops answering (SIGSTOP: connections stay open, nothing is
// read or answered) must cost each request at most the store's time limit: the health check
// reports the fault with its 500, tenant routes give their own answers, and everything works again
// once the store is back. The test runs its own redis-server and mariadbd, never the shared ones.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limits: a Redis reply within 3 s, a MariaDB answer within 5 s. The margin covers
// the rest of the request on a loaded test machine.
constexpr auto kRedisLimit = 3s;
constexpr auto kDBLimit = 5s;
constexpr auto kMargin = 2500ms;

std::string findProgram(const std::string& name, const std::vector<std::string>& fallbacks) {
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    for (size_t start = 0; start <= p.size();) {
      size_t colon = p.find(':', start);
      std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const auto& f : fallbacks) {
    if (::access(f.c_str(), X_OK) == 0) return f;
  }
  return {};
}

// A store server process of the test's own, which the test can freeze and thaw.
class StoreProcess {
 public:
  StoreProcess(std::string program, std::vector<std::string> args, const std::string& log) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~StoreProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Returns once every thread has stopped: the signal alone may leave one answering a moment more.
  void freeze() const {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
  }
  void thaw() const { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
};

// Thaws the store when the scope ends, whatever the assertions did.
struct Frozen {
  explicit Frozen(const StoreProcess& p) : p(p) { p.freeze(); }
  ~Frozen() { p.thaw(); }
  const StoreProcess& p;
};

bool mariadbAnswers(uint16_t port) {
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 2;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  bool ok = mysql_real_connect(m, "127.0.0.1", "foodbank", "foodbank", nullptr, port, nullptr, 0) != nullptr;
  mysql_close(m);
  return ok;
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (ready()) return true;
  }
  return false;
}

struct Timed {
  std::optional<testsupport::HttpResponse> res;
  Clock::duration took{};
  int status() const { return res ? res->status : 0; }
};

// The request with a client-side limit well past the store's, so that a request that waits out the
// whole freeze shows as no answer (status 0) instead of hanging the test.
Timed timedGet(uint16_t port, const std::string& target, const std::string& session = {}) {
  testsupport::HttpRequest req{.target = target};
  if (!session.empty()) req.headers = {{"auth", session}};
  const auto t0 = Clock::now();
  auto res = testsupport::httpDo(port, req, 12000);
  return Timed{std::move(res), Clock::now() - t0};
}

std::string ms(Clock::duration d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class FrozenStores : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string mariadbd = findProgram("mariadbd", {"/usr/sbin/mariadbd", "/usr/libexec/mariadbd"});
    const std::string redisServer = findProgram("redis-server", {"/usr/bin/redis-server"});
    if (mariadbd.empty() || redisServer.empty()) {
      skipWhy_ = "mariadbd or redis-server not installed";
      return;
    }
    char tmpl[] = "/tmp/fb-stores-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ + "/data");

    // A private MariaDB on an empty data directory: without the grant tables any user may sign
    // in, which spares the seconds that creating the system tables takes.
    dbPort_ = testsupport::freePort();
    std::vector<std::string> dbArgs = {
        "--no-defaults", "--datadir=" + dir_ + "/data", "--socket=" + dir_ + "/mysqld.sock",
        "--pid-file=" + dir_ + "/mysqld.pid", "--port=" + std::to_string(dbPort_), "--bind-address=127.0.0.1",
        "--skip-grant-tables", "--skip-name-resolve", "--skip-log-bin", "--default-time-zone=+00:00",
        "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci", "--innodb-buffer-pool-size=32M",
        "--innodb-log-file-size=8M", "--innodb-flush-log-at-trx-commit=2", "--innodb-doublewrite=0"};
    if (::geteuid() == 0) dbArgs.emplace_back("--user=root");
    mariadb_ = std::make_unique<StoreProcess>(mariadbd, dbArgs, dir_ + "/mariadb.log");
    redisPort_ = testsupport::freePort();
    redis_ = std::make_unique<StoreProcess>(
        redisServer,
        std::vector<std::string>{"--port", std::to_string(redisPort_), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", dir_},
        dir_ + "/redis.log");
    if (!mariadb_->started() || !redis_->started()) {
      setupError_ = "could not start the store servers";
      return;
    }
    if (!waitUntil([] { return mariadbAnswers(dbPort_); }, 60s)) {
      setupError_ = "the private MariaDB did not come up; see " + dir_ + "/mariadb.log";
      return;
    }

    // This process and the server under test both use the private stores.
    setenv("OSTREVAN_DB_URL", fmt::format("tcp(127.0.0.1:{})", dbPort_).c_str(), 1);
    setenv("OSTREVAN_DB_USER", "foodbank", 1);
    setenv("OSTREVAN_DB_PASS", "foodbank", 1);
    setenv("DB_TLS_DISABLED", "true", 1);
    setenv("redisAddr", fmt::format("127.0.0.1:{}", redisPort_).c_str(), 1);
    unsetenv("redisClusterAddrs");
    setenv("skipTLS", "true", 1);
    world_ = std::make_unique<fixture::World>("stores");
    if (!world_->skipReason().empty()) {
      setupError_ = world_->skipReason();
      return;
    }
    fbID_ = world_->foodbank({.name = "Frozen Stores Pantry"});
    fixture::Volunteer volunteer =
        world_->volunteer({.userName = fixture::uniqueName("frozen"), .first = "Fro", .last = "Zen"});
    world_->membership(volunteer.id, fbID_);

    // Handlers on coroutines: a waiting request holds no thread (see the burst test below).
    world_->startServer({{"FB_SERVING_MODEL", "coroutines"}});
    if (!world_->serverReady()) {
      setupError_ = world_->serverOutput();
      return;
    }
    session_ = world_->signIn(volunteer).session;
    if (session_.empty()) setupError_ = "sign-in failed; the server said:\n" + world_->serverOutput();
  }

  static void TearDownTestSuite() {
    if (world_) world_->stopServer();
    redis_.reset();
    mariadb_.reset();
    world_.reset();
    std::error_code ec;
    if (!dir_.empty() && std::getenv("FB_KEEP_E2E_DIRS") == nullptr) std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (!skipWhy_.empty()) GTEST_SKIP() << skipWhy_;
    ASSERT_TRUE(setupError_.empty()) << setupError_;
  }

  uint16_t port() const { return world_->port(); }
  std::string tenantRoute() const { return fmt::format("/api/{}/features", fbID_); }

  // Health and the tenant route answer as usual (the store is back).
  void expectRecovered(std::chrono::milliseconds within) {
    EXPECT_TRUE(waitUntil([&] { return timedGet(port(), "/healthCheck").status() == 200; }, within))
        << "the health check must answer 200 again once the store is back";
    EXPECT_EQ(timedGet(port(), tenantRoute(), session_).status(), 200);
  }

  static inline std::string skipWhy_, setupError_, dir_, session_;
  static inline uint16_t dbPort_ = 0, redisPort_ = 0;
  static inline int64_t fbID_ = 0;
  static inline std::unique_ptr<StoreProcess> mariadb_, redis_;
  static inline std::unique_ptr<fixture::World> world_;
};

TEST_F(FrozenStores, FrozenRedisFailsTheHealthCheckWhileTenantRoutesRunWithoutIt) {
  ASSERT_EQ(timedGet(port(), "/healthCheck").status(), 200);
  ASSERT_EQ(timedGet(port(), tenantRoute(), session_).status(), 200);
  {
    Frozen frozen(*redis_);
    // Both at once, as requests arrive during a freeze: each waits out at most one limit.
    auto health = std::async(std::launch::async, [&] { return timedGet(port(), "/healthCheck"); });
    auto tenant = std::async(std::launch::async, [&] { return timedGet(port(), tenantRoute(), session_); });
    Timed h = health.get();
    Timed t = tenant.get();
    EXPECT_EQ(h.status(), 500) << "after " << ms(h.took);
    EXPECT_LT(h.took, kRedisLimit + kMargin) << ms(h.took);
    // The food bank, membership and feature flag steps read through to the database when the
    // caches cannot be reached, and the default-food-bank write only logs its failure.
    EXPECT_EQ(t.status(), 200) << "after " << ms(t.took) << (t.res ? ": " + t.res->body : "");
    EXPECT_LT(t.took, kRedisLimit + kMargin) << ms(t.took);

    // Still frozen: later requests are no slower.
    Timed again = timedGet(port(), "/healthCheck");
    EXPECT_EQ(again.status(), 500);
    EXPECT_LT(again.took, kRedisLimit + kMargin) << ms(again.took);
  }
  expectRecovered(5s);
}

TEST_F(FrozenStores, FrozenMariaDBFailsTheHealthCheckAndTenantRoutesWithinTheLimit) {
  ASSERT_EQ(timedGet(port(), "/healthCheck").status(), 200);
  ASSERT_EQ(timedGet(port(), tenantRoute(), session_).status(), 200);
  {
    Frozen frozen(*mariadb_);
    auto health = std::async(std::launch::async, [&] { return timedGet(port(), "/healthCheck"); });
    auto tenant = std::async(std::launch::async, [&] { return timedGet(port(), tenantRoute(), session_); });
    Timed h = health.get();
    Timed t = tenant.get();
    EXPECT_EQ(h.status(), 500) << "after " << ms(h.took);
    EXPECT_LT(h.took, kDBLimit + kMargin) << ms(h.took);
    // The session cannot be read: the sign-in step's answer for a database failure.
    EXPECT_EQ(t.status(), 500) << "after " << ms(t.took);
    EXPECT_LT(t.took, kDBLimit + kMargin) << ms(t.took);
  }
  expectRecovered(5s);
}

}  // namespace

// Many requests at once during a freeze, more than a pool of worker threads would hold: each still
// fails within its own limits (waiting on the store or on its pool, never queued behind the
// others), and the health check of the internal listener answers within them too. A MariaDB
// waiter may be handed the slot of a connection that ran out of time and dial in it, which the
// connect limit bounds: two limits at most. A worker pool of 32 threads takes three.
TEST_F(FrozenStores, ABurstDuringAFreezeFailsEachRequestWithinItsLimits) {
  constexpr int kBurst = 80;
  for (StoreProcess* store : {mariadb_.get(), redis_.get()}) {
    ASSERT_EQ(timedGet(port(), tenantRoute(), session_).status(), 200);
    const bool isDB = store == mariadb_.get();
    const auto limit = (isDB ? 2 * kDBLimit : kRedisLimit) + kMargin;
    {
      Frozen frozen(*store);
      std::vector<std::future<Timed>> burst;
      for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::async(std::launch::async, [&] { return timedGet(port(), tenantRoute(), session_); }));
      }
      std::this_thread::sleep_for(200ms);  // the burst is in
      Timed h = timedGet(world_->server().internalPort(), "/healthCheck");
      EXPECT_EQ(h.status(), 500) << (isDB ? "MariaDB" : "Redis");
      EXPECT_LT(h.took, limit) << (isDB ? "MariaDB " : "Redis ") << ms(h.took);
      int late = 0, unanswered = 0;
      Clock::duration slowest{};
      for (auto& f : burst) {
        Timed t = f.get();
        if (t.status() == 0) ++unanswered;
        if (t.took >= limit) ++late;
        slowest = std::max(slowest, t.took);
      }
      EXPECT_EQ(unanswered, 0) << (isDB ? "MariaDB" : "Redis");
      EXPECT_EQ(late, 0) << (isDB ? "MariaDB" : "Redis") << ": the slowest took " << ms(slowest);
    }
    expectRecovered(isDB ? 10s : 5s);
  }
}
