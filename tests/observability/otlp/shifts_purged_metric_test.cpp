// The deleted-shift purge's counter as a collector receives it, and the purge's cluster-wide lock:
// while another instance holds it nothing is purged; the holder purges once, and a second run
// finds nothing more.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/locks.h"
#include "core/redis.h"
#include "observability/otlp/collector_metrics.h"
#include "shiftPlanning/jobs.h"
#include "support/schema.h"
#include "support/sql.h"

namespace shifts_purged_metric_test {

TEST(ShiftsPurgedMetric, OnePurgeUnderTheLockCountedPerFoodbank) {
  auto schema = testsupport::FreshSchema("otlp");
  if (!schema) GTEST_SKIP() << schema.error().message;
  if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  otlptest::FakeCollector collector;
  otlptest::CollectorMetrics exported(collector);

  // A random id from 100,000,000 to 899,999,999.
  const int64_t fb = 100000000 + std::random_device{}() % 800000000;
  testsupport::mustExec(fmt::format("INSERT INTO `{}`.foodbank (id, Name) VALUES (?, 'Purged')", *schema), fb);
  const int64_t now = base::NowUnix();
  // 91 days is just past the 90-day retention, and one day is well inside it.
  const int64_t longAgo = now - 91 * 86400, lately = now - 86400;
  // Three rows are due and one is not, which gives the counts below: 4 before the purge, 1 after
  // it and 3 on the counter.
  for (int64_t deletedAt : {longAgo, longAgo, longAgo, lately}) {
    testsupport::mustExec(fmt::format("INSERT INTO `{}`.shifts (foodbankID, role, startUnix, endUnix, deleted_at) VALUES "
                                      "(?, 'Old', 1000, 2000, ?)",
                                      *schema),
                          fb, deletedAt);
  }
  // Has no condition on deleted_at, so it counts soft-deleted rows too and drops only when rows
  // are really removed.
  const std::string left = fmt::format("SELECT COUNT(*) FROM `{}`.shifts WHERE foodbankID = ?", *schema);
  // Must be the very key the purge locks. With another key the first run would not be held back
  // and would leave 1 row instead of 4.
  const std::string lock = "foodbank:global:shift-purge-lock";
  (void)core::RedisDeleteKeys({lock});

  // Taken in the name of another holder, for far longer than the next call should need, so it does
  // not expire in the middle of the check.
  auto other = core::GetRedisLockWithValue(lock, std::chrono::seconds(60), "another-instance");
  // Two things are checked: that the lock call worked and that the lock was obtained.
  ASSERT_TRUE(other.ok() && other.value);
  shiftPlanning::PurgeDeletedShifts();
  EXPECT_EQ(testsupport::count(left, fb), 4) << "another instance holds the purge";
  (void)core::RedisDeleteKeys({lock});

  shiftPlanning::PurgeDeletedShifts();
  EXPECT_EQ(testsupport::count(left, fb), 1) << "the recent deletion is kept";
  shiftPlanning::PurgeDeletedShifts();
  EXPECT_EQ(testsupport::count(left, fb), 1);
  // Taking the lock works only when it is free, so this shows that the purge released it. The
  // expiry of five seconds keeps a leftover from lasting if the test stops here.
  auto after = core::GetRedisLockWithValue(lock, std::chrono::seconds(5), "probe");
  EXPECT_TRUE(after.ok() && after.value) << "each run gives the lock back";
  (void)core::RedisDeleteKeys({lock});

  // Sends the metrics now, so the points can be read straight away.
  ASSERT_TRUE(exported.flush());
  int64_t purged = 0;
  int points = 0;
  for (const auto& p : collector.points()) {
    if (p.metric != "shifts_purged") continue;
    ++points;
    EXPECT_EQ(p.scope, "foodbank/shifts");
    EXPECT_EQ(p.description, "Soft-deleted shifts hard-deleted after the 90-day retention");
    EXPECT_TRUE(p.monotonic);
    EXPECT_EQ(p.attrs.at("foodbank_id"), std::to_string(fb));
    purged = p.value;
  }
  // The rows belong to one food bank, so there is one point. The blocked run and the empty run
  // leave its value at 3.
  EXPECT_EQ(points, 1);
  EXPECT_EQ(purged, 3);
}

}  // namespace shifts_purged_metric_test
