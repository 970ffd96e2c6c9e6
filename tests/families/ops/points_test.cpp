// Point periods, resets and the checkout transaction against the real MariaDB and Redis: the due
// decisions on a set clock in pinned zones, the period claim, checkouts racing each other and a
// reset, lock conflicts retried or handed to the caller, and the partner-hold confirmation path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "carts/cart.h"
#include "core/redis.h"
#include "database/database.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::count;
using testsupport::mustExec;
using namespace std::chrono;

// Draws from 4,000,000,000 to 4,999,999,999. The Redis key of a food bank is made from its id, and
// a random id is unlikely to meet an entry that another run left there. The generator is seeded
// once per process.
int64_t freshID() {
  static std::mt19937_64 rng{std::random_device{}()};
  return 4'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
}

// Sets the process clock to a wall time given as UTC seconds.
void setClock(sys_seconds t) { base::SetOffsetForTest(t - system_clock::now()); }

// Turns a wall time in a named zone into UTC seconds. Where the clocks go back and a time occurs
// twice, the earlier instant is taken; where they skip it, the result is the moment of the change.
// The time_since_epoch() calls carry values between the date library's types and std::chrono's.
sys_seconds at(std::string_view zone, int y, int m, int d, int hh, int mm) {
  const auto* z = date::locate_zone(zone);
  const date::local_seconds l{date::local_days{date::year{y} / m / d}.time_since_epoch() + hours{hh} + minutes{mm}};
  return sys_seconds{z->to_sys(l, date::choose::earliest).time_since_epoch()};
}

// Fixture for tests that need both the database and Redis. Its helpers write rows straight into
// the tables and build matching carts in memory, so each test decides what is stored and what the
// checkout is handed.
class Points : public testing::Test {
 protected:
  // A skip here leaves the test body out, but TearDown still runs, which is why TearDown checks
  // for Redis again.
  void SetUp() override {
    auto schema = testsupport::FreshSchema("families");
    if (!schema) GTEST_SKIP() << schema.error().message;
    if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  }
  // The clock offset and the reservation guard belong to the process, not to the fixture: left
  // set, they would carry over into the next test. The cached food banks are removed one by one by
  // id.
  void TearDown() override {
    base::SetOffsetForTest(nanoseconds{0});
    carts::SetCheckoutReservationGuardForTest(nullptr);
    if (auto redis = core::GetRedis()) {
      for (int64_t fb : foodbanks_) (void)redis->Del({foodbanks::foodbankCacheKey(fb)});
    }
  }
  // Mode 0 resets monthly on the household's refresh day, mode 1 every intervalDays days. The id
  // is noted so that TearDown can drop the food bank's cache entry.
  int64_t addFoodbank(std::string_view zone, int mode = 0, int intervalDays = 30) {
    const int64_t id = freshID();
    mustExec("INSERT INTO foodbank (id, Name, timezone, resetMode, resetIntervalDays) VALUES (?, 'Pantry', ?, ?, ?)", id,
             zone, mode, intervalDays);
    foodbanks_.push_back(id);
    return id;
  }
  // A lastRefresh of 0 means never reset, and an empty period stores NULL. The household gets
  // exactly one member, because a cart needs a member id and memberOf looks it up.
  static int64_t addFamily(int64_t fb, int64_t refreshDay, double points, double quota, int64_t lastRefresh,
                           std::optional<int64_t> period) {
    const int64_t id = mustExec(
        "INSERT INTO family (fbID, LastName, refreshDay, PointsAvailable, MonthlyPoints, lastPointRefresh, "
        "lastResetPeriod, Adults) VALUES (?, 'Nguyen', ?, ?, ?, ?, ?, 1)",
        fb, refreshDay, points, quota, lastRefresh, period);
    mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Ada', ?)", id);
    return id;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed read
  // the caller goes on with an empty household, and the test is already marked as failed.
  static families::Family load(int64_t id) {
    auto f = families::getFamilyByID_DB(id);
    EXPECT_TRUE(f) << (f ? "" : f.error().message);
    return f ? *f : families::Family{};
  }
  // Reads the column itself, so balance checks do not depend on the Family object that a checkout
  // or reset may have changed in memory.
  static double balance(int64_t id) {
    double b = 0;
    auto st = testsupport::mainDB()->QueryRow("SELECT PointsAvailable FROM family WHERE id = ?", id).Scan(b);
    EXPECT_TRUE(st);
    return b;
  }
  static int64_t addItem(int64_t fb, double points, bool tracked, int64_t stock) {
    return mustExec("INSERT INTO items (fbID, name, pointValue, autoTrackInventory, currentInventory) VALUES (?, 'Rice', ?, ?, ?)",
                    fb, points, tracked ? 1 : 0, stock);
  }
  // The line carries its own points and tracking flag and does not read them from the items row.
  // Pass the values given to addItem, or the cart and the database describe different items.
  static carts::ItemInCart line(int64_t item, double points, bool tracked, int64_t qty) {
    carts::ItemInCart l;
    l.ItemID = item;
    l.Item = inventory::Item{.ID = item, .PointValue = points, .TrackInventory = tracked};
    l.Qty = qty;
    return l;
  }
  // Created follows the process clock, so a test that sets the clock has to do so before building
  // the cart. The volunteer id 77 is looked for again in TheOrderRowRecordsTheCart.
  static carts::Cart cartOf(int64_t member, std::vector<carts::ItemInCart> lines) {
    carts::Cart c;
    c.MemberID = member;
    c.Items = std::move(lines);
    c.Created = base::Now();
    c.VolunteerID = 77;
    return c;
  }
  static int64_t memberOf(int64_t family) { return count("SELECT MIN(id) FROM members WHERE FamilyID = ?", family); }

  std::vector<int64_t> foodbanks_;
};

// The monthly due decision across the calendar: each case sets the clock in the food bank's zone.
TEST_F(Points, MonthlyDecisionsFollowTheFoodbanksCalendar) {
  // Period keys are the start date written as yyyymmdd: 28 February 2026 is 20260228. The stored
  // key is what the household last reset for; key and start are what the decision has to name.
  struct Case {
    const char* name;
    const char* zone;
    sys_seconds now;
    int64_t refreshDay;
    int64_t lastRefresh;
    std::optional<int64_t> stored;
    bool due;
    int64_t key;
    sys_seconds start;
  };
  const auto toronto = "America/Toronto";
  // A missed reset is made up for less than 8 days: for a period from 1 June, 8 June 23:00 is
  // still due and 9 June 00:00 is not, though the key is the new period's either way. A household
  // that was never reset has no such limit and is due on 20 June. Havana's start is given in UTC
  // seconds because its midnight does not exist that day.
  const Case cases[] = {
      {"refresh day 31 in February starts on the 28th", toronto, at(toronto, 2026, 2, 28, 10, 0), 31, 1, 20260131, true,
       20260228, at(toronto, 2026, 2, 28, 0, 0)},
      {"refresh day 31 in April before the 30th looks back to 31 March", toronto, at(toronto, 2026, 4, 29, 10, 0), 31, 1,
       20260331, false, 20260331, at(toronto, 2026, 3, 31, 0, 0)},
      {"January before the refresh day belongs to December's period", toronto, at(toronto, 2026, 1, 10, 9, 0), 15, 1,
       20251215, false, 20251215, at(toronto, 2025, 12, 15, 0, 0)},
      {"a refresh day of 0 behaves as 1", toronto, at(toronto, 2026, 5, 1, 0, 30), 0, 1, 20260401, true, 20260501,
       at(toronto, 2026, 5, 1, 0, 0)},
      {"the period begins at midnight in the zone, not in UTC", toronto, at(toronto, 2026, 5, 15, 0, 5), 15, 1, 20260415,
       true, 20260515, at(toronto, 2026, 5, 15, 0, 0)},
      {"the day before in the zone is still last period", toronto, at(toronto, 2026, 5, 14, 23, 55), 15, 1, 20260415,
       false, 20260415, at(toronto, 2026, 4, 15, 0, 0)},
      {"where the clocks skip midnight the period starts at the change", "America/Havana",
       at("America/Havana", 2026, 3, 8, 12, 0), 8, 1, 20260208, true, 20260308, sys_seconds{} + seconds{1772946000}},
      {"7 days 23 hours late is healed", toronto, at(toronto, 2026, 6, 8, 23, 0), 1, 1, 20260501, true, 20260601,
       at(toronto, 2026, 6, 1, 0, 0)},
      {"8 days late is left for manual review", toronto, at(toronto, 2026, 6, 9, 0, 0), 1, 1, 20260501, false, 20260601,
       at(toronto, 2026, 6, 1, 0, 0)},
      {"a household never reset is due at once", toronto, at(toronto, 2026, 6, 20, 12, 0), 1, 0, std::nullopt, true,
       20260601, at(toronto, 2026, 6, 1, 0, 0)},
      {"a keyless household adopts the period without a reset", toronto, at(toronto, 2026, 6, 20, 12, 0), 1, 1700000000,
       std::nullopt, false, 20260601, at(toronto, 2026, 6, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t fb = addFoodbank(c.zone);
    const int64_t fam = addFamily(fb, c.refreshDay, 5, 50, c.lastRefresh, c.stored);
    // ShouldRefreshPoints takes no time argument, so the process clock has to be set before it is
    // called; currentPeriodStart gets the same moment passed in.
    setClock(c.now);
    auto f = load(fam);
    const auto* zone = date::locate_zone(c.zone);
    EXPECT_EQ(families::currentPeriodStart(f, c.now, zone), c.start);
    auto d = families::ShouldRefreshPoints(f);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->due, c.due);
    EXPECT_EQ(d->key, c.key);
    // A household with an earlier reset but no stored key: the decision itself writes the key to
    // the database, hence the fresh load. Without that the household would stay keyless; with a
    // grant it would get points for a period that may already have been reset.
    if (!c.stored && c.lastRefresh != 0) {
      EXPECT_EQ(load(fam).LastResetPeriod, c.key);  // adopted, nothing granted
      EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam), 0);
    }
  }
}

