// The version-1 report routes through the real binary: each report type over a seeded day, read
// back with pdftotext, pdfinfo and pdfimages; periods, file names, refusals and the choice lists.
// The server runs in Asia/Tokyo and the food bank in America/Chicago, so the two zones' texts are
// told apart.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fixture.h"
#include "support/pdf_read.h"

namespace report_routes_test {

using fixture::uniqueName;

// 2024-03-05 00:00:00 in Chicago (CST), the chosen day; the previous period is the day before.
constexpr int64_t kStart = 1709618400;
constexpr int64_t kEnd = kStart + 86399;
// 2024-02-29 23:30 in Chicago, already 1 March in UTC.
constexpr int64_t kLeapEvening = 1709271000;
constexpr int64_t kLeapStart = 1709186400;

class ReportRoutes : public fixture::WorldTest<"reports_v1", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() {
    world().startServer({{"TZ", "Asia/Tokyo"}, {"REPORT_SUPPORT_EMAIL", "help@foodbank.test"}});
  }

  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = world().tenant({49});
    world().exec("UPDATE `{s}`.foodbank SET timezone = 'America/Chicago' WHERE id = ?", t.fb);
    seed();
  }

  int64_t donor(const std::string& name) const {
    return world().exec("INSERT INTO `{s}`.donars (name, foodbankID) VALUES (?, ?)", name, t.fb);
  }
  void donation(int64_t donorID, int64_t type, int64_t at, double kg, double money = 0) const {
    world().exec(
        "INSERT INTO `{s}`.donations (unixTime, donarID, foodbankID, donationType, notes, weightKG, dollarValue) "
        "VALUES (?, ?, ?, ?, '', ?, ?)",
        at, donorID, t.fb, type, kg, money);
  }
  int64_t household(const std::string& name, int adults, double monthlyPoints) const {
    const int64_t id = world().household(t.fb, {.lastName = name});
    world().exec("UPDATE `{s}`.family SET Adults = ?, MonthlyPoints = ? WHERE id = ?", adults, monthlyPoints, id);
    return id;
  }
  int64_t order(int64_t familyID, int64_t at, double points, std::optional<double> overrideKG = std::nullopt) const {
    return world().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, memberID, weightOverrideKG) "
        "SELECT id, fbID, ?, ?, 1, ? FROM `{s}`.family WHERE id = ?",
        at, points, overrideKG, familyID);
  }
  void line(int64_t orderID, int64_t itemID, int64_t qty) const {
    world().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", itemID,
                 orderID, qty);
  }
  void take(int64_t itemID, int64_t familyID, int64_t at, int64_t qty) const {
    world().exec("INSERT INTO `{s}`.specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (?, ?, ?, ?)",
                 itemID, familyID, at, qty);
  }

  // One day of the food bank and the day before it.
  void seed() {
    const int64_t food = world().exec("INSERT INTO `{s}`.donationCatagory (name, foodbankID) VALUES ('Food', ?)", t.fb);
    const int64_t acme = donor("Acme"), edge = donor("Edge"), twin1 = donor("Twin"), twin2 = donor("Twin"),
                  gone = donor("Gone");
    donation(acme, food, kStart + 3600, 12.5, 20);
    donation(acme, food, kStart - 3600, 9.5, 20);
    donation(edge, food, kStart, 1);  // the start second is in both periods
    donation(twin1, food, kStart + 60, 4);
    donation(twin2, food, kStart + 120, 4);
    donation(twin1, food, kStart - 60, 1);
    donation(gone, food, kStart - 600, 5);

    const int64_t beans = world().exec("INSERT INTO `{s}`.items (fbID, name, weightKG) VALUES (?, 'Beans', 0.5)", t.fb);
    const int64_t milk = world().exec("INSERT INTO `{s}`.items (fbID, name, weightKG) VALUES (?, 'Milk', 1)", t.fb);
    world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 2)", milk);

    const int64_t smith = household("Smith", 2, 100), over = household("Over", 1, 50);
    line(order(smith, kStart + 7200, 30), beans, 7);
    line(order(smith, kStart - 7200, 20), beans, 9);
    order(over, kStart + 10800, 60, 2.0);
    // A deleted household's orders leave every section.
    const int64_t deleted = world().household(t.fb, {.lastName = "Removed", .deleted = true});
    world().exec("UPDATE `{s}`.family SET Adults = 3, MonthlyPoints = 1 WHERE id = ?", deleted);
    line(order(deleted, kStart + 9000, 500), beans, 100);
    take(milk, deleted, kStart + 9000, 9);
    take(milk, smith, kStart + 7200, 2);
    take(milk, over, kStart + 10800, 1);
    take(milk, smith, kStart - 7200, 1);

    // February's template: 30 for one adult, 5 per further adult.
    world().exec(
        "INSERT INTO `{s}`.monthlyPointDetails (fbID, month, base, adult, child, infant, adultsInBase, active) "
        "VALUES (?, 1, 30, 5, 0, 0, 1, 1)",
        t.fb);
    order(household("Leap", 2, 50), kLeapEvening, 40);
  }

  testsupport::HttpResponse run(const std::string& query) const {
    return world().client(t.staff).get(fmt::format("/api/{}/reports/run?{}", t.fb, query));
  }
  testsupport::HttpResponse runDay(int64_t type) const {
    return run(fmt::format("reportType={}&start={}&end={}", type, kStart, kEnd));
  }

  fixture::Tenant t;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(ReportRoutes, FullReportShowsEverySectionWithItsChanges) {
  auto res = runDay(0);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/pdf");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=ReportMar_05_2024-Mar_06_2024.pdf");
  auto pdf = testsupport::readPDF(res.body);
  ASSERT_EQ(pdf.pages, 7) << pdf.text;
  EXPECT_NE(pdf.pageSize.find("(letter)"), std::string::npos) << pdf.pageSize;
  const auto& p = pdf.pageTexts;

  // Donations: the change from the previous day, the start second in both, the first previous
  // row of a name for both donors of that name, and no row for a donor of the previous day only.
  EXPECT_TRUE(contains(p[0], "Donation Report Mar 5 2024 - Mar 5 2024")) << p[0];
  EXPECT_TRUE(contains(p[0], "Weight Total (KG)"));
  EXPECT_TRUE(contains(p[0], "12.50 (+ 3.00)")) << p[0];
  EXPECT_TRUE(contains(p[0], "20.00"));
  EXPECT_FALSE(contains(p[0], "20.00 ("));
  EXPECT_TRUE(contains(p[0], "1.00")) << p[0];
  EXPECT_FALSE(contains(p[0], "1.00 (")) << p[0];
  size_t twins = 0;
  for (size_t at = p[0].find("4.00 (+ 3.00)"); at != std::string::npos; at = p[0].find("4.00 (+ 3.00)", at + 1)) ++twins;
  EXPECT_EQ(twins, 2u) << p[0];
  EXPECT_FALSE(contains(p[0], "Gone"));

  EXPECT_TRUE(contains(p[1], "Family Details Mar 5 2024 - Mar 5 2024")) << p[1];
  EXPECT_TRUE(contains(p[1], "Total Families to Visit"));
  EXPECT_FALSE(contains(p[1], "3 ")) << p[1];
  EXPECT_FALSE(contains(p[4], "Removed")) << p[4];

  EXPECT_TRUE(contains(p[2], "Limit Usage Details")) << p[2];
  EXPECT_TRUE(contains(p[2], "1.50 (+ 0.50)")) << p[2];
  EXPECT_TRUE(contains(p[2], "2.00"));

  // Points: the header wrapped in its 39 mm columns, each allowance with its change (wrapped onto
  // a second line of its cell too).
  EXPECT_TRUE(contains(p[3], "Point Details")) << p[3];
  EXPECT_TRUE(contains(p[3], "Families using")) << p[3];
  EXPECT_TRUE(contains(p[3], "of points")) << p[3];
  EXPECT_TRUE(contains(p[3], "(+ 10.00)")) << p[3];
  EXPECT_TRUE(contains(p[3], "100.00"));
  EXPECT_TRUE(contains(p[3], "60.00"));

  EXPECT_TRUE(contains(p[4], "Families Over Monthly Limits")) << p[4];
  EXPECT_TRUE(contains(p[4], "Over")) << p[4];
  EXPECT_TRUE(contains(p[4], "March"));
  EXPECT_FALSE(contains(p[4], "Smith"));

  EXPECT_TRUE(contains(p[5], "Item Details")) << p[5];
  EXPECT_TRUE(contains(p[5], "Beans"));
  EXPECT_TRUE(contains(p[5], "7 (-2)")) << p[5];

  // Weights: the title in the server's zone, two charts on the page.
  EXPECT_TRUE(contains(p[6], "Weight Report (KG) Mar 5 2024 - Mar 6 2024")) << p[6];
  ASSERT_EQ(pdf.images.size(), 2u);
  for (const auto& img : pdf.images) {
    EXPECT_EQ(img.page, 7);
    EXPECT_EQ(img.width, 576);
    EXPECT_EQ(img.height, 384);
  }
}

