// The global rate limiter's buckets, leaks, shared settings and pruning, against the real Redis
// servers (single node in a database of its own, and the cluster). Time moves through the settable
// clock, never by sleeping.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/rate_limiter.h"
#include "core/redis.h"
#include "support/log_capture.h"
#include "observability/logging/internal.h"
#include "support/process_redis.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The single node's database for these tests: the shared limit keys here never meet a running server's.
constexpr const char* kLimiterTestDB = "12";

class RateLimiterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!env_.Use(GetParam())) GTEST_SKIP() << "test Redis not configured";
    if (!GetParam()) {
      setenv("redisDB", kLimiterTestDB, 1);
      core::ResetRedisForTest();
    }
    client_ = core::GetRedis();
    if (!client_ || !client_->Do({"PING"})) GTEST_SKIP() << "test Redis does not answer";
    (void)client_->Del({std::string(core::kRateLimiterGlobalLimitKey)});
    (void)client_->Del({std::string(core::kRateLimiterSecondsPerLeakKey)});

    previousHandler_ = logging::DefaultHandler();
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
    logging::internal::RedirectPlainToStructured();
  }
  void TearDown() override {
    base::SetOffsetForTest(0s);
    if (capture_) {
      logging::internal::ResetPlainLoggersForTest();
      logging::SetDefaultHandler(previousHandler_);
    }
    if (client_) {
      for (const auto& k : keys_) (void)client_->Del({k});
    }
  }

  // A client address of this test alone; its three keys are removed afterwards.
  std::string Address() {
    std::string a = "test-" + testsupport::RandomHex();
    for (auto p : {core::kRateLimiterKeyPrefix, core::kRateLimiterLeakTimeKeyPrefix, core::kRateLimiterLeakLockKeyPrefix}) {
      keys_.push_back(std::string(p) + a);
    }
    return a;
  }
  // Read on the master: a cluster replica may not have the write yet.
  std::optional<std::string> Stored(std::string_view key) {
    auto v = client_->Eval(R"(return redis.call("GET", KEYS[1]))", {std::string(key)}, {});
    if (!v || v->IsNil()) return std::nullopt;
    return v->str;
  }
  double Fill(const std::string& address) {
    auto v = Stored(std::string(core::kRateLimiterKeyPrefix) + address);
    return v ? std::stod(*v) : -1;
  }
  std::unique_ptr<core::RateLimiter> Limiter(double rpm, double buffer = -1) {
    auto l = std::make_unique<core::RateLimiter>();
    l->Configure({.rpm = rpm, .buffer = buffer});
    l->VerifyWithRedis();
    return l;
  }
  // Moves the clock to just after the next whole second, so that leak times stored in whole
  // seconds lose no fraction.
  void AlignClockToSecond() {
    auto now = base::Now();
    auto next = std::chrono::ceil<std::chrono::seconds>(now) + 1ms;
    base::SetOffsetForTest(base::OffsetForTest() + (next - now));
  }
  void Advance(std::chrono::nanoseconds d) { base::SetOffsetForTest(base::OffsetForTest() + d); }
  bool Logged(std::string_view text) const {
    for (const auto& l : capture_->Lines()) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::ProcessRedis env_;
  std::shared_ptr<core::RedisClient> client_;
  std::vector<std::string> keys_;
  std::shared_ptr<logging::Handler> previousHandler_;
  std::shared_ptr<testutil::CapturingHandler> capture_;
};

TEST_P(RateLimiterTest, SixtyFirstRequestInOneSecondIsRefusedAndRefusalsKeepTheBucketFull) {
  auto limiter = Limiter(60);
  const std::string a = Address();
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(limiter->RequestReceived(a)) << "request " << i;
  EXPECT_FALSE(limiter->RequestReceived(a));
  EXPECT_FALSE(limiter->RequestReceived(a));
  EXPECT_EQ(Fill(a), 62);
  // Another address has a bucket of its own.
  EXPECT_TRUE(limiter->RequestReceived(Address()));
  EXPECT_EQ(Stored(core::kRateLimiterGlobalLimitKey), "60");
  EXPECT_EQ(Stored(core::kRateLimiterSecondsPerLeakKey), "1");
}

