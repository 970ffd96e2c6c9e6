// GET /healthCheck behind the rate limiter, whose round trip carries the health check's PING, and
// on a listener without it, where the health check pings on its own: the same answers either way.
#include "core/health.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/rate_limiter.h"
#include "core/redis.h"
#include "support/log_capture.h"
#include "support/process_redis.h"
#include "support/recording_writer.h"

namespace {

// A database of its own, so that the limiter's shared keys here never meet another test's.
constexpr const char* kHealthTestDB = "11";

class HealthCheckTest : public testutil::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    if (!env_.Use(false)) GTEST_SKIP() << "test Redis not configured";
    redisAddr_ = testsupport::EnvValue("redisAddr").value_or("");
    setenv("redisDB", kHealthTestDB, 1);
    core::ResetRedisForTest();
    core::GlobalRateLimiter().ResetForTest();
    core::SetRequestReadAhead(core::healthCheckReadAhead);
    core::SetRedisCommandObserver([this](const core::RedisCommandEvent& e) {
      if (e.name == "ping") ++pings_;
    });
  }
  void TearDown() override {
    core::SetRedisCommandObserver(nullptr);
    core::SetRequestReadAhead(nullptr);
    setenv("redisAddr", redisAddr_.c_str(), 1);
    core::ResetRedisForTest();
    if (auto c = core::GetRedis()) {
      (void)c->Del({std::string(core::kRateLimiterKeyPrefix) + "192.0.2.7",
                    std::string(core::kRateLimiterLeakTimeKeyPrefix) + "192.0.2.7",
                    std::string(core::kRateLimiterGlobalLimitKey), std::string(core::kRateLimiterSecondsPerLeakKey)});
    }
    core::GlobalRateLimiter().ResetForTest();
    LogCaptureTest::TearDown();
  }

  static std::shared_ptr<http::Engine> Engine(bool limited) {
    auto e = http::Engine::New();
    if (limited) e->Use(core::GlobalRateLimiterMiddleware());
    e->GET("/healthCheck", core::checkHealth);
    // Answers 204 when the limiter's round trip brought no PING reply for it.
    e->GET("/other", [](http::Context& c) { c.Status(core::RequestReadAhead(c, {"PING"}) == nullptr ? 204 : 409); });
    return e;
  }

  testsupport::ProcessRedis env_;
  std::string redisAddr_;
  std::atomic<int> pings_{0};
};

TEST_F(HealthCheckTest, PingRidesInTheLimitersRoundTripAndAnswersAsItsOwn) {
  struct Case {
    const char* name;
    bool limited;
    bool redisUp;
    int status;
    int pings;  // PINGs sent on their own
  };
  const Case cases[] = {
      {"limiter, Redis up", true, true, 200, 0},
      {"no limiter, Redis up", false, true, 200, 1},
      {"limiter, Redis down", true, false, 500, 1},
      {"no limiter, Redis down", false, false, 500, 1},
  };
  std::optional<std::string> downBody;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setenv("redisAddr", tc.redisUp ? redisAddr_.c_str() : "127.0.0.1:1", 1);
    core::ResetRedisForTest();
    pings_ = 0;
    auto a = testsupport::ServeAnswer(*Engine(tc.limited), testsupport::MakeRequest("GET", "/healthCheck"));
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(pings_.load(), tc.pings);
    if (tc.redisUp) {
      EXPECT_EQ(a.body, "");
    } else {
      // The same answer and log line whichever PING failed.
      if (!downBody) downBody = a.body;
      EXPECT_EQ(a.body, *downBody);
      bool logged = false;
      for (const auto& l : Lines()) logged = logged || l.message == "Error verifying Redis connection";
      EXPECT_TRUE(logged);
    }
  }

  // Other routes carry no PING.
  setenv("redisAddr", redisAddr_.c_str(), 1);
  core::ResetRedisForTest();
  EXPECT_EQ(testsupport::ServeAnswer(*Engine(true), testsupport::MakeRequest("GET", "/other")).status, 204);
}

}  // namespace