TEST_F(ReportRoutes, EachTypeHoldsItsSections) {
  struct Case {
    int64_t type;
    std::vector<const char*> titles;
    size_t images;
  } cases[] = {
      {1, {"Point Details", "Donation Report", "Limit Usage Details"}, 0},
      {2, {"Donation Report", "Weight Report (KG)"}, 2},
      {3, {"Point Details", "Families Over Monthly Limits"}, 0},
      {4, {"Limit Usage Details", "Item Details"}, 0},
      {9, {}, 0},
      {4294967296, {}, 0},  // not wrapped onto the full report
  };
  for (const auto& c : cases) {
    auto res = runDay(c.type);
    ASSERT_EQ(res.status, 200) << c.type;
    auto pdf = testsupport::readPDF(res.body);
    EXPECT_EQ(pdf.pages, static_cast<int>(std::max<size_t>(1, c.titles.size()))) << c.type;
    for (size_t i = 0; i < c.titles.size() && i < pdf.pageTexts.size(); ++i) {
      EXPECT_TRUE(contains(pdf.pageTexts[i], c.titles[i])) << c.type << ": " << pdf.pageTexts[i];
    }
    if (c.titles.empty()) {
      EXPECT_EQ(pdf.text.find_first_not_of(" \n\f"), std::string::npos) << pdf.text;
    }
    EXPECT_EQ(pdf.images.size(), c.images) << c.type;
  }
}

