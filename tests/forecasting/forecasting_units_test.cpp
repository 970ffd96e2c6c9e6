// The pure parts of forecasting: the holiday calendar, the forecast days, the float texts of the
// request bodies, the answer builders and the dashboard arithmetic, the archive's files and names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "forecasting/forecasting.h"
#include "forecasting/routes/routes.h"
#include "support/log_capture.h"

namespace {

using namespace forecasting;
using J = nlohmann::ordered_json;

base::TimePoint utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return base::TimePoint(date::sys_days(date::year(y) / m / d)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

TEST(MLHolidays, ActualAndObservedDates) {
  // The cases go in pairs around weekend dates. December 26, 2026 is a Saturday, so the 26th
  // itself and Monday the 28th both count, but not Sunday the 27th. July 1, 2028 is a Saturday as
  // well and gives July 3. September 30 counts from 2021 on, and Easter Sunday does not count
  // while the Friday and Monday around it do.
  struct Case {
    int y;
    unsigned m, d;
    bool holiday;
  } cases[] = {
      {2026, 12, 25, true},  {2026, 12, 26, true},  {2026, 12, 27, false}, {2026, 12, 28, true},
      {2028, 7, 1, true},    {2028, 7, 2, false},   {2028, 7, 3, true},    {2020, 9, 30, false},
      {2021, 9, 30, true},   {2026, 4, 3, true},    {2026, 4, 6, true},    {2026, 4, 5, false},
      {2026, 5, 18, true},   {2026, 8, 3, true},    {2026, 9, 7, true},    {2026, 10, 12, true},
      {2022, 12, 25, true},  {2022, 12, 26, true},  {2022, 12, 27, true},  {2022, 12, 28, false},
      {2027, 1, 1, true},    {2022, 1, 3, true},    {2026, 11, 11, true},  {2026, 3, 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCanadianHoliday(c.y, c.m, c.d), c.holiday) << c.y << "-" << c.m << "-" << c.d;
  }
  // The 25th, the 26th and the observed 28th: the actual and the observed date are counted
  // separately.
  EXPECT_EQ(holidaysInMonth(2026, 12), 3);
  EXPECT_EQ(holidaysInMonth(2022, 12), 3);  // Christmas on a Sunday: 25, 26 and 27
  EXPECT_EQ(holidaysInMonth(2026, 2), 0);
}

TEST(MLFloatText, ShortestOfItsOwnWidth) {
  EXPECT_EQ(shortestFloat32(0.1F), "0.1");
  EXPECT_EQ(shortestFloat32(1.0F), "1");
  // Widening the float to double first would give 0.3333333432674408, so the text has to be made
  // at the width of the value itself. Whole numbers get no decimal point.
  EXPECT_EQ(shortestFloat32(static_cast<float>(1.0 / 3)), "0.33333334");
  EXPECT_EQ(shortestFloat64(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(shortestFloat64(10), "10");
}

TEST(MLForecastDays, LastOpenDayAndWeekdays) {
  // Open Monday (0) and Thursday (3); gathered on Wednesday 2026-12-09.
  const weekdayHours hours = hoursOpenByDayOfWeek(
      {{0, 9, 0, 12, 30}, {3, 10, 0, 9, 0}, {3, 13, 0, 15, 15}, {3, 16, 0, 17, 0}});
  EXPECT_FLOAT_EQ(hours.at(0), 3.5F);
  EXPECT_FLOAT_EQ(hours.at(3), 3.25F);  // the entry closing before it opens adds nothing
  // Without a zone the days are counted in UTC.
  const auto days = build2ADays(utc(2026, 12, 9), nullptr, hours, {}, {});
  ASSERT_EQ(days.size(), 14U);
  // The first day, a Wednesday, already reads 2, because the search for the last open day goes
  // back before the range to Monday. Thursday is open and gives 0, the count climbs to 3 by
  // Sunday, and the next Monday resets it.
  const int64_t since[] = {2, 0, 1, 2, 3, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(days[i].daysSinceLastOpen, since[i]) << days[i].date;
  EXPECT_EQ(days[0].date, "2026-12-09");
  EXPECT_EQ(days[0].dayOfWeek, 2);
  EXPECT_EQ(days[5].dayOfWeek, 0);
  EXPECT_FLOAT_EQ(days[1].hoursOpenToday, 3.25F);
  EXPECT_FLOAT_EQ(days[0].demandWeightIndex, 1);  // no macro row: 1
  EXPECT_FLOAT_EQ(days[0].tempHigh, 0);           // no weather: 0
}

TEST(MLForecastDays, SpringChangeShortensTheElapsedDay) {
  const auto* zone = date::locate_zone("America/Toronto");
  // Open only on Saturdays; 2026-03-08 (Sunday) has 23 hours, so from Monday on the count is one short.
  const weekdayHours hours = {{5, 8.0F}};
  // The start is local midnight turned into an instant, because the builder takes an instant and
  // finds the local days by the zone.
  const auto start = date::floor<std::chrono::seconds>(zone->to_sys(date::local_days(date::year(2026) / 3 / 7)));
  const auto days = build2ADays(start, zone, hours, {}, {});
  EXPECT_EQ(days[0].daysSinceLastOpen, 0);
  EXPECT_EQ(days[1].daysSinceLastOpen, 1);
  EXPECT_EQ(days[2].daysSinceLastOpen, 1);  // 47 hours after the open day
  // 71 hours after the open day: whole days of 24 hours are counted, so this is 2 and not 3.
  EXPECT_EQ(days[3].daysSinceLastOpen, 2);
  // Only the elapsed count is affected; the date labels still move on one calendar day at a time.
  EXPECT_EQ(days[2].date, "2026-03-09");
  // Across the change back nothing shifts: 25 hours still read as one day.
  const auto fall = date::floor<std::chrono::seconds>(zone->to_sys(date::local_days(date::year(2026) / 10 / 31)));
  const auto back = build2ADays(fall, zone, hours, {}, {});
  EXPECT_EQ(back[1].date, "2026-11-01");
  EXPECT_EQ(back[1].daysSinceLastOpen, 1);
  EXPECT_EQ(back[2].daysSinceLastOpen, 2);  // 49 hours
}

TEST(MLForecastDays, MacroWeatherAndHolidays) {
  // The row holds the demand, supply, families and volunteer indexes in that order, each with its
  // own value so that a swapped field shows.
  macroIndexMap macro{{"2026-12-25", {"2026-12-25", 1.25, 0.5, 2, 3}}};
  // Weather is given only for the 24th and indexes only for the 25th, so each day has to fall back
  // for one source while using the other.
  std::map<std::string, mlWeatherDay> weather{{"2026-12-24", {"2026-12-24", -3.5F, -10.25F, 4.0F}}};
  const auto days = build2ADays(utc(2026, 12, 24), nullptr, {}, macro, weather);
  EXPECT_FLOAT_EQ(days[0].tempHigh, -3.5F);
  EXPECT_FLOAT_EQ(days[1].tempHigh, 0);
  EXPECT_FLOAT_EQ(days[1].demandWeightIndex, 1.25F);
  EXPECT_DOUBLE_EQ(days[1].volunteerDemandIndex, 3);
  EXPECT_EQ(days[1].isHoliday, 1);
  EXPECT_EQ(days[0].isHoliday, 0);
  // With no opening hours at all there is no day to count from, and the count stays 0 instead of
  // growing.
  for (const auto& d : days) EXPECT_EQ(d.daysSinceLastOpen, 0);  // never open
}

TEST(MLRequests, TwoBBodyLeavesOutEmptyItemsAndKeepsKeyOrder) {
  // A food bank with an unknown postal area has the code -1, which is sent as it is.
  auto req = NewForecast2BItemLevelRequest(7, -1, 2, {{"2026-12", 12, 3, 0.1F, 1}}, {});
  // The whole text is compared, not the parsed object, since only the text shows the order of the
  // keys and that 0.1F is written as 0.1.
  EXPECT_EQ(*req.toJSON(),
            R"({"foodbank_id":7,"postal_code_fsa_enc":-1,"foodbank_size_tier":2,"months":[{"month":"2026-12",)"
            R"("month_of_year":12,"holidays_in_month":3,"demand_weight_index":0.1,"supply_weight_index":1}]})");
  req.items.push_back({3, std::vector<float>(2, 0.5F)});
  EXPECT_NE(req.toJSON()->find(R"("items":[{"item_id":3,"pca":[0.5,0.5]}])"), std::string::npos);
  Forecast2ARequest bad;
  // JSON has no way to write a NaN, so the conversion has to report an error rather than produce a
  // body.
  bad.avgFamilies = std::nan("");
  EXPECT_FALSE(bad.toJSON());
}

TEST(MLRequests, HorizonAndMonthMeans) {
  // The limits are 1 and 24: values outside are moved to the nearer one.
  EXPECT_EQ(clampHorizonMonths(0), 1);
  EXPECT_EQ(clampHorizonMonths(-4), 1);
  EXPECT_EQ(clampHorizonMonths(30), 24);
  EXPECT_EQ(clampHorizonMonths(6), 6);
  macroIndexMap m;
  // Demand runs from 1 to 10, with a mean of 55 / 10 = 5.5, over just the days that have a row and
  // not over the 31 days of March.
  for (int d = 1; d <= 10; ++d) {
    const auto t = fmt::format("2026-03-{:02d}", d);
    m[t] = {t, static_cast<double>(d), 2, 0, 0};
  }
  const auto mean = monthlyMacroMean(m, 2026, 3);
  EXPECT_DOUBLE_EQ(mean.demand, 5.5);
  EXPECT_DOUBLE_EQ(mean.supply, 2);
  // A month without rows gets the neutral index 1, not 0, which would wipe out the weight.
  const auto none = monthlyMacroMean(m, 2026, 4);
  EXPECT_DOUBLE_EQ(none.demand, 1);
  EXPECT_EQ(monthToFirstOfMonth("2026-03"), "2026-03-01");
  // A text that already has a day is returned as it came, without being moved to the first.
  EXPECT_EQ(monthToFirstOfMonth("2026-03-15"), "2026-03-15");
  // An unknown size falls into the middle tier. The first tier includes 500 itself, and the third
  // begins at 2000.
  EXPECT_EQ(classifySizeTier(std::nullopt), 2);
  EXPECT_EQ(classifySizeTier(500), 1);
  EXPECT_EQ(classifySizeTier(500.5), 2);
  EXPECT_EQ(classifySizeTier(2000), 3);
}

TEST(MLStoredForecasts, HorizonCapTotalsAndSeries) {
  // Unlike clampHorizonMonths, which turns 0 into 1, an unreadable or out-of-range text here gives
  // the full 24 months.
  for (auto [raw, want] : std::vector<std::pair<std::string, int>>{
           {"", 24}, {"0", 24}, {"-3", 24}, {"25", 24}, {"abc", 24}, {"6", 6}, {"24", 24}, {"1", 1}}) {
    EXPECT_EQ(parseHorizonMonths(raw), want) << raw;
  }
  std::vector<forecastMonthlyReadRow> rows = {
      {1, "Beans", "2026-12", 1, 2, 3}, {1, "Beans", "2027-01", 1, 1, 1}, {1, "Beans", "2027-02", 5, 5, 5},
      {2, "", "2026-12", 10, 20, 30},   {2, "", "2027-02", 1, 1, 1},
  };
  // The cap goes by calendar month, not by rows per item. December and January stay, so the
  // February row of item 2 is dropped although it is only that item's second row.
  const auto cut = capMonthlyRowsToHorizon(rows, 2);
  ASSERT_EQ(cut.size(), 3U);
  EXPECT_EQ(capMonthlyRowsToHorizon(rows, 12).size(), rows.size());
  // December adds up both items (1 + 10, 2 + 20 and 3 + 30), while January has item 1 alone.
  EXPECT_EQ(buildMonthlyTotal(cut), J::parse(R"([{"target_month":"2026-12","demand":11.0,"supply":22.0,"hunger_gap":33.0},
    {"target_month":"2027-01","demand":1.0,"supply":1.0,"hunger_gap":1.0}])"));
  // Item 2 is missing from the category map and must come out with a null category, not an empty
  // text.
  const auto series = buildMonthlyItemSeries(cut, {{1, "Canned"}});
  ASSERT_EQ(series.size(), 2U);
  EXPECT_EQ(series[0]["category"], "Canned");
  EXPECT_TRUE(series[1]["category"].is_null());
  EXPECT_EQ(series[1]["item_name"], "");
  EXPECT_EQ(series[0]["months"].size(), 2U);
  // No rows must give an empty array, not null, so that a reader can always loop over it.
  EXPECT_EQ(buildDailyItemSeries({}, {}), J::array());
}

TEST(MLStrategic, CategoriesAndCacheLifetime) {
  Forecast2BResponse res;
  res.modelVersion2B = "v9";
  // Item 1 lists January before December, so the checks on the first month below also prove that
  // the months get sorted.
  res.items = {{1, {{"2027-01", 1, 2, 3, false}, {"2026-12", 1, 1, 1, true}}},
               {2, {{"2026-12", 10, 10, 10, false}}},
               {3, {{"2026-12", 100, 0, 0, false}}}};
  // Item 2 has no category and item 3 an empty one. Both land in "Uncategorized", whose December
  // demand is therefore 10 + 100 = 110; with item 1 the total is 111.
  const auto body = buildStrategicResponse(9, res, {{1, "canned"}, {3, ""}});
  EXPECT_EQ(body["categories"][0]["category"], "Uncategorized");  // upper case sorts before lower
  EXPECT_EQ(body["categories"][1]["category"], "canned");
  EXPECT_DOUBLE_EQ(body["categories"][0]["months"][0]["demand"].get<double>(), 110);
  EXPECT_EQ(body["total"][0]["target_month"], "2026-12");
  EXPECT_DOUBLE_EQ(body["total"][0]["demand"].get<double>(), 111);
  // The horizon is the fixed one of the answer and not the number of months found, which is 2
  // here.
  EXPECT_EQ(body["horizon_months"], 6);
  EXPECT_TRUE(body["opted_out"].get<bool>());
  const auto empty = buildStrategicResponse(9, {}, {});
  EXPECT_EQ(empty["total"], J::array());
  EXPECT_EQ(empty["categories"], J::array());
  EXPECT_TRUE(empty["opt_in_cta"]["message"].is_string());

  const auto* toronto = date::locate_zone("America/Toronto");
  auto noon = optedOutCacheParamsAt(toronto, utc(2026, 12, 9, 17));  // 12:00 local
  EXPECT_EQ(noon.localDate, "2026-12-09");
  // The lifetime ends at 23:59:59 local time, one second short of midnight, so an entry does not
  // outlive the local date it belongs to.
  EXPECT_EQ(noon.ttl, std::chrono::hours(11) + std::chrono::minutes(59) + std::chrono::seconds(59));
  auto last = optedOutCacheParamsAt(toronto, utc(2026, 12, 10, 4, 59, 59) + std::chrono::milliseconds(500));
  EXPECT_EQ(last.localDate, "2026-12-09");
  // Half a second before midnight nothing would be left, so the lifetime has a lower limit of 60
  // seconds.
  EXPECT_EQ(last.ttl, std::chrono::seconds(60));
  auto inUTC = optedOutCacheParamsAt(nullptr, utc(2026, 12, 10, 2));
  // The same instant is still December 9 in Toronto; without a zone the UTC date is used.
  EXPECT_EQ(inUTC.localDate, "2026-12-10");
}

TEST(MLDashboard, RollingAccuracyWindow) {
  // The absolute errors are 2, 2 and 1. The first window holds a single value; the last gives (2 +
  // 1) / 2 = 1.5 for the mean error and (2 + 1) / (20 + 0) = 0.15 for the weighted one.
  const auto mw = rollingMAEAndWAPE({10, 20, 0}, {12, 18, 1}, 2);
  ASSERT_EQ(mw.mae.size(), 3U);
  EXPECT_DOUBLE_EQ(mw.mae[0], 2);
  EXPECT_DOUBLE_EQ(mw.mae[1], 2);
  EXPECT_DOUBLE_EQ(mw.mae[2], 1.5);
  EXPECT_DOUBLE_EQ(mw.wape[0], 0.2);
  EXPECT_NEAR(mw.wape[1], 4.0 / 30, 1e-12);
  EXPECT_DOUBLE_EQ(mw.wape[2], 0.15);
  const auto zero = rollingMAEAndWAPE({0, -1}, {1, 1}, 0);  // a window below 1 counts as 1
  EXPECT_DOUBLE_EQ(zero.mae[1], 2);
  // The actual values in the window add up to 0, so there is nothing to divide by.
  EXPECT_TRUE(std::isnan(zero.wape[0]));

  // Demand has both values on each day, while the other indexes have an actual value without a
  // prediction. Those must still appear as series, with no points.
  std::vector<MLPredictedVsActualPoint> rows(2);
  rows[0] = {"2025-01-01", 0, 1.0, 5, std::nullopt, 0, std::nullopt, 0, std::nullopt};
  rows[1] = {"2025-01-02", 4, 2.0, 5, std::nullopt, 0, std::nullopt, 0, std::nullopt};
  const auto series = buildAccuracySeries(rows, 30);
  ASSERT_EQ(series.size(), 4U);
  EXPECT_EQ(series[0]["index"], "demand");
  // A ratio that is not a number is sent as null, while the mean error of the same point stays
  // usable.
  EXPECT_TRUE(series[0]["points"][0]["wape"].is_null());
  EXPECT_DOUBLE_EQ(series[0]["points"][0]["mae"].get<double>(), 1);
  EXPECT_EQ(series[1]["points"], J::array());
}

TEST(MLDashboard, ChampionsAndStats) {
  auto entry = [](int64_t id, std::string tier, base::TimePoint at, bool promoted) {
    MLRegistryEntry e;
    e.ID = id;
    // Derived from the id, so that the regeneration number in the answer tells which entry was
    // chosen.
    e.RegenerationNumber = id * 11;
    e.ModelTier = std::move(tier);
    e.TrainingDate = at;
    e.PromotedToProduction = promoted;
    return e;
  };
  const std::vector<MLRegistryEntry> entries = {
      entry(1, "B", utc(2026, 1, 1), true), entry(2, "B", utc(2026, 1, 1), true),
      entry(3, "A", utc(2026, 2, 1), true), entry(4, "A", utc(2026, 3, 1), false)};
  // Entry 4 is newer than 3 but not promoted, so 3 leads tier A. From February 1 to 23:00 on
  // February 11 is 10 days and 23 hours, and only the whole days count.
  const auto champs = currentChampions(entries, utc(2026, 2, 11, 23));
  ASSERT_EQ(champs.size(), 2U);
  EXPECT_EQ(champs[0]["model_tier"], "A");
  EXPECT_EQ(champs[0]["age_days"], 10);
  EXPECT_EQ(champs[1]["regeneration_number"], 11);  // equal dates: the first one met
  // Promotion plays no part here: the newest date comes from the entry that is not promoted.
  EXPECT_EQ(maxTrainingDate(entries), utc(2026, 3, 1));
  EXPECT_FALSE(maxTrainingDate({}));
  const auto none = forecastStats({});
  // The four indexes are listed even without any rows, each with a count of 0.
  ASSERT_EQ(none.size(), 4U);
  EXPECT_EQ(none[3]["count"], 0);
  const auto stats = forecastStats({{"a", 1, 0, 0, 0}, {"b", 3, 0, 0, 0}});
  EXPECT_DOUBLE_EQ(stats[0]["mean"].get<double>(), 2);
  EXPECT_DOUBLE_EQ(stats[0]["max"].get<double>(), 3);
  // The weights must be an object whose values are numbers; a list or a text value gives no
  // weights at all.
  EXPECT_FALSE(parseEvaluationWeights(std::string("[1,2]")));
  EXPECT_FALSE(parseEvaluationWeights(std::string("{\"a\":\"x\"}")));
  EXPECT_EQ(parseEvaluationWeights(std::string("{\"b\":1,\"a\":0.5}"))->size(), 2U);
}

TEST(MLArchive, SettingsAndBucketURIs) {
  // An accepted prefix ends in exactly one slash, or is empty when the address names just the
  // bucket. Blanks around the address are ignored, but the scheme must be in lower case, and
  // blanks alone count as not set.
  struct Case {
    const char* uri;
    bool ok;
    const char* bucket;
    const char* prefix;
    const char* error;
  } cases[] = {
      {"s3://archive/runs", true, "archive", "runs/", ""},
      {" s3://archive ", true, "archive", "", ""},
      {"s3://archive/", true, "archive", "", ""},
      {"s3:///runs", false, "", "", "ML_OUTPUT_S3_URI has no bucket: \"s3:///runs\""},
      {"S3://archive/runs", false, "", "", "ML_OUTPUT_S3_URI must be an s3:// URI, got \"S3://archive/runs\""},
      {"gs://archive", false, "", "", "ML_OUTPUT_S3_URI must be an s3:// URI, got \"gs://archive\""},
      {"  ", false, "", "", "ML_OUTPUT_S3_URI is not set"},
  };
  for (const auto& c : cases) {
    auto r = parseMLOutputURI(c.uri);
    // Fatal, since the branches below read either the value or the error and only the expected one
    // exists.
    ASSERT_EQ(r.has_value(), c.ok) << c.uri;
    if (c.ok) {
      EXPECT_EQ(r->bucket, c.bucket);
      EXPECT_EQ(r->prefix, c.prefix);
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(parseS3URI("s3://").error().message, "s3 URI has no bucket: \"s3://\"");
  EXPECT_EQ(parseS3URI("s3://models/bundles")->prefix, "bundles/");
  // The code is the first three characters after trimming and upper-casing; a shorter text gives
  // an empty code rather than a partial one.
  EXPECT_EQ(normalizeFSA("  k1a 0b1 "), "K1A");
  EXPECT_EQ(normalizeFSA(" k1 "), "");
}

// Listing pages served from memory: each page's folders, then the token of the next.
class pagedS3 final : public mlS3API {
 public:
  // A page's token is its index in this list written as a number, and the empty token stands for
  // page 0.
  std::vector<std::vector<std::string>> pages;
  std::vector<std::string> seenTokens;
  // Finding the newest folder works from the listing alone, so reading an object always fails
  // here.
  base::Result<std::string> GetObject(std::string_view, std::string_view) override { return base::Fail("none"); }
  base::Result<ListPage> ListObjectsV2(std::string_view, std::string_view, std::string_view delimiter,
                                       std::string_view token) override {
    EXPECT_EQ(delimiter, "/");
    seenTokens.emplace_back(token);
    const size_t at = token.empty() ? 0 : std::stoul(std::string(token));
    ListPage p;
    p.commonPrefixes = pages.at(at);
    // The last page carries no token, which is what ends the caller's loop.
    if (at + 1 < pages.size()) p.nextContinuationToken = std::to_string(at + 1);
    return p;
  }
};

TEST(MLModelBundles, NewestFolderAcrossPagesAndTheHourlyRetry) {
  pagedS3 s3;
  // The newest folder is on the first page and older ones follow, so the result is wrong if the
  // search keeps the last page's folder instead of comparing across pages.
  s3.pages = {{"m/2026-01-05/", "m/2026-03-01/"}, {"m/2025-12-31/"}, {"m/2026-02-28/"}};
  EXPECT_EQ(*newestS3Subfolder(Ctx{}, s3, "b", "m/"), "m/2026-03-01/");
  EXPECT_EQ(s3.seenTokens, (std::vector<std::string>{"", "1", "2"}));
  s3.pages = {{}};
  EXPECT_EQ(newestS3Subfolder(Ctx{}, s3, "b", "m/").error().message, "no model-bundle folders under s3://b/m/");

  ::unsetenv("ML_MODELS_S3_URI");
  auto previous = logging::DefaultHandler();
  auto capture = std::make_shared<testutil::CapturingHandler>();
  logging::SetDefaultHandler(capture);
  auto& enc = getFSAEncoder();
  enc.resetForTest();
  EXPECT_EQ(enc.encode(Ctx{}, "K1A 0B1"), -1);
  // Offsets are measured from the real clock and do not add up: this is 59 minutes after the first
  // attempt, and the later one is 61.
  base::SetOffsetForTest(std::chrono::minutes(59));
  EXPECT_EQ(enc.encode(Ctx{}, "K1A 0B1"), -1);  // no new attempt within the hour
  EXPECT_EQ(enc.encode(Ctx{}, "K1"), -1);       // too short: no lock, no attempt
  base::SetOffsetForTest(std::chrono::minutes(61));
  EXPECT_EQ(enc.encode(Ctx{}, "K1A 0B1"), -1);
  base::SetOffsetForTest(std::chrono::nanoseconds(0));
  logging::SetDefaultHandler(previous);
  enc.resetForTest();
  int attempts = 0;
  for (const auto& l : capture->Lines()) {
    if (l.message != "ml fsa encoder: load failed, encoding all FSAs as -1 until available") continue;
    ++attempts;
    const auto* v = l.Find("error");
    ASSERT_TRUE(v != nullptr && std::holds_alternative<logging::ErrorValue>(*v));
    EXPECT_EQ(std::get<logging::ErrorValue>(*v).text, "ML_MODELS_S3_URI is not set");
  }
  // One attempt at the start and one after 61 minutes; the calls in between answered -1 without
  // trying.
  EXPECT_EQ(attempts, 2);
}

TEST(MLArchive, CSVFiles) {
  // Blanks around names and values are trimmed and the empty line is skipped. The third column is
  // optional, so both an empty field and a row that ends before it leave WAPE unset.
  auto eval = parseEvalMetricsCSV("model, MAE ,MAPE_%,WAPE_%\n m1 ,1.5,2,\n\nm2,1,2,0.5\nm3,1,2\n");
  ASSERT_TRUE(eval) << eval.error().message;
  ASSERT_EQ(eval->size(), 3U);
  EXPECT_EQ((*eval)[0].Model, "m1");
  EXPECT_FALSE((*eval)[0].WAPE);
  EXPECT_DOUBLE_EQ(*(*eval)[1].WAPE, 0.5);
  EXPECT_FALSE((*eval)[2].WAPE);
  // The first two lack a required column, the third has a value that is no number, and the fourth
  // has a row too short for a required column.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"MAE,MAPE_%\n1,2\n", "eval_metrics.csv missing 'model' column"},
      {"model,MAE\nx,1\n", "eval_metrics.csv missing 'MAPE_%' column"},
      {"model,MAE,MAPE_%\nx,abc,1\n", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"model,MAE,MAPE_%\nx,1\n", "missing column at index 2"},
  };
  for (const auto& c : bad) {
    auto r = parseEvalMetricsCSV(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(readCSV("a,b\nx\"y,1\n"));  // a quote inside an unquoted field
  // A blank before the opening quote is skipped, the comma inside the quotes does not split the
  // field, and the doubled quote stands for one.
  auto quoted = readCSV("a,b\n \"x,\"\"y\",2\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->rows[0][0], "x,\"y");
  // Names are trimmed before they are indexed, and when a name occurs twice the later position
  // wins.
  EXPECT_EQ(headerIndex({"a", " b ", "a"}).at("a"), 2U);
  EXPECT_TRUE(parseEvalMetricsCSV("model,MAE,MAPE_%\n")->empty());

  const std::string head = "target_date,demand_weight_index,supply_weight_index,families_served_index,volunteer_demand_index\n";
  auto f = parseForecastsCSV(head + "2025-03-07 00:00:00,1,2,3,4\n");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ((*f)[0].TargetDate, utc(2025, 3, 7));
  auto wrong = parseForecastsCSV(head + "07/03/2025,1,2,3,4\n");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("macro_forecasts.csv bad target_date \"07/03/2025\": "));
  // The columns are looked up in order, so the first one missing is named.
  EXPECT_EQ(parseForecastsCSV("target_date\n").error().message, "macro_forecasts.csv missing \"demand_weight_index\" column");
}

TEST(MLArchive, RunNamesAndLeadTime) {
  EXPECT_EQ(parseRunFolderTime("2025-03-07_14-05-09"), utc(2025, 3, 7, 14, 5, 9));
  // An hour of one digit is accepted.
  EXPECT_EQ(parseRunFolderTime("2025-03-07_4-05-09"), utc(2025, 3, 7, 4, 5, 9));
  // The whole name has to match: a date without a time, a month or hour out of range, and extra
  // text after the seconds are all refused.
  for (const char* bad : {"2025-03-07", "2025-13-07_14-05-09", "9999-03-07_14-05-09", "2025-03-07_24-00-00", "../x", "2025-03-07_14-05-09/.."}) {
    EXPECT_FALSE(parseRunFolderTime(bad)) << bad;
  }
  // March 10 is 3 days ahead with an error of |5 - 4| = 1, and March 7 is 0 days ahead with |2 -
  // 1.5| = 0.5. March 6 lies before the run and March 11 has no actual value, so both drop out.
  const std::vector<mlForecastRow> rows = {{utc(2025, 3, 10), 5, 0, 0, 0},
                                           {utc(2025, 3, 7), 2, 0, 0, 0},
                                           {utc(2025, 3, 6), 1, 0, 0, 0},
                                           {utc(2025, 3, 11), 1, 0, 0, 0}};
  const macroIndexMap actual = {{"2025-03-06", {"2025-03-06", 1, 0, 0, 0}},
                                {"2025-03-07", {"2025-03-07", 1.5, 0, 0, 0}},
                                {"2025-03-10", {"2025-03-10", 4, 0, 0, 0}}};
  // The distance goes by date: March 10 begins less than three full days after 14:05 on March 7,
  // yet it counts as 3.
  const auto lead = buildLeadTime(utc(2025, 3, 7, 14, 5, 9), rows, actual);
  ASSERT_EQ(lead.size(), 4U);
  EXPECT_EQ(lead[0]["points"], J::parse(R"([{"days_ahead":0,"abs_error":0.5},{"days_ahead":3,"abs_error":1.0}])"));
  EXPECT_EQ(lead[3]["index"], "volunteer");

  // The first run lists m2 before m1 to show that the result is sorted by model, while the points
  // of a model follow the order of the runs passed in.
  std::map<std::string, std::vector<mlEvalRow>> evals = {{"r1", {{"m2", 1, 2, std::nullopt}, {"m1", 3, 4, 0.5}}},
                                                         {"r2", {{"m1", 5, 6, std::nullopt}}}};
  const auto trend = buildEvalTrend({"r1", "r2"}, evals);
  ASSERT_EQ(trend.size(), 2U);
  EXPECT_EQ(trend[0]["model"], "m1");
  EXPECT_EQ(trend[0]["points"][0]["run"], "r1");
  EXPECT_EQ(trend[0]["points"][1]["run"], "r2");
  EXPECT_TRUE(trend[0]["points"][1]["wape"].is_null());
}

}  // namespace