TEST_F(Points, IntervalDecisionsAndTheDueClaim) {
  const int64_t fb = addFoodbank("UTC", 1, 14);
  // The clock is not set here; an hour's distance for the date ahead keeps that case from turning
  // due while the test runs.
  const int64_t now = base::NowUnix();
  struct Case {
    const char* name;
    std::optional<int64_t> next;
    bool due;
  };
  const Case cases[] = {{"no next date", std::nullopt, true}, {"next date passed", now - 10, true},
                        {"next date ahead", now + 3600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t fam = addFamily(fb, 1, 3, 40, 1, std::nullopt);
    mustExec("UPDATE family SET nextResetDate = ? WHERE id = ?", c.next, fam);
    auto f = load(fam);
    EXPECT_EQ(families::ShouldRefreshPointsInterval(f), c.due);
  }
  // Two interval resets that both found the household due: the first moves the date, the second skips.
  const int64_t fam = addFamily(fb, 1, 3, 40, 1, std::nullopt);
  // Both copies are read before either reset, so both hold the old state. Only a check against the
  // stored row can turn the second one away.
  auto a = load(fam), b = load(fam);
  const int64_t next = families::CalculateNextResetDate(14);
  // The false marks an ordinary reset, which has to win the move of the stored date; true marks a
  // manual one, which goes through even if the date does not move.
  ASSERT_TRUE(families::RefreshIntervalPoints(a, 40, {next, false}));
  auto second = families::RefreshIntervalPoints(b, 40, {next, false});
  // Both resets ask for the same date, so the second finds it already stored. The refusal has an
  // error of its own, which lets a caller tell "someone else did it" from a real failure.
  ASSERT_FALSE(second);
  EXPECT_TRUE(families::isPeriodAlreadyClaimed(second.error()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam), 1);
  EXPECT_EQ(load(fam).NextResetDate, next);
  // The manual reset moves it whatever is stored.
  ASSERT_TRUE(families::RefreshIntervalPoints(b, 40, {next + 5, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam), 2);
  // A second manual reset in the same second computes the date already stored: it changes no date
  // and still resets.
  mustExec("UPDATE family SET PointsAvailable = 3 WHERE id = ?", fam);
  ASSERT_TRUE(families::RefreshIntervalPoints(b, 40, {next + 5, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam), 3);
  // The balance was put back to 3 just before, so 40 can only come from the third reset.
  EXPECT_EQ(balance(fam), 40);
  EXPECT_EQ(load(fam).NextResetDate, next + 5);
}

TEST_F(Points, AResetReplacesTheBalanceOncePerPeriod) {
  const int64_t fb = addFoodbank("America/Toronto");
  // Starts below zero to show that a reset replaces the balance: the result is 80, not -12 + 80 =
  // 68.
  const int64_t fam = addFamily(fb, 1, -12, 80, 1, 20260401);
  // Racing resets of one period: exactly one commits.
  std::atomic<int> claimed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread loads its own copy. One that loads after the winner has committed already sees
      // the new period and must be refused as well, so the counts below do not depend on timing.
      auto f = load(fam);
      auto st = families::RefreshMonthlyPoints(f, 80, 20260501);
      if (st) {
        ++claimed;
      } else if (families::isPeriodAlreadyClaimed(st.error())) {
        // Other errors are counted nowhere, so a lock error would show as a sum below 4.
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam), 1);
  double before = 0, after = 0;
  ASSERT_TRUE(testsupport::mainDB()
                  ->QueryRow("SELECT pointsBefore, pointsAfter FROM pointHistory WHERE familyID = ?", fam)
                  .Scan(before, after));
  // The history row holds the balance the reset replaced, and it exists once because the refused
  // resets write nothing.
  EXPECT_EQ(before, -12);
  EXPECT_EQ(after, 80);
  EXPECT_EQ(balance(fam), 80);
  EXPECT_EQ(load(fam).LastResetPeriod, 20260501);
}

TEST_F(Points, ConcurrentCheckoutsOfOneHouseholdLoseNoSpend) {
  const int64_t fb = addFoodbank("UTC");
  const int64_t fam = addFamily(fb, 1, 100, 100, 1, 20260101);
  // Costs 2.5 with 10 in stock. Every checkout takes 2, so it spends 5 points and two units.
  const int64_t item = addItem(fb, 2.5, true, 10);
  const int64_t member = memberOf(fam);
  constexpr int kThreads = 4;  // within the five seconds one checkout may move on to
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // The threads may all load a balance of 100. The result is right only if ProcessCart works
      // from the stored balance and not from this copy.
      auto f = load(fam);
      auto cart = cartOf(member, {line(item, 2.5, true, 2)});
      if (families::ProcessCart(f, cart, nullptr, nullptr)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  // 100 - 4 x 5 = 80. A checkout that wrote back a balance worked out from its loaded copy would
  // leave more.
  EXPECT_EQ(balance(fam), 100 - kThreads * 5.0);
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", item), 10 - 2 * kThreads);  // may go below 0
  // The rows chain: each checkout's balance before is the previous one's balance after.
  auto rows = testsupport::mainDB()->Query(
      "SELECT pointsBefore, pointsAfter, time FROM pointHistory WHERE familyID = ? ORDER BY id", fam);
  ASSERT_TRUE(rows);
  // The chain runs 100, 95, 90, 85, 80. These values are exact in a double, so plain equality is
  // enough.
  double expected = 100;
  std::set<int64_t> times;
  while (rows->Next()) {
    double before = 0, after = 0;
    int64_t t = 0;
    ASSERT_TRUE(rows->Scan(before, after, t));
    EXPECT_EQ(before, expected);
    EXPECT_EQ(after, before - 5);
    expected = after;
    times.insert(t);
  }
  // A household can have only one row per second, so checkouts that meet in one second have to end
  // up with different times.
  EXPECT_EQ(times.size(), static_cast<size_t>(kThreads));  // collisions moved to the next second

  // A household with rows at each of the five seconds a checkout tries: the duplicate key fails it.
  const int64_t full = addFamily(fb, 1, 10, 10, 1, 20260101);
  // Cut to whole seconds, the unit of the time column, so the loop below fills exactly pinned to
  // pinned + 4.
  const sys_seconds pinned = floor<seconds>(base::Now()) + hours{1};
  setClock(pinned);
  for (int i = 0; i < 5; ++i) {
    mustExec("INSERT INTO pointHistory (familyID, time) VALUES (?, ?)", full, pinned.time_since_epoch().count() + i);
  }
  auto f = load(full);
  auto cart = cartOf(memberOf(full), {line(item, 2.5, true, 1)});
  auto refused = families::ProcessCart(f, cart, nullptr, nullptr);
  ASSERT_FALSE(refused);
  // 1062 is the server's duplicate-key error. It reaches the caller unchanged once the seconds to
  // try have run out.
  EXPECT_EQ(refused.error().code, 1062);
  // The spend is undone together with the order row. The log count below stays at one row per
  // successful checkout, so the refused one left no stock change either.
  EXPECT_EQ(balance(full), 10);
  // Each log row's new total is its own.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT new_total) FROM inventory_transactions WHERE item_id = ?", item), kThreads);
}

TEST_F(Points, ACheckoutAndAResetFallWhollyBeforeOrAfterEachOther) {
  const int64_t fb = addFoodbank("UTC");
  // The scheduler decides who comes first, so several rounds give both orders a chance; each round
  // has a household of its own.
  for (int round = 0; round < 5; ++round) {
    const int64_t fam = addFamily(fb, 1, 30, 60, 1, 20200101);
    const int64_t item = addItem(fb, 10, false, 0);
    const int64_t member = memberOf(fam);
    std::thread checkout([&] {
      auto f = load(fam);
      auto cart = cartOf(member, {line(item, 10, false, 1)});
      EXPECT_TRUE(families::ProcessCart(f, cart, nullptr, nullptr));
    });
    std::thread reset([&] {
      auto f = load(fam);
      // The key lies far after the stored 20200101, so the claim succeeds in either order.
      EXPECT_TRUE(families::RefreshMonthlyPoints(f, 60, 20990101 + round));
    });
    // Both threads have to be finished before the rows are read, or the check could see a state
    // between the two.
    checkout.join();
    reset.join();
    // The reset's row is the one without a member; the checkout's row names the member who
    // ordered. A lost spend would show as 30 before the reset and a balance of 60, a lost reset as
    // a balance of 20.
    double resetBefore = 0;
    ASSERT_TRUE(testsupport::mainDB()
                    ->QueryRow("SELECT pointsBefore FROM pointHistory WHERE familyID = ? AND memberID IS NULL", fam)
                    .Scan(resetBefore));
    const double b = balance(fam);
    // Checkout first: the reset saw 20 and left 60. Reset first: the checkout spent from 60.
    EXPECT_TRUE((resetBefore == 20 && b == 60) || (resetBefore == 30 && b == 50))
        << "reset before " << resetBefore << ", balance " << b;
  }
}

TEST_F(Points, OppositeLineOrdersDeadlockAndAreRetried) {
  const int64_t fb = addFoodbank("UTC");
  // Both items are tracked, so each checkout updates both rows. One thread takes a before b and
  // the other b before a, which lets each hold the row that the other waits for.
  const int64_t a = addItem(fb, 1, true, 1000), b = addItem(fb, 1, true, 1000);
  constexpr int kRounds = 15;
  // A household of its own per checkout: the conflicts are on the items.
  std::vector<int64_t> famsA, famsB;
  for (int i = 0; i < kRounds; ++i) {
    // Balance 0 and an item price of 1 take each household below zero, which a checkout allows.
    famsA.push_back(addFamily(fb, 1, 0, 0, 1, 20200101));
    famsB.push_back(addFamily(fb, 1, 0, 0, 1, 20200101));
  }
  std::atomic<int> ok{0}, lost{0};
  // Runs one checkout per household of its list, with the two items in the given order. It checks
  // errors with EXPECT, so one lost checkout does not end the thread.
  auto shopper = [&](const std::vector<int64_t>& fams, int64_t first, int64_t second) {
    for (int i = 0; i < kRounds; ++i) {
      const int64_t fam = fams[i];
      auto f = load(fam);
      auto cart = cartOf(memberOf(fam), {line(first, 1, true, 1), line(second, 1, true, 1)});
      auto r = families::ProcessCart(f, cart, nullptr, nullptr);
      if (r) {
        ++ok;
      } else {
        // Four deadlocks in a row can still happen on a loaded machine; then the checkout fails
        // whole, with the lock error, and stores nothing.
        EXPECT_TRUE(database::isRetriableLockErr(r.error())) << r.error().message;
        ++lost;
      }
    }
  };
  // std::thread copies its arguments; std::cref passes the household lists by reference, and both
  // lists outlive the joins.
  std::thread t1(shopper, std::cref(famsA), a, b), t2(shopper, std::cref(famsB), b, a);
  t1.join();
  t2.join();
  // The checks below are tied to the number of successful checkouts, not to 30, because a few may
  // be lost. They hold only if a lost checkout left nothing and a retried one was stored once.
  const int done = ok.load();
  EXPECT_LE(lost.load(), 2) << "the deadlocks should mostly be retried away";
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory ph JOIN family f ON f.id = ph.familyID WHERE f.fbID = ?", fb),
            done);
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", a), 1000 - done);
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", b), 1000 - done);
  for (int64_t item : {a, b}) {
    // Different totals, as many as there were checkouts, with the lowest at 1000 - done: with 30
    // successes the lowest is 970. A total read before the row was locked would show up twice.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT new_total) FROM inventory_transactions WHERE item_id = ?", item), done);
    EXPECT_EQ(count("SELECT MIN(new_total) FROM inventory_transactions WHERE item_id = ?", item), 1000 - done);
  }
}

TEST_F(Points, ACallersTransactionGetsTheDeadlockAtOnce) {
  const int64_t fb = addFoodbank("UTC");
  const int64_t a = addItem(fb, 1, true, 50), b = addItem(fb, 1, true, 50);
  const int64_t fam = addFamily(fb, 1, 10, 10, 1, 20200101);
  // This transaction belongs to the test and holds work of its own, so ProcessCart may not start
  // it again on a conflict.
  auto caller = database::GetTx();
  ASSERT_TRUE(caller);
  // Changes no value but locks row a until the transaction ends.
  ASSERT_TRUE(caller->Exec("UPDATE items SET currentInventory = currentInventory WHERE id = ?", a));
  std::atomic<bool> holdsB{false};
  // The other side of the deadlock: it locks b, then asks for a, which the caller holds. The
  // circle closes when the checkout below asks for b.
  std::thread other([&] {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    // A heavier transaction, so that the database picks the caller's as the victim.
    for (int i = 0; i < 40; ++i) (void)tx->Exec("INSERT INTO specialItemHistory (idSpecialItem, familyID, unixTime) VALUES (0, 0, ?)", i);
    ASSERT_TRUE(tx->Exec("UPDATE items SET currentInventory = currentInventory WHERE id = ?", b));
    // Raised only after b is locked; raised earlier, the checkout could get b first and meet no
    // conflict.
    holdsB = true;
    (void)tx->Exec("UPDATE items SET currentInventory = currentInventory WHERE id = ?", a);  // waits for the caller
    (void)tx->Rollback();
  });
  while (!holdsB) std::this_thread::sleep_for(milliseconds(5));
  // Gives the other thread time to reach its wait for a, so that the checkout's request for b is
  // the one that completes the circle.
  std::this_thread::sleep_for(milliseconds(100));
  auto f = load(fam);
  auto cart = cartOf(memberOf(fam), {line(b, 1, true, 1)});
  // With a transaction passed in, ProcessCart neither retries nor commits. A deadlock rolls back
  // the victim's whole transaction, including the caller's earlier statements, and ProcessCart
  // could not repeat those.
  auto r = families::ProcessCart(f, cart, nullptr, &*caller);
  ASSERT_FALSE(r);
  // 1213 is the server's deadlock error, handed on as it came so that the caller can start its own
  // work again.
  EXPECT_EQ(r.error().code, 1213) << r.error().message;
  (void)caller->Rollback();
  // Comes after the caller's rollback, so no lock of the caller can keep the other thread waiting.
  other.join();
}

// A checkout in a food bank on interval resets moves the household's next reset date, in its own
// transaction and in a caller's; one on monthly resets leaves it unset.
TEST_F(Points, ACheckoutMovesTheNextResetOfAnIntervalFoodbank) {
  setClock(at("UTC", 2026, 3, 10, 12, 0));
  struct Case {
    const char* name;
    int mode;
    bool callersTx;
    bool moved;
  };
  for (const Case& c : std::vector<Case>{{"interval, own transaction", 1, false, true},
                                         {"interval, caller's transaction", 1, true, true},
                                         {"monthly", 0, false, false}}) {
    SCOPED_TRACE(c.name);
    // The interval of 14 days is stored in the monthly case too, so only the mode decides whether
    // the date moves.
    const int64_t fb = addFoodbank("UTC", c.mode, 14);
    const int64_t item = addItem(fb, 2, false, 0);
    const int64_t fam = addFamily(fb, 1, 10, 10, 1, 20200101);
    auto f = load(fam);
    auto cart = cartOf(memberOf(fam), {line(item, 2, false, 1)});
    if (c.callersTx) {
      auto tx = database::GetTx();
      ASSERT_TRUE(tx);
      // ProcessCart leaves the commit to whoever opened the transaction; the reads below use
      // another connection path and see the new date only after that commit.
      ASSERT_TRUE(families::ProcessCart(f, cart, nullptr, &*tx));
      ASSERT_TRUE(tx->Commit());
    } else {
      ASSERT_TRUE(families::ProcessCart(f, cart, nullptr, nullptr));
    }
    // Counts households whose date is still NULL: 0 when it was moved, 1 when it was left alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM family WHERE id = ? AND nextResetDate IS NULL", fam), c.moved ? 0 : 1);
    if (c.moved) {
      EXPECT_EQ(count("SELECT nextResetDate FROM family WHERE id = ?", fam), families::CalculateNextResetDate(14));
      // The household object passed in gets the new date too, so the caller can go on using it
      // without another read.
      EXPECT_EQ(f.NextResetDate, families::CalculateNextResetDate(14));
    }
  }
}

TEST_F(Points, UnconfirmedHoldDemotionsStoreNothing) {
  const int64_t fb = addFoodbank("UTC");
  const int64_t item = addItem(fb, 4, true, 3);
  const int64_t fam = addFamily(fb, 1, 20, 20, 1, 20200101);
  // Replaces the reservation check with one that reports a shortfall on the first item it is asked
  // about, whatever is stored. It stays in force for both checkouts below and is removed in
  // TearDown.
  carts::SetCheckoutReservationGuardForTest(
      [](database::Tx&, int64_t, const std::vector<int64_t>& ids, bool) -> base::Result<std::vector<partners::OutflowDemotionWarning>> {
        partners::OutflowDemotionWarning w;
        w.ItemID = ids.front();
        // Matches the cart: 5 wanted with 3 in stock leaves 2 short.
        w.ShortfallQty = 2;
        w.AffectedHolds = {partners::DemotedHold{.ReservationID = 9, .RequestID = 4, .DemotedBy = 2}};
        return std::vector<partners::OutflowDemotionWarning>{w};
      });
  auto f = load(fam);
  auto cart = cartOf(memberOf(fam), {line(item, 4, true, 5)});
  auto r = families::ProcessCart(f, cart, nullptr, nullptr);
  ASSERT_FALSE(r);
  // The checkout stops with a kind of its own, so a caller can ask for confirmation instead of
  // reporting a plain failure.
  EXPECT_EQ(r.error().kind, partners::kOutflowConfirmationRequired);
  EXPECT_EQ(r.error().message,
            "internal outflow would demote 1 active hold(s) totalling 2 unit(s); resubmit with confirm=true to proceed");
  ASSERT_EQ(cart.PendingDemotionWarnings.size(), 1u);  // kept on the cart although the checkout failed
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam), 0);
  // The order, its lines, the stock and the balance are each checked, because a stop halfway
  // through could leave any one of them behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_history WHERE itemID = ?", item), 0);
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", item), 3);
  EXPECT_EQ(balance(fam), 20);

  // Confirmed: the order is stored and stock may go below zero.
  cart.ConfirmPartnerDemotion = true;
  // Same cart, same guard, same warnings: only the confirmation flag differs from the refused
  // attempt.
  auto ok = families::ProcessCart(f, cart, nullptr, nullptr);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->pointsBefore, 20);
  // 5 units at 4 points take 20 down to 0, and the 3 in stock go down to -2.
  EXPECT_EQ(ok->pointsAfter, 0);
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", item), -2);
  EXPECT_TRUE(cart.PendingDemotionWarnings.empty());  // handed to the partner notice after the commit
}