TEST_F(ReportRoutes, MonthsAndAllowancesFollowTheFoodBanksZone) {
  // 23:30 on 29 February in Chicago is February there: February's template gives 35, not the
  // household's own 50, and the month prints as February.
  auto res = run(fmt::format("reportType=3&start={}&end={}", kLeapStart, kLeapStart + 86399));
  ASSERT_EQ(res.status, 200);
  auto pdf = testsupport::readPDF(res.body);
  ASSERT_EQ(pdf.pages, 2);
  EXPECT_TRUE(contains(pdf.pageTexts[0], "Point Details Feb 29 2024 - Feb 29 2024")) << pdf.pageTexts[0];
  EXPECT_TRUE(contains(pdf.pageTexts[0], "35.00")) << pdf.pageTexts[0];
  EXPECT_TRUE(contains(pdf.pageTexts[1], "Leap")) << pdf.pageTexts[1];
  EXPECT_TRUE(contains(pdf.pageTexts[1], "February")) << pdf.pageTexts[1];
  EXPECT_TRUE(contains(pdf.pageTexts[1], "40.00")) << pdf.pageTexts[1];
}

TEST_F(ReportRoutes, AnotherFoodBanksOrdersNeverCount) {
  // A household of another food bank, far over its allowance in the same day.
  const int64_t stranger = world().household(world().foodbank(), {.lastName = "Stranger"});
  world().exec("UPDATE `{s}`.family SET Adults = 1, MonthlyPoints = 1 WHERE id = ?", stranger);
  order(stranger, kStart + 5000, 900);
  auto res = runDay(3);
  ASSERT_EQ(res.status, 200);
  auto pdf = testsupport::readPDF(res.body);
  ASSERT_EQ(pdf.pages, 2) << pdf.text;
  EXPECT_TRUE(contains(pdf.pageTexts[1], "Over")) << pdf.pageTexts[1];
  EXPECT_FALSE(contains(pdf.text, "Stranger")) << pdf.text;
  EXPECT_FALSE(contains(pdf.text, "900.00")) << pdf.text;
}

