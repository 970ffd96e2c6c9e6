// The Redis client itself: settings, TLS, AUTH, pipelines, scripts, publish/subscribe, the pool
// under load and cluster routing (redirects, replica reads), against real Redis servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fiber.h"
#include "base/hand_off.h"
#include "base/steady_clock.h"
#include "core/redis.h"
#include "support/coroutine_loop.h"
#include "support/eventually.h"
#include "support/hand_off_log.h"
#include "support/process_redis.h"
#include "support/redis_monitor.h"

extern char** environ;

namespace {

using testsupport::EnvGuard;
using testsupport::EnvValue;
using testsupport::kRedisEnv;
using testsupport::RandomHex;

using namespace std::chrono_literals;

std::string Prefix() { return "foodbank:test:" + RandomHex() + ":"; }

std::vector<std::string> SplitSemicolons(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto p = s.find(';', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::shared_ptr<core::RedisClient> SingleClient() {
  auto addr = EnvValue("redisAddr");
  if (!addr) return nullptr;
  core::RedisOptions o;
  o.addrs = {*addr};
  return core::NewRedisClient(o);
}

std::shared_ptr<core::RedisClient> ClusterClient(bool replicaReads = true) {
  auto addrs = EnvValue("FB_TEST_REDIS_CLUSTER_ADDRS");
  if (!addrs) return nullptr;
  core::RedisOptions o;
  o.addrs = SplitSemicolons(*addrs);
  o.routeReadsRandomly = replicaReads;
  return core::NewRedisClient(o);
}

// A redis-server of the test's own on a free loopback port, for what must not touch the shared
// servers (passwords, restarts).
class TempRedisServer {
 public:
  static std::unique_ptr<TempRedisServer> Start(std::vector<std::string> extra = {}) {
    auto s = std::unique_ptr<TempRedisServer>(new TempRedisServer);
    s->extra_ = std::move(extra);
    s->port_ = FreePort();
    if (s->port_ == 0 || !s->Launch()) return nullptr;
    return s;
  }
  ~TempRedisServer() { Stop(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Restart() {
    Stop();
    return Launch();
  }
  // Stops the process without closing anything: connections are accepted and written to, but
  // nothing is answered, as with a server that hangs.
  void Freeze() {
    kill(pid_, SIGSTOP);
    int status = 0;
    waitpid(pid_, &status, WUNTRACED);  // until every thread has stopped
  }
  void Thaw() { kill(pid_, SIGCONT); }

 private:
  TempRedisServer() = default;

  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  bool Launch() {
    std::vector<std::string> args = {"redis-server", "--port",     std::to_string(port_), "--bind",
                                     "127.0.0.1",    "--save",     "",                    "--appendonly",
                                     "no",           "--loglevel", "warning",             "--logfile",
                                     "/dev/null"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 100; ++i) {  // until it accepts connections
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> extra_;
};

// ---- Settings --------------------------------------------------------------------------------

TEST(RedisSettings, FromEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool configured;
    std::vector<std::string> addrs;
    int db = 0;
    bool tls = true;
    bool cluster = false;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, false, {}},
      {"standalone, trimmed, db 3", {{"redisAddr", "  10.0.0.1:6379 "}, {"redisDB", "3"}}, true, {"10.0.0.1:6379"}, 3},
      {"db unparsable", {{"redisAddr", "h:1"}, {"redisDB", "abc"}}, true, {"h:1"}, 0},
      {"db unset", {{"redisAddr", "h:1"}}, true, {"h:1"}, 0},
      {"db with spaces is unparsable", {{"redisAddr", "h:1"}, {"redisDB", " 2"}}, true, {"h:1"}, 0},
      {"skipTLS TRUE with spaces", {{"redisAddr", "h:1"}, {"skipTLS", " TRUE "}}, true, {"h:1"}, 0, false},
      {"skipTLS 1", {{"redisAddr", "h:1"}, {"skipTLS", "1"}}, true, {"h:1"}, 0, false},
      {"skipTLS yes keeps TLS", {{"redisAddr", "h:1"}, {"skipTLS", "yes"}}, true, {"h:1"}, 0, true},
      {"skipTLS on keeps TLS", {{"redisAddr", "h:1"}, {"skipTLS", "on"}}, true, {"h:1"}, 0, true},
      {"cluster wins, no db",
       {{"redisAddr", "h:1"}, {"redisClusterAddrs", " a:1;b:2 "}, {"redisDB", "5"}},
       true,
       {"a:1", "b:2"},
       0,
       true,
       true},
      {"one cluster address: single node on db 0",
       {{"redisClusterAddrs", "a:1"}, {"redisDB", "4"}},
       true,
       {"a:1"},
       0,
       true,
       false},
      {"trailing semicolon: empty address", {{"redisClusterAddrs", "a:1;b:2;"}}, true, {"a:1", "b:2", ""}, 0, true, true},
  };
  EnvGuard guard(kRedisEnv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : kRedisEnv) unsetenv(n.c_str());
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    auto opts = core::RedisOptionsFromEnv();
    ASSERT_EQ(opts.has_value(), c.configured);
    if (!opts) continue;
    EXPECT_EQ(opts->addrs, c.addrs);
    EXPECT_EQ(opts->db, c.db);
    EXPECT_EQ(opts->tls, c.tls);
    EXPECT_EQ(core::NewRedisClient(*opts)->IsCluster(), c.cluster);
  }
}

TEST(RedisSettings, UserAndPasswordPassThrough) {
  EnvGuard guard(kRedisEnv);
  setenv("redisAddr", "h:1", 1);
  setenv("redisUser", "app", 1);
  setenv("redisPass", " p w ", 1);
  auto opts = core::RedisOptionsFromEnv();
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->user, "app");
  EXPECT_EQ(opts->password, " p w ");
}

TEST(RedisSettings, GetRedisWithoutAddressGivesNoClientAndTriesAgain) {
  EnvGuard guard(kRedisEnv);
  for (const auto& n : kRedisEnv) unsetenv(n.c_str());
  core::ResetRedisForTest();
  EXPECT_EQ(core::GetRedis(), nullptr);
  auto st = core::CheckRedisConnection();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, "redis");
  EXPECT_FALSE(core::RedisCheckIfKeyExists("foodbank:test:x"));

  setenv("redisAddr", "127.0.0.1:1", 1);
  setenv("skipTLS", "true", 1);
  // Concurrent first users all get the one client.
  std::vector<std::future<std::shared_ptr<core::RedisClient>>> users;
  for (int i = 0; i < 8; ++i) users.push_back(std::async(std::launch::async, [] { return core::GetRedis(); }));
  std::set<core::RedisClient*> seen;
  for (auto& u : users) seen.insert(u.get().get());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_NE(*seen.begin(), nullptr);
  EXPECT_EQ(core::GetRedis().get(), *seen.begin());
  core::ResetRedisForTest();
}

// ---- Commands and errors ---------------------------------------------------------------------

TEST(RedisClient, KeySlot) {
  EXPECT_EQ(core::RedisKeySlot("123456789"), 12739);  // CRC16/XMODEM check value 0x31C3
  EXPECT_EQ(core::RedisKeySlot("{user1000}.following"), core::RedisKeySlot("user1000"));
  EXPECT_EQ(core::RedisKeySlot("foo{}{bar}"), core::RedisKeySlot("foo{}{bar}"));

  auto c = ClusterClient();
  if (!c) GTEST_SKIP() << "no cluster";
  auto masters = c->MasterAddrs();
  ASSERT_TRUE(masters) << masters.error().message;
  for (std::string key : {"", "a", "foodbank:cart:12", "{user1000}.following", "foo{}{bar}", "foo{{bar}}zap",
                          "foo{bar}{zap}", "{}abc", "x{", "}{y}"}) {
    auto r = c->DoOnNode(masters->front(), {"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(core::RedisKeySlot(key), r->integer) << key;
  }
}

TEST(RedisClient, RepliesAndErrors) {
  auto c = SingleClient();
  if (!c) GTEST_SKIP() << "redisAddr not set";
  std::string p = Prefix();

  auto nil = c->Do({"GET", p + "missing"});
  ASSERT_TRUE(nil) << nil.error().message;
  EXPECT_TRUE(nil->IsNil());
  auto get = c->Get(p + "missing");
  ASSERT_FALSE(get);
  EXPECT_TRUE(core::IsNil(get.error()));

  ASSERT_TRUE(c->Set(p + "k", "text"));
  auto incr = c->Do({"INCR", p + "k"});
  ASSERT_FALSE(incr);
  EXPECT_EQ(incr.error().kind, "redis");
  EXPECT_FALSE(core::IsNil(incr.error()));
  EXPECT_TRUE(incr.error().message.starts_with("ERR")) << incr.error().message;

  core::RedisSetOptions nx;
  nx.nx = true;
  nx.ttl = 10s;
  EXPECT_EQ(c->Set(p + "k", "other", nx), false);      // present: not written
  EXPECT_EQ(c->Set(p + "lock", "me", nx), true);       // absent: written
  EXPECT_EQ(*c->Get(p + "k"), "text");
  auto pttl = c->Do({"PTTL", p + "lock"});
  EXPECT_GT(pttl->integer, 9'000);

  auto bin = std::string("a\0b\r\nc", 6);  // binary-safe values
  ASSERT_TRUE(c->Set(p + "bin", bin));
  EXPECT_EQ(*c->Get(p + "bin"), bin);
  EXPECT_EQ(*c->Del({p + "k", p + "lock", p + "bin"}), 3);
}

// Every kind of reply, nested, and values far larger than one receive, read into their records.
TEST(RedisClient, NestedAndLargeReplies) {
  auto c = SingleClient();
  if (!c) GTEST_SKIP() << "redisAddr not set";
  const std::string p = Prefix();

  auto nested = c->Do({"EVAL",
                       "return {7, 'two', false, {'in', {-3, 'deep'}}, {}, redis.status_reply('FINE'), "
                       "redis.error_reply('BAD thing'), ''}",
                       "0"});
  ASSERT_TRUE(nested) << nested.error().message;
  using T = core::Reply::Type;
  struct Want {
    T type;
    std::string str;
    int64_t integer = 0;
    size_t elements = 0;
  };
  const std::vector<Want> top = {{T::Integer, "", 7},    {T::String, "two"},  {T::Nil, ""},
                                 {T::Array, "", 0, 2},   {T::Array, "", 0, 0}, {T::Status, "FINE"},
                                 {T::Error, "BAD thing"}, {T::String, ""}};
  ASSERT_EQ(nested->type, T::Array);
  ASSERT_EQ(nested->elements.size(), top.size());
  for (size_t i = 0; i < top.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = nested->elements[i];
    EXPECT_EQ(r.type, top[i].type);
    EXPECT_EQ(r.str, top[i].str);
    EXPECT_EQ(r.integer, top[i].integer);
    EXPECT_EQ(r.elements.size(), top[i].elements);
  }
  const auto& in = nested->elements[3];
  EXPECT_EQ(in.elements[0].str, "in");
  ASSERT_EQ(in.elements[1].elements.size(), 2u);
  EXPECT_EQ(in.elements[1].elements[0].integer, -3);
  EXPECT_EQ(in.elements[1].elements[1].str, "deep");

  // Values of 0 to 150 KB: many receives each, with replies split anywhere between them.
  std::vector<std::string> keys, values;
  std::vector<std::string> mget = {"MGET"};
  for (int i = 0; i < 12; ++i) {
    keys.push_back(p + "big" + std::to_string(i));
    std::string v(static_cast<size_t>(i) * 12'345 + static_cast<size_t>(i % 3), '\0');
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>('a' + (k * 7 + static_cast<size_t>(i)) % 26);
    values.push_back(v);
    ASSERT_TRUE(c->Set(keys.back(), v));
    mget.push_back(keys.back());
    if (i % 4 == 1) mget.push_back(p + "absent");
  }
  auto big = c->Do(mget);
  ASSERT_TRUE(big) << big.error().message;
  ASSERT_EQ(big->elements.size(), mget.size() - 1);
  size_t at = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(big->elements[at].type, T::String);
    EXPECT_EQ(big->elements[at].str, values[static_cast<size_t>(i)]);
    ++at;
    if (i % 4 == 1) {
      EXPECT_TRUE(big->elements[at++].IsNil());
    }
  }
  EXPECT_EQ(*c->Del(keys), 12);
}

TEST(RedisClient, UnreachableServerIsAnError) {
  core::RedisOptions o;
  o.addrs = {"127.0.0.1:1"};
  auto c = core::NewRedisClient(o);
  auto r = c->Do({"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "redis");
  EXPECT_NE(r.error().message.find("127.0.0.1:1"), std::string::npos) << r.error().message;

  o.addrs = {""};
  EXPECT_FALSE(core::NewRedisClient(o)->Do({"PING"}));
}

TEST(RedisClient, Auth) {
  const std::string password = "s3cret-pw";
  auto server = TempRedisServer::Start({"--requirepass", password});
  if (!server) GTEST_SKIP() << "redis-server not available";
  struct Case {
    std::string user, pass;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", password, true}, {"default", password, true}, {"", "wrong", false}, {"nobody", password, false}, {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.pass);
    core::RedisOptions o;
    o.addrs = {server->Addr()};
    o.user = c.user;
    o.password = c.pass;
    auto r = core::NewRedisClient(o)->Do({"PING"});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind, "redis");
      EXPECT_EQ(r.error().message.find(password), std::string::npos);
    }
  }
}

TEST(RedisClient, SelectsTheDatabase) {
  auto server = TempRedisServer::Start();
  if (!server) GTEST_SKIP() << "redis-server not available";
  core::RedisOptions o;
  o.addrs = {server->Addr()};
  o.db = 2;
  auto db2 = core::NewRedisClient(o);
  o.db = 0;
  auto db0 = core::NewRedisClient(o);
  ASSERT_TRUE(db2->Set("foodbank:test:db", "2"));
  EXPECT_EQ(*db2->Get("foodbank:test:db"), "2");
  EXPECT_TRUE(core::IsNil(db0->Get("foodbank:test:db").error()));
}

TEST(RedisClient, PooledConnectionsSurviveAServerRestart) {
  auto server = TempRedisServer::Start();
  if (!server) GTEST_SKIP() << "redis-server not available";
  core::RedisOptions o;
  o.addrs = {server->Addr()};
  auto c = core::NewRedisClient(o);
  ASSERT_TRUE(c->Do({"PING"}));
  ASSERT_TRUE(server->Restart());
  // The idle pooled connection is dead; the command goes out on a fresh one.
  auto r = c->Do({"PING"});
  EXPECT_TRUE(r) << r.error().message;
  server->Stop();
  EXPECT_FALSE(c->Do({"PING"}));
}

TEST(RedisClient, SubscriptionOutlivesAnUnreachableOrLostServer) {
  auto server = TempRedisServer::Start();
  if (!server) GTEST_SKIP() << "redis-server not available";
  core::RedisOptions o;
  o.addrs = {server->Addr()};
  auto c = core::NewRedisClient(o);
  const std::string channel = "foodbank-pub:test";

  server->Stop();
  auto sub = c->Subscribe({channel});
  ASSERT_TRUE(sub) << sub.error().message;  // made even though the server is down
  auto unreachable = (*sub)->Receive();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, "redis");

  // Publishes until the subscription, subscribing again inside Receive, hears one.
  auto hear = [&](const std::string& payload) {
    auto next = std::async(std::launch::async, [&] { return (*sub)->Receive(); });
    for (int i = 0; i < 100 && next.wait_for(50ms) != std::future_status::ready; ++i) {
      (void)c->Publish(channel, payload);
    }
    EXPECT_EQ(next.wait_for(60s), std::future_status::ready);
    auto msg = next.get();
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(msg->payload, payload);
  };
  ASSERT_TRUE(server->Restart());
  hear("first");

  auto dropped = std::async(std::launch::async, [&] { return (*sub)->Receive(); });
  server->Stop();
  ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(dropped.get());

  ASSERT_TRUE(server->Restart());
  hear("back");
  (*sub)->Close();
}

// Runs f on a thread of its own and gives its result, or nullopt (after thawing the server so
// that the call can end) when it has not returned within the wait.
template <class F>
auto WithinOrThaw(TempRedisServer& server, std::chrono::milliseconds wait, F f)
    -> std::optional<decltype(f())> {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(wait) == std::future_status::ready) return fut.get();
  server.Thaw();
  fut.wait();
  return std::nullopt;
}

core::RedisOptions FrozenTestOptions(const std::string& addr) {
  core::RedisOptions o;
  o.addrs = {addr};
  o.dialTimeout = 600ms;
  o.readTimeout = 300ms;
  o.writeTimeout = 300ms;
  o.unresponsiveRetry = 400ms;
  return o;
}

// Each wait below ends at one of the client's own limits (a fraction of a second) or not at all
// while the server stays frozen: the guard of a minute only keeps a client that never gives up from
// hanging the test, and no loaded machine comes near it.
constexpr auto kFrozenGuard = 60s;

TEST(RedisClient, FrozenServerCostsOneTimeLimitAndNoStaleReply) {
  auto server = TempRedisServer::Start();
  if (!server) GTEST_SKIP() << "redis-server not available";
  // Two clients: one whose refusal window outlasts anything a loaded machine does in it, for the
  // refusals, and one whose window passes quickly, for the command that tries again.
  auto held = FrozenTestOptions(server->Addr());
  held.unresponsiveRetry = 10min;
  auto c = core::NewRedisClient(held);
  auto retrying = core::NewRedisClient(FrozenTestOptions(server->Addr()));
  ASSERT_TRUE(c->Do({"PING"}));  // an idle pooled connection to be caught by the freeze
  ASSERT_TRUE(retrying->Do({"PING"}));

  server->Freeze();
  const std::string timedOut = "i/o timeout";
  const std::string refused = "did not answer within its time limit; not tried again yet";
  for (auto* client : {c.get(), retrying.get()}) {
    auto t0 = std::chrono::steady_clock::now();
    auto first = WithinOrThaw(*server, kFrozenGuard, [&] { return client->Do({"ECHO", "owed"}); });
    ASSERT_TRUE(first) << "a command on a frozen server must end at its read limit";
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error().kind, "redis");
    EXPECT_NE(first->error().message.find(timedOut), std::string::npos) << first->error().message;
    EXPECT_GE(took, 300ms);
  }

  // The node is held unresponsive: the next commands, a pipeline and a fresh connection's dial
  // are refused at once instead of each waiting out its own limit (none of them reached the
  // server: each says so).
  for (int i = 0; i < 5; ++i) {
    auto r = WithinOrThaw(*server, kFrozenGuard, [&] { return c->Do({"GET", "k"}); });
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().message.find(refused), std::string::npos) << r->error().message;
  }
  auto piped = WithinOrThaw(*server, kFrozenGuard, [&] { return c->ExecPipeline({{"PING"}, {"PING"}}); });
  ASSERT_TRUE(piped);
  ASSERT_FALSE(*piped);
  EXPECT_NE(piped->error().message.find(refused), std::string::npos) << piped->error().message;

  // After unresponsiveRetry (400 ms) one command tries again, and again costs its limit.
  std::this_thread::sleep_for(450ms);
  auto t0 = std::chrono::steady_clock::now();
  auto probe = WithinOrThaw(*server, kFrozenGuard, [&] { return retrying->Do({"PING"}); });
  ASSERT_TRUE(probe);
  ASSERT_FALSE(*probe);
  EXPECT_NE(probe->error().message.find(timedOut), std::string::npos) << probe->error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // A client dialling the frozen server with a password: the AUTH exchange is bounded by the
  // dial limit.
  auto authed = FrozenTestOptions(server->Addr());
  authed.password = "unused";
  auto fresh = core::NewRedisClient(authed);
  t0 = std::chrono::steady_clock::now();
  auto dial = WithinOrThaw(*server, kFrozenGuard, [&] { return fresh->Do({"PING"}); });
  ASSERT_TRUE(dial) << "the dial must end at its limit";
  ASSERT_FALSE(*dial);
  EXPECT_NE(dial->error().message.find(timedOut), std::string::npos) << dial->error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);

