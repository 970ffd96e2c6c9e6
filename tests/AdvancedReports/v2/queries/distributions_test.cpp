// Distributions on the reporting schema: the order rows (bounds, members, deleted households,
// overrides), the food bank's zone in the buckets, the period before, grouping and refusals.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::localUnix;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

constexpr double kLbs = 2.20462;

// A Chicago food bank's January 2025: households in two groups, in none, deleted, and another
// food bank's; orders at both bounds, at 23:30 local on the month's last day (February in UTC), a
// point reset, an order without lines, and two orders of the month before.
struct DistributionWorld {
  const date::time_zone* chi = date::locate_zone("America/Chicago");
  int64_t fb = 0;
  helpers::ZonedTime start, end;
  int64_t at(date::local_seconds t) const { return localUnix(chi, t); }

  DistributionWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("America/Chicago");
    const int64_t other = r.foodbank("America/Chicago");
    const int64_t kg1 = r.item(fb, 1.0);
    const int64_t halfKgDeleted = r.item(fb, 0.5, 1700000000);
    const int64_t h1 = r.household(fb), h2 = r.household(fb), gone = r.household(fb, 1730000000);
    const int64_t stranger = r.household(other);
    const int64_t g1 = r.exec("INSERT INTO {r}.family_groups (foodbankID, name) VALUES (?, 'Seniors')", fb);
    const int64_t g2 = r.exec("INSERT INTO {r}.family_groups (foodbankID, name) VALUES (?, 'Students')", fb);
    r.exec("INSERT INTO {r}.familyGroupJoin (familyID, groupID) VALUES (?, ?), (?, ?)", h1, g1, h1, g2);

    const auto jan1 = date::local_days{year{2025} / 1 / 1};
    const auto jan31 = date::local_days{year{2025} / 1 / 31};
    start = zoned(chi, at(jan1 + 0s));
    end = zoned(chi, at(jan31 + 23h + 59min + 59s));
    r.order(h1, at(jan1 + 0s), 1, {{kg1, 2}});                                   // 2 kg, 2 items, at start
    r.order(h1, at(jan31 + 23h + 30min), 1, {{halfKgDeleted, 4}}, 3.0);          // override 3 kg, 4 items
    r.order(h2, at(jan1 + date::days{14} + 12h), 2);                             // no lines: no weight
    r.order(h2, at(jan31 + 23h + 59min + 59s), 2, {{kg1, 1}});                   // 1 kg at the end
    r.order(h2, at(jan1 + date::days{9}), std::nullopt, {{kg1, 9}});             // point reset
    r.order(gone, at(jan1 + date::days{3}), 3, {{kg1, 9}});                      // deleted household
    r.order(stranger, at(jan1 + date::days{3}), 4, {{kg1, 9}});                  // another food bank
    r.order(h2, at(jan1 - 1s), 2, {{kg1, 3}});                                   // previous period only
    r.order(h1, at(jan1 - date::days{12}), 1, {{kg1, 2}});                       // previous period only
  }
};

DistributionWorld& dw() {
  static DistributionWorld w;
  return w;
}

TEST(DistributionQueries, TrendRows) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = dw();
  struct Case {
    const char* key;
    const char* config;
    std::string want;
  };
  const Case cases[] = {
      // 2 + 3 + 1 kg; the 23:30 order is January in Chicago.
      {"distributions-by-month-line", "", fmt::format(R"([{{"month":"2025-01","value":{}}}])", 6 * kLbs)},
      // The line ignores group_by, even one the bar refuses.
      {"distributions-by-month-line", R"({"group_by":"zone","metric":"item_count","granularity":"day"})",
       R"([{"month":"2025-01-01","value":2.0},{"month":"2025-01-15","value":0.0},{"month":"2025-01-31","value":5.0}])"},
      {"distributions-by-month-bar", R"({"group_by":"location","metric":"household_count"})",
       R"([{"month":"2025-01","value":2.0}])"},
      {"distributions-by-month-bar", R"({"group_by":"none","granularity":"week"})",
       fmt::format(R"([{{"month":"2025-W01","value":{}}},{{"month":"2025-W03","value":0.0}},{{"month":"2025-W05","value":{}}}])",
                   2 * kLbs, 4 * kLbs)},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    auto got = nlohmann::json::parse(rowsText(*rows));
    auto want = nlohmann::json::parse(c.want);
    ASSERT_EQ(got.size(), want.size()) << c.key << " " << c.config << ": " << got.dump();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["month"], want[i]["month"]) << c.config;
      EXPECT_TRUE(got[i]["value"].is_number_float()) << got.dump();
      EXPECT_NEAR(got[i]["value"].get<double>(), want[i]["value"].get<double>(), 1e-9) << c.config;
      EXPECT_FALSE(got[i].contains("group")) << got.dump();
    }
  }
}

TEST(DistributionQueries, GroupedByProgramCountsAHouseholdInEachOfItsGroups) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = dw();
  auto rows = run("distributions-by-month-bar", w.fb, w.start, w.end, R"({"metric":"item_count"})");
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(rowJSON(r).dump());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"group":"No Group","month":"2025-01","value":1.0})",
                                           R"({"group":"Seniors","month":"2025-01","value":6.0})",
                                           R"({"group":"Students","month":"2025-01","value":6.0})"}));
}

