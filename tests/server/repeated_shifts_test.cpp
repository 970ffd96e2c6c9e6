// The shift generation's cluster-wide lock: instances that start together run one pass between
// them, because a complete pass keeps the lock for its time to live.
#include <chrono>
#include <string>

#include "core/redis.h"
#include "server/repeated_shifts.h"
#include "support/fixture.h"
#include "support/log_capture.h"
#include "support/process_redis.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLockKey = "foodbank:global:generate-shifts-lock";
// A Redis database of this suite's own: every test server's start takes the same global key.
constexpr const char* kShiftLockDB = "7";

// On the world of this directory's route tests: the process's pool serves one schema, the first
// opened, and their in-process set-up must find theirs.
class ShiftGenerationLock : public fixture::WorldTest<"route_tree"> {
 protected:
  bool logged(std::string_view msg) const {
    for (const auto& l : capture_->Lines()) {
      if (l.message == msg) return true;
    }
    return false;
  }
  void SetUp() override {
    WorldTest::SetUp();
    previous_ = logging::DefaultHandler();
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
  }
  void TearDown() override { logging::SetDefaultHandler(previous_); }

  std::shared_ptr<testutil::CapturingHandler> capture_;
  std::shared_ptr<logging::Handler> previous_;
};

TEST_F(ShiftGenerationLock, ACompletePassKeepsTheLockSoTheNextStartSkips) {
  testsupport::EnvGuard env(testsupport::kRedisEnv);
  setenv("redisDB", kShiftLockDB, 1);
  core::ResetRedisForTest();
  auto redis = core::GetRedis();
  ASSERT_NE(redis, nullptr);
  ASSERT_TRUE(redis->Del({kLockKey}));

  server::GenerateRepeatedShifts();
  EXPECT_TRUE(logged("Generate-shifts lock acquired"));
  EXPECT_TRUE(logged("Repeated shift generation complete"));
  auto ttl = redis->Do({"PTTL", kLockKey});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, std::chrono::milliseconds(40min).count()) << "the lock is kept for its time to live";

  // A second instance starting now (or this one at its next tick) leaves the pass done.
  capture_ = std::make_shared<testutil::CapturingHandler>();
  logging::SetDefaultHandler(capture_);
  server::GenerateRepeatedShifts();
  EXPECT_TRUE(logged("Generate-shifts lock held by another pod — skipping cycle"));
  EXPECT_FALSE(logged("Generate-shifts lock acquired"));

  ASSERT_TRUE(redis->Del({kLockKey}));
  core::ResetRedisForTest();
}

}  // namespace