// The order row's balances are the household's, before and after the spend, to the last bit of a
// fraction; a household that does not exist fails the checkout and nothing is stored.
TEST_F(Points, TheOrderRowCarriesTheBalanceBeforeAndAfter) {
  const int64_t fb = addFoodbank("UTC");
  const struct {
    const char* what;
    double balance, pointValue;
    int64_t qty;
  } cases[] = {
      {"whole points", 100, 2.5, 3},
      {"fractions that do not add up exactly", 0.3, 0.1, 1},
      {"a balance already below zero", -1.25, 0.7, 2},
      {"nothing spent", 12, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t fam = addFamily(fb, 1, c.balance, 80, 1, 20200101);
    const int64_t item = addItem(fb, c.pointValue, true, 10);
    auto f = load(fam);
    auto cart = cartOf(memberOf(fam), {line(item, c.pointValue, true, c.qty)});
    auto r = families::ProcessCart(f, cart, nullptr, nullptr);
    ASSERT_TRUE(r) << r.error().message;
    // Worked out with the same double arithmetic that is expected of the checkout: quantity times
    // price, then one subtraction. The comparisons are exact, so rounding, or taking the price off
    // unit by unit, could differ in the last bit. Example: -1.25 - 2 x 0.7 gives about -2.65.
    const double after = c.balance - static_cast<double>(c.qty) * c.pointValue;
    EXPECT_EQ(r->pointsBefore, c.balance);
    EXPECT_EQ(r->pointsAfter, after);
    EXPECT_EQ(balance(fam), after);
    double before = 0, stored = 0;
    int64_t family = 0;
    // The balances are checked in three places, the result, the household and the order row,
    // because each could be rounded on its own.
    ASSERT_TRUE(testsupport::mainDB()
                    ->QueryRow("SELECT familyID, pointsBefore, pointsAfter FROM pointHistory WHERE id = ?", r->historyID)
                    .Scan(family, before, stored));
    EXPECT_EQ(family, fam);
    EXPECT_EQ(before, c.balance);
    EXPECT_EQ(stored, after);
  }

  const int64_t item = addItem(fb, 1, true, 10);
  // The household is loaded and its member looked up while the row exists, so the checkout starts
  // from a record that looks valid and finds the row gone only in its own transaction.
  families::Family gone = load(addFamily(fb, 1, 5, 5, 1, 20200101));
  const int64_t member = memberOf(gone.ID);
  mustExec("DELETE FROM family WHERE id = ?", gone.ID);
  auto cart = cartOf(member, {line(item, 1, true, 1)});
  auto r = families::ProcessCart(gone, cart, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(database::ErrNoRows.kind)) << r.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", gone.ID), 0);
  // Stock is back at 10 units: the missing household undoes the item's part of the checkout as
  // well.
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", item), 10);
}

TEST_F(Points, TheOrderRowRecordsTheCart) {
  // Interval mode with 10 days, which the date check at the end of the test relies on.
  const int64_t fb = addFoodbank("UTC", 1, 10);
  const int64_t fam = addFamily(fb, 1, 5, 5, 1, std::nullopt);
  const int64_t limited = addItem(fb, 3, false, 0), plain = addItem(fb, 1, false, 0);
  // This item is both monthly-limited and in a group, two separate reasons for a special-item row.
  mustExec("INSERT INTO SpecialItems (itemID, MaxPerMonth) VALUES (?, 2)", limited);
  const int64_t group = mustExec("INSERT INTO itemGroups (fbID) VALUES (?)", fb);
  mustExec("INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (?, ?)", limited, group);
  auto f = load(fam);
  auto cart = cartOf(memberOf(fam), {line(limited, 3, false, 2), line(plain, 1, false, 1)});
  cart.OnlineOrder = true;
  cart.FoodbankInitiatedReorder = true;
  cart.Fulfillment = "Pickup";
  cart.CartGUID = "c-1";
  // The clock runs during the test, so readings before and after the checkout frame the moment it
  // used for the next reset date.
  const int64_t from = base::NowUnix();
  auto r = families::ProcessCart(f, cart, nullptr, nullptr);
  const int64_t to = base::NowUnix();
  ASSERT_TRUE(r) << r.error().message;
  // 5 - (2 x 3 + 1 x 1) = -2: the balance goes below zero and the order is still stored.
  EXPECT_EQ(r->pointsAfter, -2);  // never refused for points
  EXPECT_EQ(count("SELECT orderType FROM pointHistory WHERE id = ?", r->historyID), 11);
  // The cart says "Pickup", and the column stays NULL for it; code that reads orders must take
  // NULL as a possible value here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE id = ? AND fulfillment IS NULL AND cartUUID = 'c-1' "
                  "AND volunteerID = 77",
                  r->historyID),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_history WHERE pointHistoryID = ?", r->historyID), 2);
  // Monthly-limited and grouped: one history row for the line, not two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM specialItemHistory WHERE familyID = ?", fam), 1);
  // Interval mode: the checkout moves the next reset one interval on.
  EXPECT_EQ(load(fam).NextResetDate, f.NextResetDate);
  // Ten days on from the checkout's reading of the clock.
  ASSERT_TRUE(f.NextResetDate);
  // A range and not an exact date, because the checkout may have read the clock in either of two
  // neighbouring seconds.
  EXPECT_GE(*f.NextResetDate, from + 10 * 86400);
  EXPECT_LE(*f.NextResetDate, to + 10 * 86400);
}