// A later step's command sent in the limiter's round trip: each request gets that command's reply
// (also a refused one, also nil), and the bucket counts exactly as without it.
TEST_P(RateLimiterTest, ReadAheadRidesInTheRoundTripAndLeavesTheCountAlone) {
  auto limiter = Limiter(3);
  const std::string a = Address();
  const std::string present = "foodbank:test:readahead:" + testsupport::RandomHex();
  const std::string absent = "foodbank:test:readahead:" + testsupport::RandomHex();
  keys_.push_back(present);
  ASSERT_TRUE(client_->Set(present, "{\"id\":1}"));
  struct Case {
    std::vector<std::string> command;
    bool allowed;
    std::optional<std::string> text;  // nullopt: nil
  };
  const Case cases[] = {{{"GET", present}, true, "{\"id\":1}"},
                        {{"GET", absent}, true, std::nullopt},
                        {{"PING"}, true, "PONG"},
                        {{"GET", present}, false, "{\"id\":1}"},
                        {{"PING"}, false, "PONG"}};
  for (const auto& c : cases) {
    std::optional<core::Reply> reply;
    EXPECT_EQ(limiter->RequestReceived(a, &c.command, &reply), c.allowed) << c.command.back();
    ASSERT_TRUE(reply.has_value()) << c.command.back();
    if (c.text) {
      EXPECT_EQ(reply->AsText().value_or("<error>"), *c.text);
    } else {
      EXPECT_TRUE(reply->IsNil());
    }
  }
  EXPECT_EQ(Fill(a), 5);
  EXPECT_FALSE(limiter->RequestReceived(a));
  EXPECT_EQ(Fill(a), 6);
}

TEST_P(RateLimiterTest, FirstLeakOnlyRecordsTheTimeAndALaterOneDrainsByElapsedTime) {
  AlignClockToSecond();
  const std::string a = Address();
  core::RateLimmitedRequestTracker tracker(a, base::Now());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tracker.RequestReceived(60, 1));
  tracker.Leak(1.0);
  EXPECT_EQ(Fill(a), 20);
  EXPECT_EQ(Stored(tracker.leakKey), std::to_string(base::NowUnix()));
  EXPECT_EQ(Stored(tracker.leakLockKey), "0");  // released

  // Ten seconds a leak: real time passing under a loaded machine moves the result by a tenth of it.
  Advance(100s);
  tracker.Leak(10.0);
  EXPECT_NEAR(Fill(a), 10, 0.5);

  Advance(600s);  // more than the fill: the bucket empties exactly
  tracker.Leak(10.0);
  EXPECT_EQ(Fill(a), 0);
}

TEST_P(RateLimiterTest, LeakTimeFromAClockAheadDrainsNothingAndAddsNothing) {
  AlignClockToSecond();
  const std::string a = Address();
  core::RateLimmitedRequestTracker tracker(a, base::Now());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tracker.RequestReceived(60, 1));
  const std::string ahead = std::to_string(base::NowUnix() + 3600);  // a sibling an hour ahead
  ASSERT_TRUE(client_->Set(tracker.leakKey, ahead));
  tracker.Leak(1.0);
  EXPECT_EQ(Fill(a), 20);
  EXPECT_EQ(Stored(tracker.leakKey), ahead);
}

TEST_P(RateLimiterTest, RequestsLeakTheBucketOnlyAfterTwoAndAHalfSeconds) {
  AlignClockToSecond();
  // Six a minute: one leak every ten seconds, so that real time passing on a loaded machine
  // moves the drained amount by a tenth of it.
  auto limiter = Limiter(6, 3);
  const std::string a = Address();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter->RequestReceived(a));
  Advance(2s);
  EXPECT_FALSE(limiter->RequestReceived(a));  // no leak yet
  Advance(1s);
  EXPECT_FALSE(limiter->RequestReceived(a));  // first leak: only the time is recorded
  Advance(40s);
  EXPECT_TRUE(limiter->RequestReceived(a));  // 40 s at one per ten seconds drained 4 of 5
  EXPECT_NEAR(Fill(a), 2, 0.5);
}

TEST_P(RateLimiterTest, LeakLockHeldElsewhereLeavesTheBucketAndGivesTheLockAnExpiry) {
  const std::string a = Address();
  core::RateLimmitedRequestTracker tracker(a, base::Now());
  ASSERT_TRUE(tracker.RequestReceived(60, 1));
  ASSERT_TRUE(client_->Set(tracker.leakLockKey, "4242"));
  tracker.Leak(1.0);
  EXPECT_TRUE(Logged("Someone else is leaking this bucket (" + tracker.leakLockKey + ") right now!"));
  EXPECT_EQ(Stored(tracker.leakLockKey), "4242");
  auto ttl = client_->Eval(R"(return redis.call("PTTL", KEYS[1]))", {tracker.leakLockKey}, {});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 10000);
  EXPECT_FALSE(Stored(tracker.leakKey));
}

