// Point history rows from before the food bank column: every read by food bank answers the same
// before, during and after the back-fill, and the fill reaches its end through failures and beside
// another instance's fill.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AdvancedReports/v2/queries/queries.h"
#include "database/database.h"
#include "families/family.h"
#include "families/points.h"
#include "orders/order.h"
#include "orders/weight_stats.h"
#include "reports/report.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;

constexpr int64_t kFB = 9461, kOtherFB = 9462;
constexpr int64_t kGoneHousehold = 987654321;
constexpr int64_t kDay = 1'830'000'000;  // the day the orders fall on

// Each read as text, so that answers compare as a whole.
struct namedRead {
  const char* name;
  std::function<std::string()> read;
};

std::vector<namedRead> readsOf(int64_t fb) {
  const int64_t from = kDay - 86400, to = kDay + 2 * 86400;
  return {
      {"a day's orders",
       [=] {
         auto got = orders::GetFilteredOrdersForFB_DB(kDay, kDay + 86399, fb, true, {}, {});
         if (!got) return "error: " + got.error().message;
         std::string out;
         for (const auto& o : *got) out += fmt::format("{}:{}:{} ", o.ID, o.FamilyID, o.PointsSpent);
         return out;
       }},
      {"weight total",
       [=] {
         auto got = orders::GetTotalOutgoingWeightForPeriod_DB(from, to, fb);
         return got ? fmt::format("{:.3f}", *got) : "error: " + got.error().message;
       }},
      {"month report household sizes",
       [=] {
         auto got = reports::getFamilyReportDB(from, to, fb);
         if (!got) return "error: " + got.error().message;
         std::string out;
         for (const auto& r : *got) out += fmt::format("{}x{} ", r.Total.Value, r.FamilySize);
         return out;
       }},
      {"month report items",
       [=] {
         auto got = reports::getItemStatsDB(from, to, fb);
         if (!got) return "error: " + got.error().message;
         std::string out;
         for (const auto& r : *got) out += fmt::format("{}={} ", r.ItemName, r.Qty.Value);
         return out;
       }},
      {"weights by day",
       [=] {
         auto got = reports::getWeightStats(from, to, fb);
         if (!got) return "error: " + got.error().message;
         std::string out;
         for (const auto& r : *got) out += fmt::format("{}:{:.3f} ", r.Date.time_since_epoch().count(), r.OutgoingWeight);
         return out;
       }},
      {"household figures",
       [=] {
         auto got = families::getFamilySizeKPIs_DB(fb, from, to);
         return got ? fmt::format("{} {} {} {}", got->newFamilies, got->individualsServed, got->orders,
                                  got->familiesServed)
                    : "error: " + got.error().message;
       }},
      {"version-2 distributions",
       [=] {
         auto db = database::GetReportDB();
         if (!db) return "error: " + db.error().message;
         const auto* utc = date::locate_zone("UTC");
         const helpers::ZonedTime start{std::chrono::sys_seconds{std::chrono::seconds{from}}, utc};
         const helpers::ZonedTime end{std::chrono::sys_seconds{std::chrono::seconds{to}}, utc};
         auto got = queries::donationAndDistributionTotals(**db, fb, start, end, "item_count", "test");
         return got ? fmt::format("{:.1f}", got->distributions) : "error: " + got.error().message;
       }},
  };
}

std::vector<std::string> answers(const std::vector<namedRead>& reads) {
  std::vector<std::string> out;
  for (const auto& r : reads) out.push_back(r.read());
  return out;
}

void expectAnswers(const std::vector<namedRead>& reads, const std::vector<std::string>& want, const char* when) {
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].read(), want[i]) << reads[i].name << ", " << when;
}

