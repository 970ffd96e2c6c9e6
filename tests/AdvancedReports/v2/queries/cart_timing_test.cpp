// Cart timing on the reporting schema: durations with missing, reversed and zero stamps, the
// aggregates, bands, local hours and weekdays across a daylight-saving change, and refusals.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::localUnix;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// Several inputs are out of order, so the functions cannot rely on sorted seconds. An even count
// takes the mean of the middle two and keeps the fraction: 1 and 2 give 1.5.
TEST(CartTimingAggregates, MedianPercentileRoundingAndTexts) {
  using V = std::vector<int64_t>;
  EXPECT_EQ(queries::medianSeconds(V{120, 60}), 90.0);
  EXPECT_EQ(queries::medianSeconds(V{3, 1, 2}), 2.0);
  EXPECT_EQ(queries::medianSeconds(V{1, 2}), 1.5);
  EXPECT_EQ(queries::p90Seconds(V{7}), 7.0);
  // The 90th percentile is the value at rank ceil(0.9 * n), with no interpolation: rank 9 of ten
  // gives 9, and of eleven ceil(9.9) = 10 gives 10.
  EXPECT_EQ(queries::p90Seconds(V{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), 9.0);
  EXPECT_EQ(queries::p90Seconds(V{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), 10.0);
  EXPECT_EQ(queries::aggregateSeconds(V{1, 2, 6}, "average"), 3.0);
  EXPECT_FALSE(queries::aggregateSeconds(V{}, "median"));
  // 90 s and 89 s both show as 1.5 minutes; halves round away from zero.
  EXPECT_EQ(std::get<double>(queries::minutesValue(90.0)), 1.5);
  EXPECT_EQ(std::get<double>(queries::minutesValue(89.0)), 1.5);
  // 0.25 is exact in binary, so this is a true half; rounding half to even would give 0.2.
  EXPECT_EQ(queries::roundTo1(0.25), 0.3);
  // No measurement becomes an empty value, written as null, and not 0, which is a valid wait.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(queries::minutesValue(std::nullopt)));

  struct Text {
    std::optional<int64_t> s;
    const char* want;
  };
  // Missing and negative seconds show as a dash. Below a minute there are seconds alone, from 60
  // on two-digit seconds follow the minutes, and from 3600 on the seconds are dropped: 3725 is 1 h
  // 2 min 5 s and shows as 1h 02m.
  for (const Text& t : {Text{std::nullopt, "\u2014"}, Text{-1, "\u2014"}, Text{45, "45s"}, Text{59, "59s"},
                        Text{60, "1m 00s"}, Text{245, "4m 05s"}, Text{3599, "59m 59s"}, Text{3600, "1h 00m"},
                        Text{3725, "1h 02m"}}) {
    EXPECT_EQ(queries::formatDurationShort(t.s), t.want);
  }
  EXPECT_EQ((queries::timingCoverage{3, 4}.Note()), "Based on 3 of 4 orders with timing data");
  // 0 of 0 is equal on both sides like 4 of 4, yet has its own text, so the empty period has to be
  // told apart from full coverage, which has no note.
  EXPECT_EQ((queries::timingCoverage{0, 0}.Note()), "No orders in this period");
  EXPECT_EQ((queries::timingCoverage{4, 4}.Note()), "");
}

// A Chicago food bank over 8-10 March 2025 (clocks go forward on the 9th). Durations in seconds:
//   Sat 10:00  wait 60   shop 300      Sun 12:00  cart stamp only: neither
//   Sat 10:30  wait 120  shop 80       Mon 09:00  no cart stamp: shop 1800
//   Sat 23:30  first item before cart: shop 200 only (05:30 UTC Sunday)
//   Mon 09:15  wait 0    shop 10       Mon 09:20  cart stamp 0: shop 5
struct TimingWorld {
  const date::time_zone* chi = date::locate_zone("America/Chicago");
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  TimingWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("America/Chicago");
    const int64_t hh = r.household(fb);
    const auto sat = date::local_days{year{2025} / 3 / 8};
    start = zoned(chi, localUnix(chi, sat + 0s));
    end = zoned(chi, localUnix(chi, sat + date::days{2} + 23h + 59min + 59s));
    // at is the local time of the order, and the next two are seconds before it. Shopping is
    // therefore firstBefore, and the wait is cartBefore - firstBefore: 360 and 300 give a wait of
    // 60 and shopping of 300, while 100 and 200 give -100, which is no wait. zeroCart stores 0
    // instead of NULL; both count as a missing stamp.
    auto order = [&](date::local_seconds at, std::optional<int64_t> cartBefore, std::optional<int64_t> firstBefore,
                     bool zeroCart = false) {
      const int64_t t = localUnix(chi, at);
      const std::optional<int64_t> cart = zeroCart ? std::optional<int64_t>(0)
                                                   : (cartBefore ? std::optional<int64_t>(t - *cartBefore) : std::nullopt);
      const std::optional<int64_t> first = firstBefore ? std::optional<int64_t>(t - *firstBefore) : std::nullopt;
      const int64_t id = r.order(hh, t, 1);
      r.exec("UPDATE {r}.pointHistory SET cartCreatedTime = ?, firstItemAddedTime = ? WHERE id = ?", cart, first, id);
    };
    order(sat + 10h, 360, 300);
    order(sat + 10h + 30min, 200, 80);
    order(sat + 23h + 30min, 100, 200);
    order(sat + date::days{1} + 12h, 500, std::nullopt);
    order(sat + date::days{2} + 9h, std::nullopt, 1800);
    order(sat + date::days{2} + 9h + 15min, 10, 10);
    order(sat + date::days{2} + 9h + 20min, std::nullopt, 5, true);
    // 2.25 points on every order of the range; one earlier order for the indicators' period before
    // (Thursday 6 March: wait 30, shopping 600, three items, 4 points).
    r.exec("UPDATE {r}.pointHistory SET pointsSpent = 2.25 WHERE familyID = ?", hh);
    // The household-wide update above has to stay ahead of this order's own: run later, it would
    // replace the 4 points with 2.25.
    const int64_t kg1 = r.item(fb, 1.0);
    const int64_t before = r.order(hh, localUnix(chi, sat - date::days{2} + 12h), 1, {{kg1, 3}});
    r.exec("UPDATE {r}.pointHistory SET pointsSpent = 4, cartCreatedTime = time - 630, firstItemAddedTime = time - 600 "
           "WHERE id = ?",
           before);
    // A point reset with stamps is no order.
    const int64_t reset = r.order(hh, localUnix(chi, sat + 11h), std::nullopt);
    r.exec("UPDATE {r}.pointHistory SET cartCreatedTime = time - 50, firstItemAddedTime = time - 40 WHERE id = ?",
           reset);
  }
};

// Inserts the data on the first call and keeps it for the later tests; FB_REQUIRE_REPORT_SCHEMA
// comes before it, as the constructor writes to the schema.
TimingWorld& tw() {
  static TimingWorld w;
  return w;
}

std::string trendRow(const char* label, const char* series, const char* value, int covered, int total) {
  return fmt::format(R"({{"covered":{},"label":"{}","series":"{}","total":{},"value":{}}})", covered, label, series,
                     total, value);
}

// Days and the median are the defaults. Saturday's waits 60 and 120 give 90 s = 1.5 min, and its
// shopping times 80, 200 and 300 give 200 s = 3.3 min; the 23:30 order belongs to it although it
// is Sunday in UTC. Monday's one wait is 0, a real value, while Sunday has an order but nothing
// measured, so null.
TEST(CartTimingQueries, TrendLine) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = tw();
  struct Case {
    const char* config;
    std::vector<std::string> want;
  };
  // Over the month the shopping times are 5, 10, 80, 200, 300 and 1800: the median is (80 + 200) /
  // 2 = 140 s = 2.3 min, and the 90th percentile has rank ceil(5.4) = 6, so 1800 s = 30.0 min. An
  // empty granularity or a null duration counts as not given.
  const Case cases[] = {
      {"",
       {trendRow("2025-03-08", "Wait time", "1.5", 2, 3), trendRow("2025-03-09", "Wait time", "null", 0, 1),
        trendRow("2025-03-10", "Wait time", "0.0", 1, 3), trendRow("2025-03-08", "Shopping time", "3.3", 3, 3),
        trendRow("2025-03-09", "Shopping time", "null", 0, 1), trendRow("2025-03-10", "Shopping time", "0.2", 3, 3)}},
      {R"({"granularity":"","series":"wait","duration":null})",
       {trendRow("2025-03-08", "Wait time", "1.5", 2, 3), trendRow("2025-03-09", "Wait time", "null", 0, 1),
        trendRow("2025-03-10", "Wait time", "0.0", 1, 3)}},
      {R"({"granularity":"month"})",
       {trendRow("2025-03", "Wait time", "1.0", 3, 7), trendRow("2025-03", "Shopping time", "2.3", 6, 7)}},
      {R"({"granularity":"month","metric":"p90","series":"shopping"})",
       {trendRow("2025-03", "Shopping time", "30.0", 6, 7)}},
      {R"({"granularity":"month","metric":"average","series":"wait"})",
       {trendRow("2025-03", "Wait time", "1.0", 3, 7)}},
  };
  for (const auto& c : cases) {
    auto rows = run("cart-timing-trend-line", w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.config << ": " << rows.error().message;
    std::string want = "[";
    for (size_t i = 0; i < c.want.size(); ++i) want += (i ? "," : "") + c.want[i];
    EXPECT_EQ(rowsText(*rows), want + "]") << c.config;
  }
  // A range without orders still lists its buckets, with nothing measured.
  auto empty = run("cart-timing-trend-line", w.fb, zoned(w.chi, 1900000000), zoned(w.chi, 1900000000));
  ASSERT_TRUE(empty);
  // Start and end are the same instant, which still gives one bucket for each of the two series.
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_EQ(std::get<int64_t>(*empty->front().Find("total")), 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*empty->front().Find("value")));
}