// The order's line rows against the cart: in line order and each with its own quantity, across
// more lines than one insert statement carries; an empty cart; a packing list's packed lines.
TEST_F(Points, LineRowsFollowTheChargedLinesInOrder) {
  const int64_t fb = addFoodbank("UTC");
  const int64_t fam = addFamily(fb, 1, 1000, 1000, 1, 20200101);
  const int64_t tracked = addItem(fb, 1, true, 10000), plain = addItem(fb, 0.5, false, 0);
  struct Line {
    int64_t item;
    int64_t qty;
  };
  // Reads an order's lines in insertion order. A placeholder cannot stand for a table name, so the
  // name is formatted into the statement; the callers below pass fixed names, and the order id
  // stays a parameter.
  auto stored = [](int64_t order, std::string_view table) {
    std::vector<Line> out;
    auto rows = testsupport::mainDB()->Query(
        fmt::format("SELECT itemID, qty FROM {} WHERE pointHistoryID = ? ORDER BY id", table), order);
    EXPECT_TRUE(rows);
    // The check on rows keeps a failed query from being dereferenced, since EXPECT does not stop
    // the function.
    while (rows && rows->Next()) {
      Line l{};
      EXPECT_TRUE(rows->Scan(l.item, l.qty));
      out.push_back(l);
    }
    return out;
  };
  // The sizes have to agree before the loop indexes both lists. ASSERT leaves only this lambda, so
  // the test goes on after a mismatch.
  auto expectLines = [](const std::vector<Line>& got, const std::vector<carts::ItemInCart>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].item, want[i].ItemID) << "line " << i;
      EXPECT_EQ(got[i].qty, want[i].Qty) << "line " << i;
    }
  };

  // Many lines, the tracked item on every third; its log rows count down in line order.
  std::vector<carts::ItemInCart> lines;
  int64_t trackedQty = 0;
  double points = 0;
  // 1203 lines give 401 tracked ones, at i = 0, 3, ... 1200. Quantities run from 1 to 7 and
  // repeat, so lines that change places mostly show up as a wrong quantity, even among lines with
  // the same item.
  for (int i = 0; i < 1203; ++i) {
    const bool t = i % 3 == 0;
    lines.push_back(line(t ? tracked : plain, t ? 1 : 0.5, t, i % 7 + 1));
    if (t) trackedQty += i % 7 + 1;
    // Whole and half points add up exactly in a double. The cart comes to 3205 points, which takes
    // the balance from 1000 to -2205.
    points += (t ? 1 : 0.5) * (i % 7 + 1);
  }
  auto f = load(fam);
  auto cart = cartOf(memberOf(fam), lines);
  auto r = families::ProcessCart(f, cart, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  expectLines(stored(r->historyID, "transaction_history"), lines);
  EXPECT_EQ(r->pointsAfter, 1000 - points);
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", tracked), 10000 - trackedQty);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ? AND reference_id = ?", tracked,
                  r->historyID),
            401);
  auto logs = testsupport::mainDB()->Query(
      "SELECT change_amount, new_total FROM inventory_transactions WHERE item_id = ? ORDER BY id", tracked);
  ASSERT_TRUE(logs);
  int64_t total = 10000;
  // Each log row belongs to a tracked line, and those are three apart, so i moves by 3 per row.
  for (size_t i = 0; logs->Next(); i += 3) {
    int64_t change = 0, newTotal = 0;
    ASSERT_TRUE(logs->Scan(change, newTotal));
    total -= lines[i].Qty;
    EXPECT_EQ(change, -lines[i].Qty);
    EXPECT_EQ(newTotal, total);
  }

  // An empty cart: an order row spending nothing, no line rows, the balance rewritten as it was.
  auto empty = cartOf(memberOf(fam), {});
  auto e = families::ProcessCart(f, empty, nullptr, nullptr);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE id = ? AND pointsSpent = 0", e->historyID), 1);
  EXPECT_TRUE(stored(e->historyID, "transaction_history").empty());
  EXPECT_EQ(e->pointsAfter, e->pointsBefore);

  // A packing list in the caller's transaction: the packed lines are charged and stocked out, the
  // cart's lines are what was asked for.
  const std::vector<carts::ItemInCart> packed{line(tracked, 1, true, 2), line(plain, 0.5, false, 4),
                                              line(tracked, 1, true, 1)};
  auto asked = cartOf(memberOf(fam), {line(tracked, 1, true, 3), line(plain, 0.5, false, 5)});
  // Taken before the packing list is charged; the checks after it, and after the failing cart,
  // count from this value.
  const int64_t stockBefore = count("SELECT currentInventory FROM items WHERE id = ?", tracked);
  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  // The third argument replaces the cart's lines for charging and stock, while the cart still
  // supplies the member and the requested lines.
  auto p = families::ProcessCart(f, asked, &packed, &*tx);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(tx->Commit());
  expectLines(stored(p->historyID, "transaction_history"), packed);
  expectLines(stored(p->historyID, "orderRequestedItems"), *asked.Items);
  // Packed lines cost 2 + 4 x 0.5 + 1 = 5 points; the requested ones would cost 3 + 5 x 0.5 = 5.5,
  // so charging the wrong list would show here.
  EXPECT_EQ(p->pointsAfter, p->pointsBefore - 5);
  // The tracked item is packed on two lines, 2 and 1, and both come off the stock.
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", tracked), stockBefore - 3);

  // A tracked line whose item has no row: the checkout fails with no rows and stores nothing.
  const int64_t orders = count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam);
  const int64_t logged = count("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ?", tracked);
  const double left = balance(fam);
  // The first line is valid and the second names an item id with no row, so a stock change or log
  // row already made for the first has to be undone.
  auto ghost = cartOf(memberOf(fam), {line(tracked, 1, true, 1), line(tracked + 1'000'000, 1, true, 1)});
  auto g = families::ProcessCart(f, ghost, nullptr, nullptr);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error() == database::ErrNoRows) << g.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", fam), orders);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ?", tracked), logged);
  EXPECT_EQ(count("SELECT currentInventory FROM items WHERE id = ?", tracked), stockBefore - 3);
  EXPECT_EQ(balance(fam), left);
}