  // Thawed, the server answers the commands it had queued; the connections that owed those
  // replies were closed, so each new command reads its own answer.
  server->Thaw();
  std::this_thread::sleep_for(450ms);
  for (const char* word : {"one", "two", "three"}) {
    auto r = retrying->Do({"ECHO", word});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->str, word);
  }
}

TEST(RedisClient, SubscriptionNoticesAFrozenServerAndSubscribesAgain) {
  auto server = TempRedisServer::Start();
  if (!server) GTEST_SKIP() << "redis-server not available";
  auto o = FrozenTestOptions(server->Addr());
  o.subscriptionPing = 300ms;
  auto c = core::NewRedisClient(o);
  const std::string channel = "foodbank-pub:test:frozen";
  auto sub = c->Subscribe({channel});
  ASSERT_TRUE(sub) << sub.error().message;

  // Quiet but alive: the keep-alive PING is answered and Receive goes on waiting for a message
  // (a second PING comes only once the first was answered; an unanswered one ends Receive).
  testsupport::RedisMonitor monitor(server->Addr());
  ASSERT_TRUE(monitor.ok());
  auto quiet = std::async(std::launch::async, [&] { return (*sub)->Receive(); });
  ASSERT_TRUE(monitor.WaitFor("PING"));
  ASSERT_TRUE(monitor.WaitFor("PING"));
  EXPECT_EQ(quiet.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(c->Publish(channel, "alive"));
  ASSERT_EQ(quiet.wait_for(60s), std::future_status::ready);
  auto heard = quiet.get();
  ASSERT_TRUE(heard) << heard.error().message;
  EXPECT_EQ(heard->payload, "alive");

  server->Freeze();
  auto lost = WithinOrThaw(*server, kFrozenGuard, [&] { return (*sub)->Receive(); });
  if (!lost) (*sub)->Close();
  ASSERT_TRUE(lost) << "a frozen server must end Receive with an error";
  EXPECT_FALSE(*lost);

  server->Thaw();
  std::this_thread::sleep_for(450ms);
  auto next = std::async(std::launch::async, [&] { return (*sub)->Receive(); });
  for (auto until = std::chrono::steady_clock::now() + kFrozenGuard;
       std::chrono::steady_clock::now() < until && next.wait_for(50ms) != std::future_status::ready;) {
    (void)c->Publish(channel, "back");
  }
  ASSERT_EQ(next.wait_for(0s), std::future_status::ready);
  auto back = next.get();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->payload, "back");
  (*sub)->Close();
}