class PointHistoryFill : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("families");
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
    // The binary's other suites share the schema: this suite's food banks start empty, and no other
    // row waits for a fill.
    mustExec("DELETE ph FROM pointHistory ph JOIN family f ON f.id = ph.familyID WHERE f.fbID IN (?, ?)", kFB, kOtherFB);
    mustExec("DELETE FROM pointHistory WHERE familyID = ?", kGoneHousehold);
    mustExec("DELETE FROM family WHERE fbID IN (?, ?)", kFB, kOtherFB);
    mustExec("DELETE FROM items WHERE fbID IN (?, ?)", kFB, kOtherFB);
    mustExec("UPDATE pointHistory ph JOIN family f ON f.id = ph.familyID SET ph.foodbankID = f.fbID "
             "WHERE ph.foodbankID IS NULL");
    for (int64_t fb : {kFB, kOtherFB}) {
      mustExec("INSERT IGNORE INTO foodbank (id, Name, timezone) VALUES (?, 'Pantry', 'UTC')", fb);
    }
    const int64_t rice = mustExec("INSERT INTO items (fbID, name, weightKG) VALUES (?, 'Rice', 1.5)", kFB);
    const int64_t beans = mustExec("INSERT INTO items (fbID, name, weightKG) VALUES (?, 'Beans', 0.25)", kFB);
    // Households of both food banks with orders on the day, one household deleted since, one gone.
    std::vector<std::pair<int64_t, int64_t>> households;  // id, food bank
    for (int h = 0; h < 6; ++h) {
      const int64_t fb = h < 4 ? kFB : kOtherFB;
      households.emplace_back(mustExec("INSERT INTO family (fbID, LastName, Adults) VALUES (?, 'Ng', ?)", fb, h + 1),
                              fb);
      if (h == 3) mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", households.back().first);
    }
    int64_t at = kDay;
    for (int k = 0; k < 3; ++k) {
      for (const auto& [fam, fb] : households) {
        at += 4000;
        const int64_t row = mustExec(
            "INSERT INTO pointHistory (familyID, foodbankID, time, pointsSpent, memberID) VALUES (?, ?, ?, ?, ?)", fam,
            fb, at, 5 + k, fam * 10 + k);
        mustExec("INSERT INTO transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", k == 1 ? beans : rice,
                 row, k + 1);
      }
    }
    mustExec("INSERT INTO pointHistory (familyID, foodbankID, time, pointsSpent) VALUES (?, NULL, ?, 3)",
             kGoneHousehold, kDay + 7);
    rows_ = count("SELECT COUNT(*) FROM pointHistory ph JOIN family f ON f.id = ph.familyID WHERE f.fbID IN (?, ?)",
                  kFB, kOtherFB);
  }
  void TearDown() override {
    // A test that took the marker table away gives it back.
    if (count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
              "table_name = 'backfill_markers_away'") == 1) {
      mustExec("RENAME TABLE backfill_markers_away TO backfill_markers");
    }
  }

  // The database as the previous build left it: no row carries its food bank, no fill has run.
  static void beforeTheColumn() {
    mustExec("UPDATE pointHistory ph JOIN family f ON f.id = ph.familyID SET ph.foodbankID = NULL "
             "WHERE f.fbID IN (?, ?)", kFB, kOtherFB);
    mustExec("UPDATE backfill_markers SET done = 0 WHERE name = 'pointHistory.foodbankID'");
  }
  static int64_t unfilled() {
    return count("SELECT COUNT(*) FROM pointHistory ph JOIN family f ON f.id = ph.familyID "
                 "WHERE f.fbID IN (?, ?) AND ph.foodbankID IS NULL",
                 kFB, kOtherFB);
  }
  // Rows whose food bank is not their household's: none, whoever filled them.
  static int64_t misfilled() {
    return count("SELECT COUNT(*) FROM pointHistory ph JOIN family f ON f.id = ph.familyID "
                 "WHERE f.fbID IN (?, ?) AND ph.foodbankID <> f.fbID",
                 kFB, kOtherFB);
  }
  static int64_t markerDone() {
    return count("SELECT done FROM backfill_markers WHERE name = 'pointHistory.foodbankID'");
  }
  static families::PointHistoryBackfillOptions quick(int64_t batch) {
    families::PointHistoryBackfillOptions o;
    o.idsPerBatch = batch;
    o.retryPause = std::chrono::milliseconds(1);
    o.retryPauseMax = std::chrono::milliseconds(1);
    return o;
  }

  int64_t rows_ = 0;  // rows of live households
};

