// The global rate limiter as clients of the real binary meet it: the answer over the limit, one
// bucket shared by two instances, the client address behind a trusted proxy, and the shared limit
// restored after Redis lost it. The servers use a Redis database of their own with a limit of 5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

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

constexpr int kLimitDB = 13;
constexpr int kLimit = 5;

class RateLimiterE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    core::RedisOptions opts;
    opts.addrs = {std::getenv("redisAddr")};
    opts.db = kLimitDB;
    redis_ = core::NewRedisClient(opts);
    ASSERT_TRUE(redis_->Do({"PING"}));
    ASSERT_TRUE(redis_->Del({std::string(core::kRateLimiterGlobalLimitKey)}));
    ASSERT_TRUE(redis_->Del({std::string(core::kRateLimiterSecondsPerLeakKey)}));
  }

  static ServerOptions Options(std::map<std::string, std::optional<std::string>> extra = {}) {
    ServerOptions o;
    o.env = {{"redisDB", std::to_string(kLimitDB)},
             {"OstrevanGlobalRPM", std::to_string(kLimit)},
             {"OstrevanGlobalBuffer", std::nullopt}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  std::unique_ptr<ServerProcess> Start(std::map<std::string, std::optional<std::string>> extra = {}) {
    auto s = std::make_unique<ServerProcess>(Options(std::move(extra)));
    EXPECT_TRUE(s->ready()) << s->stdoutText() << s->stderrText();
    return s;
  }
  // Forgets a client's bucket (the servers' readiness checks already counted against 127.0.0.1).
  void Clear(const std::string& address) {
    for (auto p : {core::kRateLimiterKeyPrefix, core::kRateLimiterLeakTimeKeyPrefix, core::kRateLimiterLeakLockKeyPrefix}) {
      ASSERT_TRUE(redis_->Del({std::string(p) + address}));
    }
  }
  bool HasBucket(const std::string& address) {
    auto r = redis_->Do({"EXISTS", std::string(core::kRateLimiterKeyPrefix) + address});
    return r && r->integer == 1;
  }
  static int Status(const ServerProcess& s, const std::string& forwardedFor = "") {
    HttpRequest r{.target = "/healthCheck"};
    if (!forwardedFor.empty()) r.headers.emplace_back("X-Forwarded-For", forwardedFor);
    auto res = httpDo(s.publicPort(), r);
    return res ? res->status : -1;
  }
  static std::string RandomAddress() {
    std::random_device rd;
    return "198.51.100." + std::to_string(1 + rd() % 254);
  }

  std::shared_ptr<core::RedisClient> redis_;
};

TEST_F(RateLimiterE2ETest, ClientOverTheLimitGetsBare429WithoutCrossOriginHeaders) {
  auto server = Start();
  ASSERT_TRUE(server->ready());
  Clear("127.0.0.1");
  const HttpRequest req{.target = "/healthCheck", .headers = {{"Origin", "http://localhost"}}};
  for (int i = 1; i <= kLimit; ++i) {
    auto res = httpDo(server->publicPort(), req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << "request " << i;
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "http://localhost");
  }
  auto refused = httpDo(server->publicPort(), req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "");
  EXPECT_FALSE(refused->hasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(redis_->Get(core::kRateLimiterGlobalLimitKey).value_or(""), std::to_string(kLimit));
}

TEST_F(RateLimiterE2ETest, TwoInstancesCountOneClientInOneBucket) {
  auto a = Start();
  auto b = Start();
  ASSERT_TRUE(a->ready() && b->ready());
  Clear("127.0.0.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Status(*a), 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Status(*b), 200);
  EXPECT_EQ(Status(*a), 429);
  EXPECT_EQ(Status(*b), 429);
}

TEST_F(RateLimiterE2ETest, ForwardedForNamesTheClientOnlyBehindATrustedProxy) {
  struct Case {
    const char* name;
    std::optional<std::string> trustedProxies;
    bool countedByForwardedAddress;
  };
  for (const Case& c : {Case{"no proxy trusted", std::nullopt, false}, Case{"loopback trusted", "127.0.0.1", true}}) {
    auto server = Start({{"OstrevanTrustedProxies", c.trustedProxies}});
    ASSERT_TRUE(server->ready()) << c.name;
    const std::string client = RandomAddress();
    std::string other = RandomAddress();
    while (other == client) other = RandomAddress();
    Clear("127.0.0.1");
    Clear(client);
    Clear(other);
    for (int i = 0; i < kLimit; ++i) EXPECT_EQ(Status(*server, client), 200) << c.name;
    EXPECT_EQ(Status(*server, client), 429) << c.name;
    EXPECT_EQ(HasBucket(client), c.countedByForwardedAddress) << c.name;
    EXPECT_EQ(HasBucket("127.0.0.1"), !c.countedByForwardedAddress) << c.name;
    // Another client behind the proxy has its own bucket; without trust it is the same peer.
    EXPECT_EQ(Status(*server, other), c.countedByForwardedAddress ? 200 : 429) << c.name;
    Clear(client);
    Clear(other);
  }
}

TEST_F(RateLimiterE2ETest, LimitLostByRedisIsRestoredAndStillApplies) {
  auto server = Start();
  ASSERT_TRUE(server->ready());
  Clear("127.0.0.1");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Status(*server), 200);
  ASSERT_TRUE(redis_->Del({std::string(core::kRateLimiterGlobalLimitKey)}));
  ASSERT_TRUE(redis_->Del({std::string(core::kRateLimiterSecondsPerLeakKey)}));
  for (int i = 2; i < kLimit; ++i) EXPECT_EQ(Status(*server), 200);
  EXPECT_EQ(Status(*server), 429);
  EXPECT_EQ(redis_->Get(core::kRateLimiterGlobalLimitKey).value_or(""), std::to_string(kLimit));
  EXPECT_EQ(redis_->Get(core::kRateLimiterSecondsPerLeakKey).value_or(""), "12");
  EXPECT_NE(server->stdoutText().find("Global rate limit was missing from redis, restored it from local settings"),
            std::string::npos);
}

}  // namespace
