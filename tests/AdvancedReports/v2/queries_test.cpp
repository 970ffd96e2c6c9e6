/*
 * Checks the building blocks under the report queries by calling them with literal values, so no
 * fixture rows are needed. A granularity name is first validated, then turned into an SQL format
 * or a label, and the enumeration must produce the same labels for a whole range, so that empty
 * buckets can be matched with query results. The remaining tests cover the registry against the
 * seeded catalogue, configuration lookup, number parsing and column selection. The tests share no
 * state and can run in any order.
 */
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <set>

#include "AdvancedReports/v2/queries/queries.h"
#include "AdvancedReports/v2/reports_v2.h"

namespace {

using namespace std::chrono_literals;
using helpers::ZonedTime;
using Ns = std::chrono::nanoseconds;
using Labels = std::vector<std::string>;

// Without a zone the wall-clock time is taken as UTC. With one, to_sys throws for a local time
// that a clock change skips or repeats, so callers must pick hours outside those gaps.
ZonedTime at(const date::time_zone* z, date::year_month_day day, Ns tod) {
  const auto local = date::local_days{day} + tod;
  if (z == nullptr) return {date::sys_time<Ns>{local.time_since_epoch()}, nullptr};
  return {z->to_sys(local), z};
}

TEST(QueryRegistry, HoldsTheFiftyCatalogueKeys) {
  const auto& r = queries::QueryRegistry();
  EXPECT_EQ(r.size(), 50u);
  // A set, so a key seeded twice would leave fewer than 50. With 50 on both sides and each seeded
  // key found, no registered query is missing from the catalogue.
  std::set<std::string> seeded;
  for (const auto& e : AdvancedReportsV2::catalogSeed()) seeded.insert(e.QueryKey);
  for (const auto& key : seeded) EXPECT_NE(queries::findQuery(key), nullptr) << key;
  EXPECT_EQ(seeded.size(), 50u);
  EXPECT_EQ(queries::findQuery("no-such-key"), nullptr);
}

TEST(TimeBuckets, GranularityAndLabels) {
  // Empty means month. Names are case-sensitive, so "Month" is refused just like an unknown word.
  EXPECT_EQ(*queries::parseGranularity(""), "month");
  for (const char* bad : {"Month", "year"}) {
    auto g = queries::parseGranularity(bad);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, fmt::format("unknown granularity: \"{}\"", bad));
  }
  // %x is the year that the ISO week belongs to and must go with %v. With %Y, 31 December 2024
  // would become 2024-W01.
  EXPECT_EQ(*queries::sqlBucketFormat("week"), "%x-W%v");
  // The ? is the target zone, which the caller has to bind. The source offset is fixed at +00:00,
  // so the result relies on a database session in UTC.
  EXPECT_EQ(*queries::sqlBucketExpr("o.unixTime", "day"),
            "DATE_FORMAT(CONVERT_TZ(FROM_UNIXTIME(o.unixTime), '+00:00', ?), '%Y-%m-%d')");
  EXPECT_FALSE(queries::sqlBucketExprDatetime("d.at", "hour"));

  struct Case {
    date::year_month_day day;
    const char* g;
    const char* want;
  };
  using date::year;
  // An ISO week belongs to the year of its Thursday. For 31 December 2024 that is 2 January 2025,
  // hence 2025-W01; for 1 January 2021 it is 31 December 2020, hence 2020-W53.
  const Case cases[] = {{year{2024} / 12 / 31, "week", "2025-W01"},
                        {year{2021} / 1 / 1, "week", "2020-W53"},
                        {year{2025} / 3 / 7, "day", "2025-03-07"},
                        {year{2025} / 3 / 7, "", "2025-03"}};
  for (const auto& c : cases) {
    EXPECT_EQ(*queries::goBucketLabel(at(nullptr, c.day, 12h), c.g), c.want);
  }
  // An instant is labelled in the zone given: 03:00 UTC on 1 March is still February in Chicago.
  const auto* chi = date::locate_zone("America/Chicago");
  const int64_t unix = date::sys_seconds{date::sys_days{year{2025} / 3 / 1} + 3h}.time_since_epoch().count();
  EXPECT_EQ(*queries::bucketKey(unix, chi, "month"), "2025-02");
  EXPECT_EQ(*queries::bucketKey(unix, nullptr, "month"), "2025-03");
}