TEST(RedisClient, TLS) {
  auto addr = EnvValue("FB_TEST_REDIS_TLS_ADDR");
  auto ca = EnvValue("FB_TEST_REDIS_TLS_CA");
  if (!addr || !ca) GTEST_SKIP() << "no TLS node";
  EnvGuard guard({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  core::RedisOptions o;
  o.addrs = {*addr};
  o.tls = true;

  setenv("SSL_CERT_FILE", ca->c_str(), 1);
  auto trusted = core::NewRedisClient(o)->Do({"PING"});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->str, "PONG");

  // Without the test CA the server's certificate is not trusted.
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto untrusted = core::NewRedisClient(o)->Do({"PING"});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
      << untrusted.error().message;

  // Plain RESP to the TLS port gets no answer it can use.
  o.tls = false;
  o.dialTimeout = 1s;
  auto plain = core::NewRedisClient(o);
  std::promise<bool> done;
  auto result = done.get_future();
  std::thread t([&] { done.set_value(plain->Do({"PING"}).has_value()); });
  // The TLS server drops a connection that does not speak TLS.
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  t.join();
}

// ---- On both kinds of client -----------------------------------------------------------------

class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    client_ = GetParam() == "single" ? SingleClient() : ClusterClient();
    if (!client_) GTEST_SKIP() << "no " << GetParam() << " Redis configured";
    prefix_ = Prefix();
  }
  void TearDown() override {
    if (!client_) return;
    for (const auto& k : created_) (void)client_->Del({k});
  }
  std::string Key(const std::string& suffix) {
    created_.push_back(prefix_ + suffix);
    return created_.back();
  }

  std::shared_ptr<core::RedisClient> client_;
  std::string prefix_;
  std::vector<std::string> created_;
};