TEST_F(ReportRoutes, PeriodsAndRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string fileName;  // when 200
  } cases[] = {
      {fmt::format("reportType=9&start=0x{:x}&end=0{:o}", kStart, kEnd), 200,
       "attachment; filename=ReportMar_05_2024-Mar_06_2024.pdf"},
      {fmt::format("reportType=9&start={}&end={}", kEnd, kStart), 200,
       "attachment; filename=ReportMar_06_2024-Mar_05_2024.pdf"},
      {"reportType=9&predefinedTimeRange=5", 400, ""},
      {"reportType=9&predefinedTimeRange=4294967297", 400, ""},
      {"reportType=9&predefinedTimeRange=x", 400, ""},
      {"reportType=9&start=abc", 400, ""},
      {"reportType=9&end=", 400, ""},
      {"reportType=", 400, ""},
      {"reportType=x", 400, ""},
      {fmt::format("start={}&end={}", kStart, kEnd), 424, ""},
      {"reportType=9&predefinedTimeRange=2", 200, ""},
      // Bounds whose previous period would overflow, or whose dates cannot be printed.
      {"reportType=0&start=9223372036854775807&end=0", 400, ""},
      {"reportType=0&start=-9223372036854775807&end=9223372036854775807", 400, ""},
      {"reportType=0&start=253402300799&end=253402300799", 200, ""},
      {"reportType=0&start=200000000000&end=1", 400, ""},
  };
  for (const auto& c : cases) {
    auto res = run(c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_TRUE(res.body.empty()) << c.query;
    }
    if (!c.fileName.empty()) {
      EXPECT_EQ(res.header("Content-Disposition"), c.fileName) << c.query;
    }
  }
  // The predefined period wins over the bounds given beside it.
  auto week = run(fmt::format("reportType=9&predefinedTimeRange=2&start={}&end={}", kStart, kEnd));
  ASSERT_EQ(week.status, 200);
  EXPECT_FALSE(contains(week.header("Content-Disposition").value_or(""), "2024")) << week.header("Content-Disposition").value_or("");
  // Reversed bounds still render, titles as asked.
  auto reversed = testsupport::readPDF(run(fmt::format("reportType=2&start={}&end={}", kEnd, kStart)).body);
  ASSERT_FALSE(reversed.pageTexts.empty());
  EXPECT_TRUE(contains(reversed.pageTexts[0], "Donation Report Mar 5 2024 - Mar 5 2024")) << reversed.pageTexts[0];
}