TEST(CartTimingQueries, HistogramBands) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = tw();
  // total stays 7 for both durations; covered is the number measured, and the five counts add up
  // to it: 4 + 1 + 0 + 0 + 1 = 6 for shopping.
  auto row = [](const char* label, int value, int covered) {
    return fmt::format(R"({{"covered":{},"label":"{}","total":7,"value":{}}})", covered, label, value);
  };
  struct Case {
    const char* config;
    std::array<int, 5> counts;
    int covered;
  };
  // Waits 60, 120, 0; shopping 300 (the lower bound of its band), 80, 200, 1800, 10, 5.
  for (const Case& c : {Case{"", {3, 0, 0, 0, 0}, 3}, Case{R"({"duration":"shopping_time"})", {4, 1, 0, 0, 1}, 6}}) {
    // Bands include their lower bound: 300 s goes to 5 to 10 min, 1800 s to 30+. The wait is the
    // duration used when none is set.
    auto rows = run("wait-time-histogram-bar", w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << rows.error().message;
    const char* labels[] = {"0\u20135 min", "5\u201310 min", "10\u201315 min", "15\u201330 min", "30+ min"};
    std::string want = "[";
    for (size_t i = 0; i < 5; ++i) want += (i ? "," : "") + row(labels[i], c.counts[i], c.covered);
    EXPECT_EQ(rowsText(*rows), want + "]") << c.config;
  }
}