TEST(DistributionQueries, TotalWithThePeriodBefore) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = dw();
  struct Case {
    const char* config;
    double value, previous;
  };
  // The previous period ends at the start instant, so the order at the start counts in both:
  // 2 + 3 + 2 kg before, 2 + 3 + 1 now.
  const Case cases[] = {{"", 6 * kLbs, 7 * kLbs},
                        {"null", 6 * kLbs, 7 * kLbs},
                        {R"({"metric":"household_count","group_by":"zone"})", 2, 2},
                        {R"({"metric":"item_count"})", 7, 7}};
  for (const auto& c : cases) {
    auto rows = run("total-distributions-kpi", w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.config << ": " << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_NEAR(std::get<double>(*r.Find("value")), c.value, 1e-9) << c.config;
    EXPECT_NEAR(std::get<double>(*r.Find("previous_value")), c.previous, 1e-9) << c.config;
  }
  // A range without orders gives zeros; the empty trend and table give no rows.
  const auto far = zoned(w.chi, 1900000000), farEnd = zoned(w.chi, 1900086400);
  auto empty = run("total-distributions-kpi", w.fb, far, farEnd);
  ASSERT_TRUE(empty);
  EXPECT_EQ(rowsText(*empty), R"([{"previous_value":0.0,"value":0.0}])");
  for (const char* key : {"distributions-by-month-bar", "distributions-summary-table"}) {
    auto none = run(key, w.fb, far, farEnd);
    ASSERT_TRUE(none) << key;
    EXPECT_TRUE(none->empty()) << key;
  }
}

TEST(DistributionQueries, SummaryTable) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = dw();
  // By bucket: heaviest first, not in time order; counts as integers.
  auto byDay = run("distributions-summary-table", w.fb, w.start, w.end, R"({"group_by":"none","granularity":"day"})");
  ASSERT_TRUE(byDay) << byDay.error().message;
  ASSERT_EQ(byDay->size(), 3u);
  const char* days[] = {"2025-01-31", "2025-01-01", "2025-01-15"};
  const double kgs[] = {4, 2, 0}, items[] = {5, 2, 0};
  const int64_t households[] = {2, 1, 1};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = (*byDay)[i];
    EXPECT_EQ(std::get<std::string>(*r.Find("group")), days[i]);
    EXPECT_NEAR(std::get<double>(*r.Find("weight_lbs")), kgs[i] * kLbs, 1e-9) << days[i];
    EXPECT_NEAR(std::get<double>(*r.Find("item_count")), items[i], 1e-9) << days[i];
    EXPECT_EQ(std::get<int64_t>(*r.Find("household_count")), households[i]) << days[i];
  }
  // By program (the default): the two groups of one household lead, "No Group" last.
  auto byProgram = run("distributions-summary-table", w.fb, w.start, w.end);
  ASSERT_TRUE(byProgram) << byProgram.error().message;
  ASSERT_EQ(byProgram->size(), 3u);
  EXPECT_EQ(std::get<std::string>(*byProgram->back().Find("group")), "No Group");
  EXPECT_NEAR(std::get<double>(*byProgram->front().Find("weight_lbs")), 5 * kLbs, 1e-9);
  EXPECT_NEAR(std::get<double>(*byProgram->back().Find("weight_lbs")), 1 * kLbs, 1e-9);
}

TEST(DistributionQueries, RefusedSettingsAndOtherPools) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = dw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;  // the message, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"distributions-by-month-bar", R"({"metric":"volume"})", R"(unknown distribution metric: "volume")"},
      {"distributions-by-month-bar", R"({"group_by":"zone"})", R"(unknown distribution group_by: "zone")"},
      {"distributions-summary-table", R"({"group_by":"zone"})", R"(unknown distribution group_by: "zone")"},
      {"distributions-by-month-line", R"({"granularity":"year"})", R"(unknown granularity: "year")"},
      {"distributions-summary-table", R"({"group_by":"none","granularity":"Month"})", R"(unknown granularity: "Month")"},
      {"total-distributions-kpi", R"({"metric":"points"})", R"(unknown distribution metric: "points")"},
      {"total-distributions-kpi", R"({"metric":5})", "invalid distribution config: ..."},
      {"distributions-by-month-line", "[1]", "invalid distribution config: ..."},
      {"distributions-summary-table", "{", "invalid distribution config: ..."},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_FALSE(rows) << c.key << " " << c.config;
    std::string want = c.want;
    if (want.ends_with("...")) {
      EXPECT_TRUE(rows.error().message.starts_with(want.substr(0, want.size() - 3))) << rows.error().message;
    } else {
      EXPECT_EQ(rows.error().message, want);
    }
  }
  // The rows live in the reporting schema only: the main pool's schema has none.
  auto main = database::GetDB(false);
  ASSERT_TRUE(main);
  auto rows = (*queries::findQuery("distributions-by-month-line"))(logging::Context::Background(), **main, w.fb,
                                                                  w.start, w.end, "");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
}

}  // namespace