TEST_P(RateLimiterTest, FirstInstancesSettingsWinAndALaterOneAdoptsThem) {
  auto first = Limiter(60);
  auto second = Limiter(120, 10);
  EXPECT_EQ(second->CallLimit(), 60);
  EXPECT_EQ(second->SecondsPerLeak(), 1);
  EXPECT_TRUE(Logged("Requested rate limit does not match global rate limit, using global. Requested value 10, "
                     "global value 60"));
  EXPECT_TRUE(Logged("Requested RPM does not match global RPM, using global. Requested value 0.5, global value 1"));

  // A stored value that is not a number is reported and the local values stay.
  ASSERT_TRUE(client_->Set(core::kRateLimiterGlobalLimitKey, "lots"));
  auto third = Limiter(30);
  EXPECT_EQ(third->CallLimit(), 30);
  EXPECT_TRUE(Logged("Error verifying buffer size. Error strconv.ParseFloat: parsing \"lots\": invalid syntax"));
}

TEST_P(RateLimiterTest, VanishedSharedLimitIsReseededInsteadOfLettingEveryoneThrough) {
  auto limiter = Limiter(60, 3);
  const std::string a = Address();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter->RequestReceived(a));
  ASSERT_TRUE(client_->Del({std::string(core::kRateLimiterGlobalLimitKey)}));
  ASSERT_TRUE(client_->Del({std::string(core::kRateLimiterSecondsPerLeakKey)}));
  EXPECT_FALSE(limiter->RequestReceived(a));
  EXPECT_EQ(Stored(core::kRateLimiterGlobalLimitKey), "3");
  EXPECT_EQ(Stored(core::kRateLimiterSecondsPerLeakKey), "1");
  // A second instance started afterwards agrees with the restored values.
  EXPECT_EQ(Limiter(500)->CallLimit(), 3);
}

TEST_P(RateLimiterTest, UnreadableSharedLimitFailsOpen) {
  auto limiter = Limiter(60, 1);
  const std::string a = Address();
  ASSERT_TRUE(limiter->RequestReceived(a));
  ASSERT_TRUE(client_->Set(core::kRateLimiterGlobalLimitKey, "many"));
  EXPECT_TRUE(limiter->RequestReceived(a));
  EXPECT_TRUE(Logged("Error parsing gloabal rate limit. Error strconv.ParseFloat: parsing \"many\": invalid syntax"));
}

TEST_P(RateLimiterTest, PruneForgetsDrainedBucketsUpToTheMaximumAndKeepsBusyOnes) {
  AlignClockToSecond();
  auto limiter = Limiter(60);
  std::vector<std::string> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(Address());
    ASSERT_TRUE(limiter->RequestReceived(idle.back()));
  }
  const std::string busy = Address();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(limiter->RequestReceived(busy));
  EXPECT_EQ(limiter->Prune(5), 0u);  // the first leak of each only records its time

  Advance(5s);
  EXPECT_EQ(limiter->Prune(5), 5u);
  EXPECT_EQ(limiter->TrackedAddresses(), 8u);
  EXPECT_EQ(limiter->Prune(0), 7u);  // every drained one; the busy bucket still holds about 45
  EXPECT_EQ(limiter->TrackedAddresses(), 1u);
  EXPECT_GT(Fill(busy), 40);  // drained by the elapsed time only
  EXPECT_LE(Fill(busy), 45);

  // A bucket Redis lost counts as drained.
  ASSERT_TRUE(client_->Del({std::string(core::kRateLimiterKeyPrefix) + busy}));
  EXPECT_EQ(limiter->Prune(0), 1u);
  EXPECT_EQ(limiter->TrackedAddresses(), 0u);
}

TEST_P(RateLimiterTest, PruningKeepsMemoryBoundedUnderManyAddresses) {
  AlignClockToSecond();
  auto limiter = Limiter(60);
  constexpr size_t kAddresses = 300;
  for (size_t i = 0; i < kAddresses; ++i) ASSERT_TRUE(limiter->RequestReceived(Address()));
  EXPECT_EQ(limiter->TrackedAddresses(), kAddresses);
  limiter->Prune(0);
  Advance(300s);  // one scheduler period
  EXPECT_EQ(limiter->Prune(0), kAddresses);
  EXPECT_EQ(limiter->TrackedAddresses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Redis, RateLimiterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

// Without any Redis the limiter lets every request through and says why.
TEST(RateLimiterWithoutRedisTest, FailsOpen) {
  testsupport::ProcessRedis env;
  env.Use(std::nullopt);
  core::RateLimiter limiter;
  limiter.Configure({.rpm = 1});
  limiter.VerifyWithRedis();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.RequestReceived("198.51.100.1"));
}

}  // namespace