TEST(CartTimingQueries, BusyPatternInTheFoodBanksZone) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = tw();
  auto hours = run("busy-pattern-bar", w.fb, w.start, w.end, R"({"duration":"shopping_time"})");
  ASSERT_TRUE(hours) << hours.error().message;
  ASSERT_EQ(hours->size(), 24u);
  auto slot = [&](size_t h) { return queries::rowJSON((*hours)[h]).dump(); };
  EXPECT_EQ(slot(0), R"({"covered":0,"label":"0:00","total":0,"value":null})");
  // Monday's three orders at 9 have shopping times of 1800, 10 and 5, median 10 s = 0.17 min,
  // shown as 0.2. Saturday's two at 10 give (300 + 80) / 2 = 190 s, shown as 3.2.
  EXPECT_EQ(slot(9), R"({"covered":3,"label":"9:00","total":3,"value":0.2})");
  EXPECT_EQ(slot(10), R"({"covered":2,"label":"10:00","total":2,"value":3.2})");
  EXPECT_EQ(slot(12), R"({"covered":0,"label":"12:00","total":1,"value":null})");
  EXPECT_EQ(slot(23), R"({"covered":1,"label":"23:00","total":1,"value":3.3})");

  auto days = run("busy-pattern-bar", w.fb, w.start, w.end, R"({"dimension":"weekday"})");
  ASSERT_TRUE(days) << days.error().message;
  EXPECT_EQ(rowsText(*days),
            R"([{"covered":0,"label":"Sun","total":1,"value":null},{"covered":1,"label":"Mon","total":3,"value":0.0},)"
            R"({"covered":0,"label":"Tue","total":0,"value":null},{"covered":0,"label":"Wed","total":0,"value":null},)"
            R"({"covered":0,"label":"Thu","total":0,"value":null},{"covered":0,"label":"Fri","total":0,"value":null},)"
            R"({"covered":2,"label":"Sat","total":3,"value":1.5}])");
}

// The settings are checked as one set: a bad dimension fails in the trend line and the histogram
// as it does in the busy pattern.
TEST(CartTimingQueries, EverySettingIsCheckedByEveryQuery) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = tw();
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {R"({"metric":"mean"})", R"(unknown timing metric: "mean")"},
      {R"({"granularity":"year"})", R"(unknown granularity: "year")"},
      {R"({"series":"all"})", R"(unknown timing series: "all")"},
      {R"({"duration":"total"})", R"(unknown timing duration: "total")"},
      {R"({"dimension":"month"})", R"(unknown busy-pattern dimension: "month")"},
      {R"({"metric":2})", "invalid cart timing config: "},
      {"[]", "invalid cart timing config: "},
  };
  for (const char* key : {"cart-timing-trend-line", "wait-time-histogram-bar", "busy-pattern-bar"}) {
    for (const auto& c : cases) {
      auto rows = run(key, w.fb, w.start, w.end, c.config);
      ASSERT_FALSE(rows) << key << " " << c.config;
      EXPECT_TRUE(rows.error().message.starts_with(c.want)) << key << ": " << rows.error().message;
    }
  }
}