TEST_F(ReportRoutes, MonthlyReportAndChoiceLists) {
  const std::string base = fmt::format("/api/{}/reports", t.fb);
  auto monthly = world().client(t.staff).get(base + "/defaultMonthly");
  ASSERT_EQ(monthly.status, 200);
  EXPECT_EQ(monthly.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(monthly.header("Content-Disposition"), "attachment; filename=MonthlyReport.pdf");
  EXPECT_EQ(testsupport::readPDF(monthly.body).pages, 7);

  // Holding only Create Report: the lists answer, the PDFs need Run Report.
  auto creator = world().tenant({50});
  const std::string theirs = fmt::format("/api/{}/reports", creator.fb);
  EXPECT_EQ(world().client(creator.staff).get(theirs + "/reportTypes").body,
            R"([{"name":"Full","id":0},{"name":"Light","id":1},{"name":"Donations","id":2},{"name":"Points","id":3},{"name":"Items","id":4}])");
  EXPECT_EQ(world().client(creator.staff).get(theirs + "/reportTimes").body,
            R"([{"name":"Day","id":1},{"name":"Month","id":3},{"name":"Year","id":4}])");
  EXPECT_EQ(world().client(creator.staff).get(theirs + "/run?reportType=9").status, 403);
  EXPECT_EQ(world().client(creator.staff).get(theirs + "/defaultMonthly").status, 403);
  auto nobody = world().tenant({});
  EXPECT_EQ(world().client(nobody.staff).get(fmt::format("/api/{}/reports/reportTypes", nobody.fb)).status, 403);
}

TEST_F(ReportRoutes, UnknownFoodBankZoneFailsTheReport) {
  auto odd = world().tenant({49});
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'Mars/Olympus' WHERE id = ?", odd.fb);
  const std::string base = fmt::format("/api/{}/reports", odd.fb);
  EXPECT_EQ(world().client(odd.staff).get(base + fmt::format("/run?reportType=0&start={}&end={}", kStart, kEnd)).status,
            500);
  EXPECT_EQ(world().client(odd.staff).get(base + "/defaultMonthly").status, 500);
  EXPECT_EQ(world().client(odd.staff).get(base + "/run?reportType=9").status, 200);
}

// The sections read at once: reports rendered side by side hold the same pages as one alone, and a
// section whose read fails fails its report as a whole while the reports without it still render.
TEST_F(ReportRoutes, SectionsReadAtOnceGiveTheSameReportAndFailTogether) {
  const auto alone = runDay(0);
  ASSERT_EQ(alone.status, 200) << alone.body;
  const auto want = testsupport::readPDF(alone.body).pageTexts;
  std::vector<std::string> bodies(4);
  std::vector<std::thread> renders;
  for (auto& body : bodies) {
    renders.emplace_back([&] { body = runDay(0).body; });
  }
  for (auto& th : renders) th.join();
  for (const auto& body : bodies) EXPECT_EQ(testsupport::readPDF(body).pageTexts, want);

  // The monthly-limited items' table gone: every report with that section fails, the others not.
  world().exec("RENAME TABLE `{s}`.specialItemHistory TO `{s}`.specialItemHistory_away");
  struct Restore {
    ~Restore() { world().exec("RENAME TABLE `{s}`.specialItemHistory_away TO `{s}`.specialItemHistory"); }
  } restore;
  for (auto [type, status] : {std::pair{0, 500}, {1, 500}, {4, 500}, {2, 200}, {3, 200}}) {
    EXPECT_EQ(runDay(type).status, status) << "type " << type;
  }
}

TEST_F(ReportRoutes, OtherRoutesAreServedWhileReportsRender) {
  std::atomic<int> rendered{0};
  std::vector<std::thread> renders;
  for (int i = 0; i < 6; ++i) {
    renders.emplace_back([&] {
      if (run(fmt::format("reportType=0&start={}&end={}", kStart - 86400 * 30, kEnd)).status == 200) ++rendered;
    });
  }
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    if (world().client(t.staff).get(fmt::format("/api/{}/reports/reportTypes", t.fb)).status == 200) ++answered;
  }
  for (auto& th : renders) th.join();
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(rendered.load(), 6);
}

}  // namespace report_routes_test
