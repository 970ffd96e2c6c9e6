// A food bank's reset runs, the seeding of interval dates and the recalculation of a period,
// against the real MariaDB and Redis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/locks.h"
#include "core/production.h"
#include "core/redis.h"
#include "database/database.h"
#include "database/internal.h"
#include "families/dates.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "support/fixture.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::count;
using testsupport::mustExec;

class ResetRuns : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("families");
    if (!schema) GTEST_SKIP() << schema.error().message;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
    // A run takes its lock with the instance id, which outside production needs no metadata service.
    core::SetProductionFlagForTest(false);
  }
  void TearDown() override {
    core::SetProductionFlagForTest(true);
    if (auto redis = core::GetRedis()) {
      for (int64_t fb : foodbanks_) {
        (void)redis->Del({foodbanks::foodbankCacheKey(fb), fmt::format("foodbank:pointupdate:{}", fb)});
      }
    }
  }
  foodbanks::FoodBank addFoodbank(int mode, int interval) {
    const int64_t id = fixture::freshID();
    mustExec("INSERT INTO foodbank (id, Name, timezone, resetMode, resetIntervalDays) VALUES (?, 'Run', 'UTC', ?, ?)", id,
             mode, interval);
    foodbanks_.push_back(id);
    auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), id);
    EXPECT_TRUE(fb);
    return fb ? *fb : foodbanks::FoodBank{};
  }
  static int64_t addFamily(int64_t fb, int64_t lastRefresh, std::optional<int64_t> period, double quota = 40) {
    const int64_t id = mustExec(
        "INSERT INTO family (fbID, LastName, refreshDay, PointsAvailable, MonthlyPoints, lastPointRefresh, "
        "lastResetPeriod) VALUES (?, 'Run', 1, 3, ?, ?, ?)",
        fb, quota, lastRefresh, period);
    mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Ada', ?)", id);
    return id;
  }
  // A household of quota 100 whose period began two seconds ago with a reset to 40, and the order
  // of 30 points a second later that a recalculation replays.
  static int64_t resetTwoSecondsAgo(int64_t fb) {
    const int64_t fam = addFamily(fb, 1, std::nullopt, 100);
    mustExec("INSERT INTO pointHistory (familyID, time, pointsSpent, pointsBefore, pointsAfter) VALUES (?, ?, 0, -5, 40)",
             fam, base::NowUnix() - 2);
    return fam;
  }
  static constexpr std::string_view kOrderOf30 =
      "INSERT INTO pointHistory (familyID, time, pointsSpent, pointsBefore, pointsAfter, memberID) "
      "VALUES (?, ?, 30, 40, 10, 7)";
  static int64_t resets(int64_t fam) {
    return count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ? AND memberID IS NULL", fam);
  }

  static testing::AssertionResult runFor(foodbanks::FoodBank& fb) {
    auto st = families::ResetMonthlyPointsForAllFamilies(fb);
    if (st) return testing::AssertionSuccess();
    return testing::AssertionFailure() << st.error().message;
  }

  std::vector<int64_t> foodbanks_;
};