TEST_P(ClientTest, PipelineKeepsTheOrderOfReplies) {
  auto pipe = client_->Pipeline();
  constexpr int kN = 40;  // spread over every node of a cluster
  for (int i = 0; i < kN; ++i) pipe.Add({"SET", Key("p" + std::to_string(i)), std::to_string(i * 7)});
  for (int i = 0; i < kN; ++i) pipe.Add({"GET", prefix_ + "p" + std::to_string(i)});
  std::string text = Key("text");
  pipe.Add({"SET", text, "x"}).Add({"INCR", text}).Add({"GET", Key("absent")});
  auto replies = pipe.Exec();
  ASSERT_TRUE(replies) << replies.error().message;
  ASSERT_EQ(replies->size(), static_cast<size_t>(2 * kN + 3));
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ((*replies)[i].str, "OK");
    EXPECT_EQ((*replies)[kN + i].str, std::to_string(i * 7)) << i;
  }
  EXPECT_TRUE((*replies)[2 * kN + 1].IsError());  // INCR of text: an error in its place
  EXPECT_TRUE((*replies)[2 * kN + 2].IsNil());
}

TEST_P(ClientTest, ScriptFallsBackToEvalAfterScriptFlush) {
  auto masters = client_->MasterAddrs();
  ASSERT_TRUE(masters) << masters.error().message;
  for (const auto& m : *masters) ASSERT_TRUE(client_->DoOnNode(m, {"SCRIPT", "FLUSH"}));

  core::Script incrBy("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  std::string key = Key("script");
  auto first = incrBy.Run(*client_, {key}, {"5"});  // NOSCRIPT, then EVAL
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->integer, 5);
  auto second = incrBy.Run(*client_, {key}, {"2"});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->integer, 7);

  // The hash is the one the server computes, so EVALSHA finds the script EVAL cached.
  auto loaded = client_->DoOnNode(masters->front(), {"SCRIPT", "LOAD", incrBy.Source()});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->str, incrBy.Hash());
  auto sha = client_->EvalSha(incrBy.Hash(), {key}, {"1"});
  ASSERT_TRUE(sha) << sha.error().message;
  EXPECT_EQ(sha->integer, 8);

  auto bad = client_->Eval("return redis.call('NOPE')", {key}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "redis");
}