TEST(CartTimingIndicators, TableOfCases) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = tw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;
  };
  const char* note = R"("coverage_note":"Based on 3 of 7 orders with timing data",)";
  const char* shopNote = R"("coverage_note":"Based on 6 of 7 orders with timing data",)";
  // Waits are 0, 60 and 120 s in the range and 30 s in the period before, giving 1.0 and 0.5; the
  // 90th percentile takes rank 3, so 2.0. The service level divides by the 3 measured waits, not
  // the 7 orders, and needs a wait below the limit: 2 minutes give 2 / 3 = 66.7, 1 minute leaves
  // out the 60 and gives 33.3. A threshold of 0 falls back to 15. The shopping indicator keeps its
  // own duration whatever the setting says. Points are 2.25, shown as 2.3.
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"wait-time-kpi", "", ""},
       std::string("{") + note + R"("lower_is_better":true,"previous_value":0.5,"unit_metric":"wait_time","value":1.0})"},
      {{"wait-time-kpi", R"({"metric":"p90","show_comparison":false})", ""},
       std::string("{") + note + R"("lower_is_better":true,"unit_metric":"wait_time","value":2.0})"},
      {{"shopping-time-kpi", R"({"duration":"wait_time","show_comparison":null})", ""},
       std::string("{") + shopNote +
           R"("lower_is_better":true,"previous_value":10.0,"unit_metric":"shopping_time","value":2.3})"},
      {{"service-level-kpi", R"({"threshold_minutes":0})", ""},
       std::string("{") + note +
           R"("label":"Served within 15 min","lower_is_better":false,"previous_value":100.0,"unit_metric":"service_level","value":100.0})"},
      // The 120-second wait is not within 2 minutes.
      {{"service-level-kpi", R"({"threshold_minutes":2})", ""},
       std::string("{") + note +
           R"("label":"Served within 2 min","lower_is_better":false,"previous_value":100.0,"unit_metric":"service_level","value":66.7})"},
      {{"service-level-kpi", R"({"threshold_minutes":1,"show_comparison":false})", ""},
       std::string("{") + note +
           R"("label":"Served within 1 min","lower_is_better":false,"unit_metric":"service_level","value":33.3})"},
      // Orders without lines count 0 items.
      {{"avg-items-per-order-kpi", "", ""}, R"({"previous_value":3.0,"unit_metric":"item_count","value":0.0})"},
      {{"avg-points-per-order-kpi", "", ""}, R"({"previous_value":4.0,"unit_metric":"points_per_order","value":2.3})"},
      {{"avg-points-per-order-kpi", R"({"show_comparison":false})", ""},
       R"({"unit_metric":"points_per_order","value":2.3})"},
  };
  for (const auto& [c, want] : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    EXPECT_EQ(rowsText(*rows), "[" + want + "]") << c.key << " " << c.config;
  }

  // Nothing measured now: no value and no period before.
  const auto far = zoned(w.chi, 1900000000), farEnd = zoned(w.chi, 1900086400);
  const std::pair<const char*, const char*> empty[] = {
      {"wait-time-kpi",
       R"([{"coverage_note":"No orders in this period","lower_is_better":true,"unit_metric":"wait_time","value":null}])"},
      {"avg-items-per-order-kpi", R"([{"unit_metric":"item_count","value":null}])"}};
  for (const auto& [key, want] : empty) {
    auto rows = run(key, w.fb, far, farEnd);
    ASSERT_TRUE(rows) << key;
    EXPECT_EQ(rowsText(*rows), want);
  }

  const std::pair<const char*, const char*> bad[] = {
      {R"({"dimension":"month"})", R"(unknown busy-pattern dimension: "month")"},
      {R"({"metric":"mode"})", R"(unknown timing metric: "mode")"},
      {R"({"show_comparison":"yes"})", "invalid KPI config: "},
      {R"({"threshold_minutes":"10"})", "invalid KPI config: "},
      {"{", "invalid cart timing config: "}};
  // The timing settings are read first: a lone brace gives the timing message, while a bad
  // show_comparison or threshold passes that step and is refused with the KPI message. The points
  // indicator checks both sets too, though its value rests on no time stamps.
  for (const char* key : {"wait-time-kpi", "service-level-kpi", "avg-points-per-order-kpi"}) {
    for (const auto& [config, want] : bad) {
      auto rows = run(key, w.fb, w.start, w.end, config);
      ASSERT_FALSE(rows) << key << " " << config;
      EXPECT_TRUE(rows.error().message.starts_with(want)) << key << ": " << rows.error().message;
    }
  }
}

}  // namespace