TEST_F(ResetRuns, MonthlyRunResetsTheDueHouseholdsOnceAndFreesItsLock) {
  auto fb = addFoodbank(0, 30);
  const auto now = families::nowSeconds();
  const int64_t key = families::periodKeyFor(
      families::midnightIn(families::localDate(now, nullptr).year() / families::localDate(now, nullptr).month() /
                               std::chrono::day{1},
                           nullptr),
      nullptr);
  const int64_t fresh = addFamily(fb.ID, 0, std::nullopt);
  const int64_t current = addFamily(fb.ID, 1, key);
  ASSERT_TRUE(runFor(fb));
  EXPECT_EQ(resets(fresh), 1);
  EXPECT_EQ(resets(current), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM family WHERE id = ? AND lastResetPeriod = ?", fresh, key), 1);
  auto redis = core::GetRedis();
  auto held = core::RedisCheckIfKeyExists(fmt::format("foodbank:pointupdate:{}", fb.ID));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);  // released at the end
  // A second run in the same period grants nothing more.
  ASSERT_TRUE(runFor(fb));
  EXPECT_EQ(resets(fresh), 1);

  // Another instance holds the food bank's lock: the run skips it and succeeds.
  const int64_t waiting = addFamily(fb.ID, 0, std::nullopt);
  auto lock = core::GetRedisLockWithValue(fmt::format("foodbank:pointupdate:{}", fb.ID), std::chrono::seconds{60},
                                          "another-instance");
  ASSERT_TRUE(lock.value);
  ASSERT_TRUE(runFor(fb));
  EXPECT_EQ(resets(waiting), 0);
  (void)core::ReleaseRedisLockWithValue(fmt::format("foodbank:pointupdate:{}", fb.ID), logging::Context::Background(),
                                        redis, "another-instance");
}

TEST_F(ResetRuns, IntervalRunAndSeeding) {
  auto fb = addFoodbank(1, 30);
  const int64_t due = addFamily(fb.ID, 1, std::nullopt);
  const int64_t ahead = addFamily(fb.ID, 1, std::nullopt);
  mustExec("UPDATE family SET nextResetDate = ? WHERE id = ?", base::NowUnix() + 86400, ahead);
  ASSERT_TRUE(runFor(fb));
  EXPECT_EQ(resets(due), 1);
  EXPECT_EQ(resets(ahead), 0);
  EXPECT_NEAR(static_cast<double>(count("SELECT nextResetDate FROM family WHERE id = ?", due)),
              static_cast<double>(base::NowUnix() + 30 * 86400), 5);

  // Seeding from the last checkout, in batches of 50: 40 days ago with 30 days gives a date in the past.
  auto seeded = addFoodbank(1, 30);
  const int64_t t = base::NowUnix() - 40 * 86400;
  std::vector<int64_t> withCheckout;
  for (int i = 0; i < 55; ++i) {
    const int64_t fam = addFamily(seeded.ID, 1, std::nullopt);
    withCheckout.push_back(fam);
    mustExec("INSERT INTO pointHistory (familyID, time, memberID) VALUES (?, ?, 1)", fam, t);
  }
  const int64_t never = addFamily(seeded.ID, 1, std::nullopt);
  families::initializeIntervalNextResetDates(seeded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM family WHERE fbID = ? AND nextResetDate = ?", seeded.ID, t + 30 * 86400), 55);
  EXPECT_EQ(count("SELECT COUNT(*) FROM family WHERE id = ? AND nextResetDate IS NULL", never), 1);
}

TEST_F(ResetRuns, RecalculationReplaysThePeriodFromTheQuota) {
  auto fb = addFoodbank(0, 30);
  const int64_t fam = resetTwoSecondsAgo(fb.ID);
  mustExec(kOrderOf30, fam, base::NowUnix() - 1);
  auto f = families::getFamilyByID_DB(fam);
  ASSERT_TRUE(f);
  auto balance = families::RecalculateFamilyPointsForMonth(*f, families::currentMonthIn(nullptr), &fb, nullptr, nullptr);
  ASSERT_TRUE(balance) << balance.error().message;
  EXPECT_EQ(*balance, 70);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ? AND memberID IS NULL AND pointsBefore = 100 "
                  "AND pointsAfter = 100",
                  fam),
            1);  // the reset row stays one
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ? AND memberID = 7 AND pointsBefore = 100 "
                  "AND pointsAfter = 70",
                  fam),
            1);
  EXPECT_EQ(count("SELECT PointsAvailable FROM family WHERE id = ?", fam), 70);
}