TEST_P(ClientTest, PublishSubscribeRoundTrip) {
  std::string channel = "foodbank-pub:test:" + RandomHex();
  auto sub = client_->Subscribe({channel, channel + ":other"});
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ((*sub)->Channels().size(), 2u);

  // The subscription is live once Subscribe returns; on a cluster any node relays it.
  auto published = client_->Publish(channel, R"({"msg":1})");
  ASSERT_TRUE(published) << published.error().message;
  auto msg = (*sub)->Receive();
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(msg->channel, channel);
  EXPECT_EQ(msg->payload, R"({"msg":1})");

  ASSERT_TRUE(client_->Publish(channel + ":other", "two"));
  msg = (*sub)->Receive();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->channel, channel + ":other");
  EXPECT_EQ(msg->payload, "two");

  // Close from another thread ends a blocked Receive.
  auto receiving = std::async(std::launch::async, [&] { return (*sub)->Receive(); });
  ASSERT_EQ(receiving.wait_for(200ms), std::future_status::timeout);
  (*sub)->Close();
  ASSERT_EQ(receiving.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(receiving.get());
  EXPECT_FALSE((*sub)->Receive());
}

TEST_P(ClientTest, PoolUnderConcurrency) {
  core::RedisOptions o = client_->Options();
  o.poolSize = 4;  // fewer connections than threads: callers wait for one
  o.routeReadsRandomly = false;  // a replica may lag the write just made; here every read must see it
  auto c = core::NewRedisClient(o);
  constexpr int kThreads = 16, kRounds = 100;
  std::string counter = Key("{ctr}counter");
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    std::string own = Key("own" + std::to_string(t));
    threads.emplace_back([&, t, own] {
      for (int i = 0; i < kRounds; ++i) {
        if (!c->Incr(counter)) ++failures;
        std::string v = fmt::format("{}-{}", t, i);
        if (!c->Set(own, v)) ++failures;
        auto got = c->Get(own);
        if (!got || *got != v) ++mismatches;  // a reply delivered to the wrong caller
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(*c->Get(counter), std::to_string(kThreads * kRounds));
}

INSTANTIATE_TEST_SUITE_P(Nodes, ClientTest, ::testing::Values("single", "cluster"),
                         [](const auto& info) { return info.param; });

// ---- The pool's hand-off --------------------------------------------------------------------

// A single-node client whose pool has one connection, on the test's clock (null: the machine's),
// with limits long enough for a test that holds the connection while others queue for it.
constexpr std::chrono::milliseconds kPoolWait = 120s;

std::shared_ptr<core::RedisClient> ClientOfSize(int connections, const base::SteadyClock* clock) {
  auto addr = EnvValue("redisAddr");
  if (!addr) return nullptr;
  core::RedisOptions o;
  o.addrs = {*addr};
  o.poolSize = connections;
  o.readTimeout = 120s;
  o.poolTimeout = kPoolWait;
  o.handOffClock = clock;
  return core::NewRedisClient(o);
}

std::shared_ptr<core::RedisClient> OneConnectionClient(const base::SteadyClock* clock) { return ClientOfSize(1, clock); }

// Coroutines that each take the pool's connection for one pipeline, which says who holds it and
// then blocks on a gate of its own until the test opens it.
class RedisTakers {
 public:
  RedisTakers(core::RedisClient& pool, core::RedisClient& control)
      : pool_(pool), control_(control), prefix_(Prefix()) {}
  ~RedisTakers() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return ended_ == started_; });
    lock.unlock();
    (void)control_.Del({prefix_ + "served"});
  }

  // Starts name on loop: it takes the connection (or waits for it in the pool's queue) at once.
  void start(testsupport::CoroutineLoop& loop, const std::string& name) {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    loop.spawn([this, name] {
      auto r = pool_.Pipeline().Add({"RPUSH", prefix_ + "served", name}).Add({"BLPOP", gate(name), "0"}).Exec();
      std::lock_guard lock(mu_);
      if (!r) failed_.push_back(name + ": " + r.error().message);
      ++ended_;
      cv_.notify_all();
    });
    loop.sync();
  }
  // The one that took the connection next (within a minute).
  std::string next() {
    auto r = control_.Do({"BLPOP", prefix_ + "served", "60"});
    if (!r || r->elements.size() != 2) return "none";
    return r->elements[1].str;
  }
  // Lets name's pipeline end, giving the connection back.
  void release(const std::string& name) { (void)control_.Do({"LPUSH", gate(name), "go"}); }
  std::vector<std::string> failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  std::string gate(const std::string& name) const { return prefix_ + "gate:" + name; }
  core::RedisClient& pool_;
  core::RedisClient& control_;
  const std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int ended_ = 0;
  std::vector<std::string> failed_;
};