TEST_F(PointHistoryFill, ReadsAnswerTheSameBeforeDuringAndAfterTheFill) {
  // What the reads answer with every row filled, as this build writes them.
  ASSERT_EQ(markerDone(), 1);
  std::vector<std::vector<std::string>> want;
  for (int64_t fb : {kFB, kOtherFB}) {
    want.push_back(answers(readsOf(fb)));
    for (const auto& a : want.back()) ASSERT_FALSE(a.empty() || a.starts_with("error")) << fb << ": " << a;
  }

  beforeTheColumn();
  ASSERT_EQ(unfilled(), rows_);
  expectAnswers(readsOf(kFB), want[0], "before the fill");
  expectAnswers(readsOf(kOtherFB), want[1], "before the fill");

  auto o = quick(4);
  bool during = false;
  o.afterRange = [&](int64_t) {
    // The first range after which some rows are filled and some not: both halves of each read count.
    const int64_t left = unfilled();
    if (during || left == 0 || left == rows_) return;
    during = true;
    EXPECT_EQ(markerDone(), 0);
    expectAnswers(readsOf(kFB), want[0], "during the fill");
    expectAnswers(readsOf(kOtherFB), want[1], "during the fill");
  };
  EXPECT_EQ(families::backfillPointHistoryFoodbanks(o), rows_);
  EXPECT_TRUE(during);
  EXPECT_EQ(unfilled(), 0);
  EXPECT_EQ(misfilled(), 0);
  EXPECT_EQ(markerDone(), 1);
  // The row of a gone household keeps NULL, and does not hold the marker back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ? AND foodbankID IS NULL", kGoneHousehold), 1);

  expectAnswers(readsOf(kFB), want[0], "after the fill");
  expectAnswers(readsOf(kOtherFB), want[1], "after the fill");
  // Once a connection's server shows the marker, the reads on it run on the table itself again.
  auto db = database::GetDB(/*readOnly=*/true);
  ASSERT_TRUE(db);
  auto reader = families::PointHistoryReader::On(**db);
  ASSERT_TRUE(reader) << reader.error().message;
  const auto st = reader->Statement("SELECT COUNT(*) FROM pointHistoryWindow ph", {kFB, 0, 1}, {});
  EXPECT_EQ(st.sql, "SELECT COUNT(*) FROM pointHistory ph");
  EXPECT_TRUE(st.args.empty());
  // A later start finds the marker and walks nothing.
  EXPECT_EQ(families::backfillPointHistoryFoodbanks(quick(4)), 0);
}

// A database without the marker table (a replica that has not applied its creation yet, a
// reporting database that holds only the tables reports read) answers as one without its row, before
// the fill and after, instead of failing every read.
TEST_F(PointHistoryFill, ReadsWithoutTheMarkerTableTakeTheFormThatIsRightWithoutIt) {
  std::vector<std::vector<std::string>> want;
  for (int64_t fb : {kFB, kOtherFB}) want.push_back(answers(readsOf(fb)));
  beforeTheColumn();
  mustExec("RENAME TABLE backfill_markers TO backfill_markers_away");
  auto db = database::GetReportDB();
  ASSERT_TRUE(db) << db.error().message;
  auto reader = families::PointHistoryReader::On(**db);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_TRUE(reader->Statement("SELECT COUNT(*) FROM pointHistoryWindow ph", {kFB, 0, 1}, {}).sql.starts_with("WITH "));
  expectAnswers(readsOf(kFB), want[0], "no marker table, rows unfilled");
  expectAnswers(readsOf(kOtherFB), want[1], "no marker table, rows unfilled");
  mustExec("UPDATE pointHistory ph JOIN family f ON f.id = ph.familyID SET ph.foodbankID = f.fbID "
           "WHERE ph.foodbankID IS NULL");
  expectAnswers(readsOf(kFB), want[0], "no marker table, rows filled");
  expectAnswers(readsOf(kOtherFB), want[1], "no marker table, rows filled");
}

// The rows the session has read so far (SHOW SESSION STATUS): the handler's reads, and the index
// entries a pushed-down condition looked at and passed over, which no Handler_read counter shows.
int64_t handlerReads() {
  int64_t sum = 0;
  auto rows = mainDB()->Query(
      "SHOW SESSION STATUS WHERE Variable_name LIKE 'Handler_read%' OR Variable_name = 'Handler_icp_attempts'");
  EXPECT_TRUE(rows) << rows.error().message;
  while (rows && rows->Next()) {
    std::string name;
    int64_t value = 0;
    EXPECT_TRUE(rows->Scan(name, value));
    sum += value;
  }
  return sum;
}