// A checkout holding the household when the recalculation starts: the recalculation waits for it
// and replays its order, so the spend is neither lost nor counted twice.
TEST_F(ResetRuns, RecalculationWaitsForACheckoutHoldingTheHousehold) {
  // The recalculation's statements wait as long as the test holds the household, however long a
  // loaded machine takes to get to the commit (the pools' usual limit is 5 s).
  ::setenv("FB_TEST_DB_WAIT_LIMIT_SECONDS", "600", 1);
  database::internal::resetPoolsForTest();
  struct Restore {
    ~Restore() {
      ::unsetenv("FB_TEST_DB_WAIT_LIMIT_SECONDS");
      database::internal::resetPoolsForTest();
    }
  } restore;
  auto fb = addFoodbank(0, 30);
  const int64_t fam = resetTwoSecondsAgo(fb.ID);
  auto checkout = database::GetTx();
  ASSERT_TRUE(checkout) << checkout.error().message;
  int64_t locked = 0;
  ASSERT_TRUE(checkout->QueryRow("SELECT id FROM family WHERE id = ? FOR UPDATE", fam).Scan(locked));
  ASSERT_TRUE(checkout->Exec(kOrderOf30, fam, base::NowUnix() - 1));
  auto f = families::getFamilyByID_DB(fam);
  ASSERT_TRUE(f);
  auto recalc = std::async(std::launch::async, [&] {
    return families::RecalculateFamilyPointsForMonth(*f, families::currentMonthIn(nullptr), &fb, nullptr, nullptr);
  });
  // It waits in its locking read of the household's row (as the database sees it: the statement
  // running, not merely shown while it is being prepared) rather than going ahead.
  const std::string lockWaits =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND DB = DATABASE() AND "
      "COMMAND IN ('Query', 'Execute') AND INFO LIKE 'SELECT id FROM family WHERE id = % FOR UPDATE'";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       count(lockWaits) == 0 && recalc.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
       std::chrono::steady_clock::now() < until;) {
  }
  EXPECT_EQ(recalc.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(count(lockWaits), 1);
  ASSERT_TRUE(checkout->Commit());
  auto balance = recalc.get();
  ASSERT_TRUE(balance) << balance.error().message;
  EXPECT_EQ(*balance, 70);
  EXPECT_EQ(count("SELECT PointsAvailable FROM family WHERE id = ?", fam), 70);
}

TEST_F(ResetRuns, TheScheduledPassSkipsWhileAnotherInstanceHoldsTheGlobalLock) {
  auto fb = addFoodbank(0, 30);
  mustExec("UPDATE foodbank SET active = 1 WHERE id = ?", fb.ID);
  const int64_t due = addFamily(fb.ID, 0, std::nullopt);
  const std::string key = "foodbank:global:reset-points-lock";
  // Held here for the whole pass, under this test's own holder. The lock is set over whatever holds
  // it: a server of another suite may hold it for a moment of its own pass and free it before the
  // pass below, or may have been stopped while holding it.
  const std::string holder = "another-pod-" + std::to_string(::getpid());
  auto held = core::GetRedis()->Set(key, holder, {.ttl = std::chrono::seconds{60}});
  ASSERT_TRUE(held && *held);
  families::resetFoodbankPointsIfNewMonth();
  EXPECT_EQ(resets(due), 0);
  (void)core::ReleaseRedisLockWithValue(key, logging::Context::Background(), core::GetRedis(), holder);
}

TEST(MonthlyTemplate, QuotaForTheHousehold) {
  const families::MonthlyPointSetting s{.Base = 50, .Adult = 10, .Child = 4, .Infant = 2, .AdultsInBase = 2};
  struct Case {
    int64_t adults, children, infants;
    double want;
  } cases[] = {{1, 1, 1, 56}, {2, 0, 0, 50}, {4, 2, 1, 80}, {0, 0, 0, 50}};
  for (const auto& c : cases) {
    families::Family f;
    f.Adults = c.adults;
    f.Children = c.children;
    f.Infants = c.infants;
    EXPECT_EQ(s.CalculatePointsForFamily(f), c.want) << c.adults << " adults";
  }
}

}  // namespace