TEST(RedisPool, AReleasedConnectionGoesToTheReleasingLoopUntilAWaiterIsPastTheBound) {
  base::ManualSteadyClock clock;
  auto pool = OneConnectionClient(&clock);
  auto control = OneConnectionClient(nullptr);
  if (!pool) GTEST_SKIP() << "redisAddr not set";
  testsupport::CoroutineLoop a, b;
  {
    RedisTakers t(*pool, *control);
    // b1 waits on a loop that gives nothing back while a's coroutines hand the connection on
    // among themselves, though b1 came first.
    t.start(a, "a0");
    EXPECT_EQ(t.next(), "a0");
    t.start(b, "b1");
    t.start(a, "a1");
    t.release("a0");
    EXPECT_EQ(t.next(), "a1");
    t.start(a, "a2");
    t.release("a1");
    EXPECT_EQ(t.next(), "a2");
    // Past the bound b1 comes first, before a3, which came after it; then b's release, with no
    // waiter of its own there, goes to the longest, on a.
    clock.Advance(base::MaxHandOffBound(kPoolWait) + 1ms);
    t.start(a, "a3");
    t.release("a2");
    EXPECT_EQ(t.next(), "b1");
    t.release("b1");
    EXPECT_EQ(t.next(), "a3");
    t.release("a3");
    EXPECT_TRUE(t.failed().empty()) << t.failed().front();
  }
}

// A thousand coroutines over four loops, all queued for the pool's one connection before it is
// given back; the test moves its clock on before it lets each holder give it back, so each
// service is decided on the holder's loop at a time the test knows, and the order they were
// served in is checked against the rule, service by service.
TEST(RedisPool, AThousandCoroutineWaitersOverFourLoopsAreServedByTheHandOffRule) {
  base::ManualSteadyClock clock;
  const std::chrono::nanoseconds kBound = base::MaxHandOffBound(kPoolWait);
  auto pool = OneConnectionClient(&clock);
  auto control = OneConnectionClient(nullptr);
  if (!pool) GTEST_SKIP() << "redisAddr not set";
  std::vector<std::unique_ptr<testsupport::CoroutineLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<testsupport::CoroutineLoop>());
  testsupport::HandOffLog log(kBound);
  std::map<std::string, int> loopOf;
  {
    RedisTakers t(*pool, *control);
    auto takenAt = clock.Now();
    t.start(*loops[0], "first");  // holds it while the others queue
    ASSERT_EQ(t.next(), "first");
    // Ten batches of a hundred, a little apart; a batch's waiters on one loop come together. The
    // first holder's long hold sets the bound at its most, so the first services are within it;
    // the later holds, a 400th of that each, bring it down to a dozen of them while the waits grow.
    for (int batch = 0; batch < 10; ++batch) {
      for (int i = 0; i < 100; ++i) {
        const int id = batch * 100 + i;
        auto& loop = *loops[static_cast<size_t>(i / 25)];
        // Each loop's 25 of a batch come a little after the loop before it's.
        if (i % 25 == 0 && i > 0) clock.Advance(kBound / 200);
        log.arrived(id, loop.index(), clock.Now());
        loopOf[std::to_string(id)] = loop.index();
        t.start(loop, std::to_string(id));
      }
      clock.Advance(kBound / 50);
    }
    std::string holder = "first";
    int releasedOn = loops[0]->index();
    for (int k = 0; k < 1000; ++k) {
      clock.Advance(kBound / 400);
      const auto at = clock.Now();
      t.release(holder);
      holder = t.next();
      ASSERT_TRUE(loopOf.contains(holder)) << "after " << k << ": " << holder;
      // The holder took it when the release before served it, and held it until now.
      log.held(at - takenAt);
      takenAt = at;
      log.served(std::stoi(holder), releasedOn, at);
      releasedOn = loopOf[holder];
    }
    t.release(holder);
    EXPECT_TRUE(t.failed().empty()) << t.failed().front();
  }
  EXPECT_EQ(log.waiting(), 0u);
  EXPECT_GT(log.passedOver(), 0);
  EXPECT_GT(log.pastBound(), 0);
}

// On the machine's own clock, with the default wait limit: coroutines of one loop that keep asking
// for the pool's only connection would hand it among themselves for ever; a waiter on another loop
// still gets it, passed over for about the bound (a dozen of the busy loop's holds).
TEST(RedisPool, AWaiterOnALoopWithNoReleasesIsServedWhileAnotherLoopKeepsItBusy) {
  auto addr = EnvValue("redisAddr");
  if (!addr) GTEST_SKIP() << "redisAddr not set";
  core::RedisOptions o;
  o.addrs = {*addr};
  o.poolSize = 1;
  auto pool = core::NewRedisClient(o);
  const std::string key = Prefix() + "n";
  testsupport::CoroutineLoop busy, quiet;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::promise<void> warm;
  std::atomic<int> running{2};
  std::promise<void> stopped;
  for (int i = 0; i < 2; ++i) {
    busy.spawn([&] {
      while (!stop) {
        if (!pool->Incr(key)) break;
        if (++rounds == 20) warm.set_value();
      }
      if (--running == 0) stopped.set_value();
    });
  }
  warm.get_future().wait();
  std::promise<bool> served;
  quiet.spawn([&] { served.set_value(static_cast<bool>(pool->Incr(key))); });
  auto got = served.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(got.get()) << "served within the pool's wait limit";
  stop = true;
  stopped.get_future().wait();
  EXPECT_GT(rounds.load(), 20);
  (void)pool->Del({key});
}