// From each state a database can start the fill in, the statement that picks where the walk starts
// reads a few rows however many wait, every statement of the walk reads no more than its range or
// piece holds, and the walk ends with the marker set and every live household's row filled.
TEST_F(PointHistoryFill, EveryStartStateIsFilledByStatementsBoundedByTheirRanges) {
  constexpr int64_t kBatch = 100;
  constexpr int kHouseholds = 40, kRowsEach = 60, kGoneRows = 1500;
  std::vector<int64_t> households;
  for (int h = 0; h < kHouseholds; ++h) {
    households.push_back(mustExec("INSERT INTO family (fbID, LastName) VALUES (?, 'Okafor')", kFB));
  }
  // n rows of a household at seconds from `at` on, 500 to a statement (the server bounds a
  // recursive query's steps).
  auto addRows = [](int64_t family, int64_t at, int n) {
    for (int done = 0; done < n; done += 500) {
      mustExec("INSERT INTO pointHistory (familyID, time, pointsSpent) WITH RECURSIVE n (k) AS "
               "(SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k + 1 < ?) SELECT ?, ? + k, 1 FROM n",
               std::min(500, n - done), family, at + done);
    }
  };
  for (int64_t h : households) addRows(h, kDay + 100000, kRowsEach);
  addRows(kGoneHousehold, kDay + 200000, kGoneRows);
  const int64_t live = rows_ + kHouseholds * kRowsEach;

  enum startState { allUnfilled, halfUnfilled, onlyGoneHouseholds, noneUnfilled };
  const struct {
    const char* what;
    startState state;
    int64_t filled;  // rows the fill gives their food bank
  } cases[] = {
      {"every row unfilled", allUnfilled, live},
      {"half the rows unfilled", halfUnfilled, live / 2},
      {"only gone households' rows unfilled", onlyGoneHouseholds, 0},
      {"no row unfilled", noneUnfilled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gone households' rows keep NULL, except where no row at all may wait (a food bank no one reads).
    mustExec("UPDATE pointHistory ph JOIN family f ON f.id = ph.familyID SET ph.foodbankID = f.fbID "
             "WHERE ph.foodbankID IS NULL OR ph.foodbankID <> f.fbID");
    mustExec("UPDATE pointHistory SET foodbankID = ? WHERE familyID = ?",
             c.state == noneUnfilled ? std::optional<int64_t>(-1) : std::nullopt, kGoneHousehold);
    if (c.state == noneUnfilled) mustExec("UPDATE pointHistory SET foodbankID = -1 WHERE foodbankID IS NULL");
    if (c.state == allUnfilled || c.state == halfUnfilled) {
      mustExec("UPDATE pointHistory ph JOIN family f ON f.id = ph.familyID SET ph.foodbankID = NULL "
               "WHERE f.fbID IN (?, ?) AND (? OR ph.id % 2 = 0)",
               kFB, kOtherFB, c.state == allUnfilled);
    }
    mustExec("UPDATE backfill_markers SET done = 0 WHERE name = 'pointHistory.foodbankID'");
    ASSERT_EQ(unfilled(), c.filled);

    // The fill's statements and the counters on one connection of the main pool.
    auto pin = mainDB()->PinConnection();
    const int64_t showItself = -handlerReads() + handlerReads();
    std::map<std::string, int64_t, std::less<>> most;  // the most rows one statement of each step read
    int64_t before = handlerReads();
    auto o = quick(kBatch);
    o.afterStep = [&](std::string_view step) {
      const int64_t now = handlerReads();
      int64_t& m = most[std::string(step)];
      m = std::max(m, now - before - showItself);
      before = handlerReads();
    };
    EXPECT_EQ(families::backfillPointHistoryFoodbanks(o), c.filled);
    EXPECT_LE(most["first row"], 5) << "the first id is picked without reading the rows that wait";
    for (const auto& [step, reads] : most) EXPECT_LE(reads, 3 * kBatch + 10) << step;
    EXPECT_GT(most["range"], 0);
    EXPECT_GT(most.count("check"), 0U);
    EXPECT_EQ(markerDone(), 1);
    EXPECT_EQ(unfilled(), 0);
    EXPECT_EQ(misfilled(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pointHistory WHERE familyID = ? AND foodbankID IS NULL", kGoneHousehold),
              c.state == noneUnfilled ? 0 : kGoneRows + 1);
  }
}

TEST_F(PointHistoryFill, AFailedRangeIsRetriedAndTheFillGoesOnToItsEnd) {
  beforeTheColumn();
  // The range statement reads the households; while they are away it fails, as behind a lock
  // wait or a lost connection. They come back once the fill has seen the failure.
  mustExec("RENAME TABLE family TO family_away");
  auto o = quick(3);
  int failures = 0;
  o.afterFailure = [&](const base::Error& err) {
    if (++failures == 1) {
      EXPECT_NE(err.message.find("family"), std::string::npos) << err.message;
      mustExec("RENAME TABLE family_away TO family");
    }
  };
  EXPECT_EQ(families::backfillPointHistoryFoodbanks(o), rows_);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(unfilled(), 0);
  EXPECT_EQ(markerDone(), 1);
}

TEST_F(PointHistoryFill, InstancesFillingAtOnceFillEachRowOnce) {
  beforeTheColumn();
  std::atomic<int64_t> filled{0};
  std::vector<std::thread> instances;
  for (int i = 0; i < 2; ++i) {
    instances.emplace_back([&] { filled += families::backfillPointHistoryFoodbanks(quick(2)); });
  }
  for (auto& t : instances) t.join();
  EXPECT_EQ(filled.load(), rows_);
  EXPECT_EQ(unfilled(), 0);
  EXPECT_EQ(misfilled(), 0);
  EXPECT_EQ(markerDone(), 1);
}

}  // namespace