// Which lines leave a special-item row: monthly-limited or grouped items of the household's food
// bank that are not deleted, one row per line whatever the number of memberships.
TEST_F(Points, SpecialItemRowsForLimitedAndGroupedLines) {
  const int64_t fb = addFoodbank("UTC"), other = addFoodbank("UTC");
  const int64_t fam = addFamily(fb, 1, 100, 100, 1, 20200101);
  const int64_t limited = addItem(fb, 1, false, 0), grouped = addItem(fb, 1, false, 0),
                twoGroups = addItem(fb, 1, false, 0), both = addItem(fb, 1, false, 0),
                deleted = addItem(fb, 1, false, 0), elsewhere = addItem(other, 1, false, 0),
                plain = addItem(fb, 1, false, 0);
  mustExec("UPDATE items SET deletedAt = 1 WHERE id = ?", deleted);
  // Items with a monthly limit. The deleted item and the one of the other food bank have limits
  // too, so only their state or owner can keep them out.
  for (int64_t item : {limited, both, deleted, elsewhere}) {
    mustExec("INSERT INTO SpecialItems (itemID, MaxPerMonth) VALUES (?, 2)", item);
  }
  // One group limit of 0 and one of 3: membership alone counts, so an item in the group with limit
  // 0 still leaves its row.
  const int64_t g1 = mustExec("INSERT INTO itemGroups (fbID, groupLimit) VALUES (?, 0)", fb);
  const int64_t g2 = mustExec("INSERT INTO itemGroups (fbID, groupLimit) VALUES (?, 3)", fb);
  const int64_t g3 = mustExec("INSERT INTO itemGroups (fbID) VALUES (?)", other);
  for (auto [item, group] : std::vector<std::pair<int64_t, int64_t>>{
           {grouped, g1}, {twoGroups, g1}, {twoGroups, g2}, {both, g2}, {deleted, g1}, {elsewhere, g3}}) {
    mustExec("INSERT INTO item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (?, ?)", item, group);
  }
  auto f = load(fam);
  // The limited item stands on two lines, with 2 and 4 units: it has to leave two rows adding up
  // to 6, not one merged row. The item in two groups has one line of 3, and a row per membership
  // would show as 6.
  auto cart = cartOf(memberOf(fam), {line(limited, 1, false, 2), line(grouped, 1, false, 1), line(plain, 1, false, 1),
                                     line(twoGroups, 1, false, 3), line(both, 1, false, 1), line(deleted, 1, false, 1),
                                     line(elsewhere, 1, false, 1), line(limited, 1, false, 4)});
  auto r = families::ProcessCart(f, cart, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  const struct {
    int64_t item;
    int64_t rows;
    int64_t qty;
  } cases[] = {{limited, 2, 6}, {grouped, 1, 1}, {twoGroups, 1, 3}, {both, 1, 1},
               {deleted, 0, 0}, {elsewhere, 0, 0}, {plain, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM specialItemHistory WHERE familyID = ? AND idSpecialItem = ?", fam, c.item),
              c.rows)
        << "item " << c.item;
    // SUM over no rows is NULL; COALESCE turns that into the 0 expected of items that leave no
    // rows.
    EXPECT_EQ(count("SELECT COALESCE(SUM(qty), 0) FROM specialItemHistory WHERE familyID = ? AND idSpecialItem = ?",
                    fam, c.item),
              c.qty)
        << "item " << c.item;
  }

  // A food bank with no special items records none; one whose limit row has no number fails the
  // checkout whole, whatever the cart holds.
  const int64_t bare = addFoodbank("UTC");
  // This food bank has no limits at first, so the first checkout succeeds and the second differs
  // only by the limit row added in between.
  const int64_t bareFam = addFamily(bare, 1, 10, 10, 1, 20200101), bareItem = addItem(bare, 1, false, 0);
  auto bf = load(bareFam);
  auto bareCart = cartOf(memberOf(bareFam), {line(bareItem, 1, false, 1)});
  ASSERT_TRUE(families::ProcessCart(bf, bareCart, nullptr, nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM specialItemHistory WHERE familyID = ?", bareFam), 0);
  // The item with the NULL limit is not in the cart: the food bank's limits are read as a whole,
  // and one unreadable row stops the checkout.
  mustExec("INSERT INTO SpecialItems (itemID, MaxPerMonth) VALUES (?, NULL)", addItem(bare, 1, false, 0));
  auto refused = families::ProcessCart(bf, bareCart, nullptr, nullptr);
  ASSERT_FALSE(refused);
  // The one row is from the first checkout, and the balance of 9 is its 10 - 1; the refused one
  // added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ?", bareFam), 1);
  EXPECT_EQ(balance(bareFam), 9);
}

// The first moment a monthly special-item limit counts from: the household's current period start
// in the food bank's zone (monthly), or the next reset date less one interval (interval mode); a
// use one second earlier is not counted, one at the start is.
TEST_F(Points, TheSpecialItemWindowStartsWithTheCurrentPeriod) {
  const auto toronto = "America/Toronto";
  // 25 May 12:00 UTC; less 14 days, the window of the interval case starts on 11 May at 12:00 UTC,
  // at the time of day of the reset date and not at midnight.
  const int64_t next = at("UTC", 2026, 5, 25, 12, 0).time_since_epoch().count();
  struct Case {
    const char* name;
    int mode;
    int64_t refreshDay;
    std::optional<int64_t> nextReset;
    sys_seconds now;
    std::optional<int64_t> start;  // none: no window, nothing counted
  };
  const Case cases[] = {
      {"monthly, after the refresh day", 0, 15, std::nullopt, at(toronto, 2026, 5, 20, 10, 0),
       at(toronto, 2026, 5, 15, 0, 0).time_since_epoch().count()},
      {"monthly, before the refresh day: last month's", 0, 15, std::nullopt, at(toronto, 2026, 5, 10, 10, 0),
       at(toronto, 2026, 4, 15, 0, 0).time_since_epoch().count()},
      {"monthly, refresh day 31 in February", 0, 31, std::nullopt, at(toronto, 2026, 2, 28, 10, 0),
       at(toronto, 2026, 2, 28, 0, 0).time_since_epoch().count()},
      {"monthly, refresh day 1 at midnight in the zone", 0, 1, std::nullopt, at(toronto, 2026, 6, 1, 0, 1),
       at(toronto, 2026, 6, 1, 0, 0).time_since_epoch().count()},
      {"interval: the next reset less 14 days", 1, 1, next, at("UTC", 2026, 5, 20, 0, 0), next - 14 * 86400},
      {"interval without a next reset date", 1, 1, std::nullopt, at("UTC", 2026, 5, 20, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Interval cases use a Toronto food bank too, but their start is plain subtraction of 14 x
    // 86400 seconds, so the zone does not come into it.
    const int64_t fb = addFoodbank(toronto, c.mode, 14);
    const int64_t fam = addFamily(fb, c.refreshDay, 10, 10, 1, 20200101);
    mustExec("UPDATE family SET nextResetDate = ? WHERE id = ?", c.nextReset, fam);
    setClock(c.now);
    // Without a window there is no start to test around; the pivot is then an hour before now,
    // recent enough that only the missing window explains why nothing is counted.
    const int64_t pivot = c.start.value_or(c.now.time_since_epoch().count() - 3600);
    // Three uses, told apart by item id: 1 lies one second before the start, 2 exactly at it, 3
    // one second before now. With a window, 2 and 3 have to come back.
    mustExec("INSERT INTO specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (1, ?, ?, 1), "
             "(2, ?, ?, 2), (3, ?, ?, 3)",
             fam, pivot - 1, fam, pivot, fam, c.now.time_since_epoch().count() - 1);
    auto history = families::getSpecialItemHistoryForThisMonth(fam);
    ASSERT_TRUE(history) << history.error().message;
    std::vector<int64_t> items;
    for (const auto& h : *history) items.push_back(h.ItemID);
    // Sorted because the test is about which uses are counted, not about the order they are
    // returned in.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, c.start ? std::vector<int64_t>({2, 3}) : std::vector<int64_t>{});
  }
}

}  // namespace