// Runs `commands` commands on client from a coroutine of loop, one after another (an INCR of key,
// a two-command pipeline and a pop that waits 2 ms for a list nobody fills, in turn); how many of
// them succeeded. The pops wait for their answer however slowly the test runs, so the socket's
// readiness set is used on every run.
int commandsOn(testsupport::CoroutineLoop& loop, core::RedisClient& client, const std::string& key, int commands) {
  std::promise<int> done;
  loop.spawn([&] {
    int ok = 0;
    for (int i = 0; i < commands; ++i) {
      if (i % 3 == 0) {
        ok += client.Incr(key) ? 1 : 0;
      } else if (i % 3 == 1) {
        ok += client.Pipeline().Add({"GET", key}).Add({"PING"}).Exec() ? 1 : 0;
      } else {
        ok += client.Do({"BLPOP", key + ":empty", "0.002"}) ? 1 : 0;
      }
    }
    done.set_value(ok);
  });
  return done.get_future().get();
}

// A pooled connection's socket joins the readiness set of the loop it is used on once: commands
// on that loop change no set, and use on another loop moves it there once.
TEST(RedisPool, AConnectionsSocketIsRegisteredOnceWithEachLoopItIsUsedOn) {
  auto pool = OneConnectionClient(nullptr);
  if (!pool) GTEST_SKIP() << "redisAddr not set";
  testsupport::CoroutineLoop a, b;
  const std::string key = Prefix() + "n";
  auto onLoop = [&](testsupport::CoroutineLoop& loop, int commands) { return commandsOn(loop, *pool, key, commands); };
  ASSERT_EQ(onLoop(a, 1), 1);  // dials, and joins a's set
  const uint64_t joined = base::fiber::ReadinessSetChanges();
  EXPECT_EQ(onLoop(a, 30), 30);
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 0u) << "commands on the loop it is in";
  EXPECT_EQ(onLoop(b, 30), 30);
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 2u) << "left a's set and joined b's";
  EXPECT_EQ(onLoop(a, 30), 30);
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 4u) << "and back";
  (void)pool->Del({key});
}

// While the pool may dial more, a loop without an idle connection of its own dials one rather
// than taking another loop's, which would move between the two loops' sets each time they take
// turns.
TEST(RedisPool, EachLoopKeepsAConnectionOfItsOwnWhileThePoolMayDialMore) {
  auto pool = ClientOfSize(2, nullptr);
  if (!pool) GTEST_SKIP() << "redisAddr not set";
  testsupport::CoroutineLoop a, b;
  const std::string key = Prefix() + "n";
  auto onLoop = [&](testsupport::CoroutineLoop& loop, int commands) { return commandsOn(loop, *pool, key, commands); };
  ASSERT_EQ(onLoop(a, 1), 1);
  ASSERT_EQ(onLoop(b, 1), 1);  // dials a second one, which joins b's set
  const uint64_t joined = base::fiber::ReadinessSetChanges();
  for (int turn = 0; turn < 20; ++turn) {
    ASSERT_EQ(onLoop(turn % 2 == 0 ? a : b, 3), 3);
  }
  EXPECT_EQ(base::fiber::ReadinessSetChanges() - joined, 0u) << "each loop used its own connection";
  (void)pool->Del({key});
}

// ---- Cluster routing -------------------------------------------------------------------------

// Slot owners and replicas as CLUSTER SLOTS reports them.
struct Topology {
  struct Shard {
    std::string master, masterID;
    std::vector<std::string> replicas;
  };
  std::vector<std::pair<std::pair<int64_t, int64_t>, Shard>> ranges;

  const Shard* Of(int slot) const {
    for (const auto& [r, s] : ranges) {
      if (slot >= r.first && slot <= r.second) return &s;
    }
    return nullptr;
  }
  std::vector<Shard> Shards() const {
    std::vector<Shard> out;
    for (const auto& [r, s] : ranges) {
      if (std::none_of(out.begin(), out.end(), [&](const Shard& o) { return o.master == s.master; })) out.push_back(s);
    }
    return out;
  }
};

std::optional<Topology> ReadTopology(core::RedisClient& c, const std::string& node) {
  auto r = c.DoOnNode(node, {"CLUSTER", "SLOTS"});
  if (!r) return std::nullopt;
  Topology t;
  for (const auto& range : r->elements) {
    Topology::Shard s;
    auto addr = [](const core::Reply& n) { return n.elements[0].str + ":" + std::to_string(n.elements[1].integer); };
    s.master = addr(range.elements[2]);
    s.masterID = range.elements[2].elements[2].str;
    for (size_t i = 3; i < range.elements.size(); ++i) s.replicas.push_back(addr(range.elements[i]));
    t.ranges.push_back({{range.elements[0].integer, range.elements[1].integer}, s});
  }
  return t;
}

TEST(RedisCluster, WorksFromOneReachableSeed) {
  auto addrs = EnvValue("FB_TEST_REDIS_CLUSTER_ADDRS");
  if (!addrs) GTEST_SKIP() << "no cluster";
  core::RedisOptions o;
  o.addrs = {"", SplitSemicolons(*addrs).back()};  // as from "…;" plus one good node
  auto c = core::NewRedisClient(o);
  ASSERT_TRUE(c->IsCluster());
  std::string p = Prefix();
  for (int i = 0; i < 30; ++i) {  // keys on every master
    std::string key = p + std::to_string(i);
    ASSERT_TRUE(c->Set(key, "v" + std::to_string(i)));
    EXPECT_EQ(*c->Get(key), "v" + std::to_string(i));
    ASSERT_TRUE(c->Del({key}));
  }
}

int64_t GetCalls(core::RedisClient& c, const std::string& node) {
  auto info = c.DoOnNode(node, {"INFO", "commandstats"});
  if (!info) return -1;
  auto pos = info->str.find("cmdstat_get:calls=");
  if (pos == std::string::npos) return 0;
  return std::stoll(info->str.substr(pos + 18));
}