TEST(TimeBuckets, EnumerateEveryBucketTheRangeTouches) {
  using date::year;
  const auto* chi = date::locate_zone("America/Chicago");
  // The end has an earlier time of day than the start. Steps of 24 hours from the start would
  // reach 9 March 10:00 and then pass the end, losing 10 March; steps of seven days would lose
  // W11.
  const auto from = at(nullptr, year{2025} / 3 / 5, 10h), to = at(nullptr, year{2025} / 3 / 10, 9h);
  EXPECT_EQ(queries::enumerateBuckets(from, to, nullptr, "week"), (Labels{"2025-W10", "2025-W11"}));
  EXPECT_EQ(queries::enumerateBuckets(from, to, nullptr, "day"),
            (Labels{"2025-03-05", "2025-03-06", "2025-03-07", "2025-03-08", "2025-03-09", "2025-03-10"}));
  EXPECT_EQ(queries::enumerateBuckets(from, to, nullptr, "month"), (Labels{"2025-03"}));
  // A reversed range is empty, not an error, while a range of a single instant still touches one
  // bucket.
  EXPECT_TRUE(queries::enumerateBuckets(to, from, nullptr, "day").empty());
  EXPECT_EQ(queries::enumerateBuckets(from, from, nullptr, "day"), (Labels{"2025-03-05"}));
  // Both daylight-saving days of Chicago: every local date once.
  EXPECT_EQ(queries::enumerateBuckets(at(chi, year{2025} / 3 / 8, 12h), at(chi, year{2025} / 3 / 10, 1h), chi, "day"),
            (Labels{"2025-03-08", "2025-03-09", "2025-03-10"}));
  // 2 November has 25 hours in Chicago, so adding 24 hours to its midnight lands on the same date
  // again. The end at exactly midnight still counts as touching 3 November.
  EXPECT_EQ(queries::enumerateBuckets(at(chi, year{2025} / 11 / 1, 23h), at(chi, year{2025} / 11 / 3, 0h), chi, "day"),
            (Labels{"2025-11-01", "2025-11-02", "2025-11-03"}));
  // February lies outside the range but is among the labels passed in, so it is kept; March is in
  // both and appears once.
  auto series = queries::seriesBuckets(at(nullptr, year{2025} / 3 / 1, 0h), at(nullptr, year{2025} / 3 / 31, 23h),
                                       "month", {"2025-02", "2025-03"});
  ASSERT_TRUE(series);
  EXPECT_EQ(*series, (Labels{"2025-02", "2025-03"}));
  EXPECT_FALSE(queries::bucketLabelsInRange(from, to, "year"));
}

TEST(QueryConfiguration, ConfigHasKeyTellsASetValueFromTheDefault) {
  struct Case {
    const char* config;
    bool want;
  };
  // Empty text and null count as not set, but false, 0 and a single space are values. A
  // configuration that is not an object has no keys and raises no error.
  const Case cases[] = {{"", false},
                        {"null", false},
                        {"[1]", false},
                        {R"({"granularity": ""})", false},
                        {R"({"granularity": null})", false},
                        {R"({"other": "day"})", false},
                        {R"({"granularity": "day"})", true},
                        {R"({"granularity": false})", true},
                        {R"({"granularity": 0})", true},
                        {R"({"granularity": " "})", true}};
  for (const auto& c : cases) EXPECT_EQ(queries::configHasKey(c.config, "granularity"), c.want) << c.config;
}

TEST(QueryRows, DecimalTextBecomesTheRowsType) {
  // RowValue equality also compares the type held, so "12.000" must become an integer and not the
  // float 12.0. Text that is not a number gives the empty alternative instead of a zero.
  EXPECT_EQ(queries::integerFromText("42"), queries::RowValue(int64_t{42}));
  EXPECT_EQ(queries::integerFromText("12.000"), queries::RowValue(int64_t{12}));
  EXPECT_EQ(queries::floatFromText("2.5"), queries::RowValue(2.5));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(queries::floatFromText("")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(queries::integerFromText("x")));
}

TEST(OrdersColumns, NormalisedToTheTablesOwnOrder) {
  auto cols = queries::NormalizeOrdersColumns({"member_name", "datetime", "member_name"});
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (Labels{"datetime", "member_name"}));
  // An empty selection means the default columns, whereas one unknown name refuses the whole list.
  EXPECT_EQ(*queries::NormalizeOrdersColumns({}), queries::OrdersTableDefaultColumns());
  auto bad = queries::NormalizeOrdersColumns({"datetime", "shoe_size"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown orders table column: \"shoe_size\"");
  EXPECT_EQ(queries::OrdersTableColumns().size(), 12u);
}

}  // namespace