TEST(RedisCluster, ReadOnlyCommandsAlsoGoToReplicas) {
  auto c = ClusterClient(/*replicaReads=*/true);
  if (!c) GTEST_SKIP() << "no cluster";
  auto masters = c->MasterAddrs();
  ASSERT_TRUE(masters);
  auto topo = ReadTopology(*c, masters->front());
  ASSERT_TRUE(topo);
  std::string key = Prefix() + "replicated";
  const auto* shard = topo->Of(core::RedisKeySlot(key));
  ASSERT_NE(shard, nullptr);
  if (shard->replicas.empty()) GTEST_SKIP() << "the cluster has no replicas";

  ASSERT_TRUE(c->Set(key, "v"));
  // Wait until every replica has the write (their connections are READONLY, so they answer).
  for (const auto& r : shard->replicas) {
    bool seen = false;
    for (auto until = std::chrono::steady_clock::now() + testsupport::kEventGuard;
         !seen && std::chrono::steady_clock::now() < until;) {
      auto got = c->DoOnNode(r, {"GET", key});
      ASSERT_TRUE(got) << got.error().message;
      seen = got->str == "v";
      if (!seen) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(seen) << r;
  }
  int64_t before = 0;
  for (const auto& r : shard->replicas) before += GetCalls(*c, r);
  for (int i = 0; i < 40; ++i) {
    auto got = c->Get(key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "v");
  }
  int64_t after = 0;
  for (const auto& r : shard->replicas) after += GetCalls(*c, r);
  EXPECT_GE(after - before, 5) << "reads should be spread over master and replicas";

  // Writes never go to a replica.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->Set(key, "w"));
  ASSERT_TRUE(c->Del({key}));
}

// Moves one empty slot between masters while a client with the old slot map keeps working:
// during the migration the old owner answers ASK, afterwards MOVED.
TEST(RedisCluster, FollowsAskAndMovedDuringASlotMigration) {
  auto c = ClusterClient(/*replicaReads=*/false);
  if (!c) GTEST_SKIP() << "no cluster";
  auto masters = c->MasterAddrs();
  ASSERT_TRUE(masters);
  auto topo = ReadTopology(*c, masters->front());
  ASSERT_TRUE(topo);
  auto shards = topo->Shards();
  ASSERT_GE(shards.size(), 2u);

  std::string p = Prefix();
  std::string key;
  int slot = -1;
  const Topology::Shard* src = nullptr;
  for (int i = 0; i < 1000 && slot < 0; ++i) {  // a slot holding no keys, so it moves freely
    std::string k = "{" + p + "mig" + std::to_string(i) + "}key";
    int s = core::RedisKeySlot(k);
    const auto* owner = topo->Of(s);
    auto count = c->DoOnNode(owner->master, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(s)});
    ASSERT_TRUE(count);
    if (count->integer == 0) {
      key = k;
      slot = s;
      src = owner;
    }
  }
  ASSERT_GE(slot, 0);
  const Topology::Shard dst = *std::find_if(shards.begin(), shards.end(),
                                            [&](const auto& s) { return s.master != src->master; });
  const std::string slotText = std::to_string(slot);
  ASSERT_TRUE(c->Get(key).error().kind == "redis.nil");  // the client has loaded its slot map

  auto setSlot = [&](const std::string& node, std::vector<std::string> rest) {
    std::vector<std::string> args{"CLUSTER", "SETSLOT", slotText};
    args.insert(args.end(), rest.begin(), rest.end());
    auto r = c->DoOnNode(node, args);
    EXPECT_TRUE(r) << node << ": " << r.error().message;
  };
  auto assignTo = [&](const Topology::Shard& to, const Topology::Shard& from) {
    setSlot(to.master, {"IMPORTING", from.masterID});
    setSlot(from.master, {"MIGRATING", to.masterID});
  };
  auto finishTo = [&](const Topology::Shard& to) {
    setSlot(to.master, {"NODE", to.masterID});
    for (const auto& s : shards) {
      if (s.master != to.master) setSlot(s.master, {"NODE", to.masterID});
    }
  };
  // Puts the slot back however far the test got.
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] {
    (void)c->Del({key});  // routed, so it follows ASK/MOVED to wherever the key is
    auto now = ReadTopology(*c, dst.master);
    if (now && now->Of(slot) && now->Of(slot)->master == dst.master) {
      assignTo(*src, dst);
      finishTo(*src);
    } else {
      setSlot(src->master, {"STABLE"});
      setSlot(dst.master, {"STABLE"});
    }
    // Wait until every master agrees again, so later tests see a settled cluster.
    for (int i = 0; i < 100; ++i) {
      bool settled = true;
      for (const auto& s : shards) {
        auto t = ReadTopology(*c, s.master);
        settled = settled && t && t->Of(slot) && t->Of(slot)->master == src->master;
      }
      if (settled) break;
      std::this_thread::sleep_for(50ms);
    }
  }};

  assignTo(dst, *src);
  // Migrating: the key is not on the old owner, which sends the client to the new one (ASK).
  auto set = c->Set(key, "moved");
  ASSERT_TRUE(set) << set.error().message;
  auto onSrc = c->DoOnNode(src->master, {"EXISTS", key});  // not there: the old owner redirects
  ASSERT_FALSE(onSrc);
  EXPECT_TRUE(onSrc.error().message.starts_with("ASK ")) << onSrc.error().message;
  auto viaAsk = c->Get(key);
  ASSERT_TRUE(viaAsk) << viaAsk.error().message;
  EXPECT_EQ(*viaAsk, "moved");

  finishTo(dst);
  // Migrated: the client's map still names the old owner, which answers MOVED.
  auto viaMoved = c->Get(key);
  ASSERT_TRUE(viaMoved) << viaMoved.error().message;
  EXPECT_EQ(*viaMoved, "moved");
  auto pipe = c->Pipeline();
  pipe.Add({"GET", key}).Add({"SET", key, "again"});
  auto replies = pipe.Exec();
  ASSERT_TRUE(replies) << replies.error().message;
  EXPECT_EQ((*replies)[0].str, "moved");
  auto onDst = c->DoOnNode(dst.master, {"GET", key});
  ASSERT_TRUE(onDst) << onDst.error().message;
  EXPECT_EQ(onDst->str, "again");
}

}  // namespace
