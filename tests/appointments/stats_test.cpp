// The statistics package: the range rules, the calendar buckets and the five aggregations as tables
// of cases, and the three loads against the world's schema.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "appointments/appointmentstats/appointmentstats.h"
#include "appointments/appt_world.h"
#include "database/database.h"
#include "observability/logging/logging.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

namespace st = appointmentstats;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Checks the appointment statistics in two layers. The first tests pass hand-built rows to the
// range, bucket and aggregation functions, with utcDay and rowAt making the inputs and kStatTypes
// giving the type names. The last test inserts appointments into the world's schema and reads them
// back through the three load functions, so it alone needs a database. Several results are
// compared as dumped ordered JSON, which fixes the key order of the output as well as its values.
st::Time utcDay(int y, unsigned m, unsigned d) { return st::Time{date::sys_days{date::year{y} / m / d}}; }

// The row is created 24 hours before it starts and has no check-in or serving time, so it gives no
// wait sample until a test sets both.
st::Row rowAt(int64_t type, st::Time start, std::string status = "scheduled", std::string source = "client") {
  return st::Row{.TypeID = type, .ScheduledAt = start, .CreatedAt = start - hours(24), .Status = std::move(status),
                 .BookingSource = std::move(source)};
}

// Types 1 and 3 share a name on purpose, so that sorting by name has to fall back to the id. Type
// 2 has no colour, and 9 is left out so that tests can use it as an unknown id.
const std::map<int64_t, st::TypeInfo> kStatTypes = {
    {1, {1, "Shopping", "#112233"}}, {2, {2, "Delivery", ""}}, {3, {3, "Shopping", "#445566"}}};

TEST(AppointmentStatsRange, DatesAndLengthsAreCheckedInOrder) {
  struct Case {
    std::string start, end, error;  // empty: accepted
  };
  // Both ends count towards the length: 2025-01-01 to 2026-01-01 is 365 days apart, hence 366 days
  // and still accepted, while one day more makes 367. A date needs its zero padding and nothing
  // after it, and 2026-02-30 fails although its shape is right. With both dates bad ("x", "y") the
  // start is the one reported.
  const Case cases[] = {
      {"2024-01-01", "2024-12-31", ""},  // 366 days of a leap year
      {"2025-01-01", "2026-01-01", ""},  // 366 days
      {"2025-01-01", "2026-01-02", "range must be 366 days or fewer"},
      {"2026-03-04", "2026-03-04", ""},
      {"", "2026-03-04", "start must be YYYY-MM-DD"},
      {"2026-3-04", "2026-03-04", "start must be YYYY-MM-DD"},
      {"2026-03-4", "2026-03-04", "start must be YYYY-MM-DD"},
      {"2026-03-04x", "2026-03-04", "start must be YYYY-MM-DD"},
      {"2026-02-30", "2026-03-04", "start must be YYYY-MM-DD"},
      {"2026-03-04", "2026-03-04T00:00", "end must be YYYY-MM-DD"},
      {"x", "y", "start must be YYYY-MM-DD"},
      {"2026-03-04", "2026-03-03", "end must not be before start"},
  };
  for (const auto& c : cases) {
    auto got = st::ValidateRange(c.start, c.end);
    EXPECT_EQ(got.has_value(), c.error.empty()) << c.start << " " << c.end;
    // The error may be read only when there is no value. A case that is wrongly accepted has
    // already failed on the check above.
    if (!got) {
      EXPECT_EQ(got.error().message, c.error) << c.start << " " << c.end;
    }
  }
  auto r = st::ValidateRange("2026-03-04", "2026-03-05");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, utcDay(2026, 3, 4)) << "midnight UTC";
  // The second time is the start of the end day, not the midnight after it, which agrees with the
  // inclusive end that BucketLabels takes.
  EXPECT_EQ(r->second, utcDay(2026, 3, 5));
}

TEST(AppointmentStatsRange, TodayAndTheDefaultRangeAreInTheZone) {
  const auto* tokyo = date::locate_zone("Asia/Tokyo");
  const st::Time lateUTC = utcDay(2026, 3, 31) + hours(20);  // already April 1st in Tokyo
  // A null zone means UTC here and in the aggregations below. In Tokyo, nine hours ahead, 20:00 on
  // March 31st is already 05:00 on April 1st.
  EXPECT_EQ(st::Today(lateUTC, nullptr), "2026-03-31");
  EXPECT_EQ(st::Today(lateUTC, tokyo), "2026-04-01");
  // The default range is 90 days with today as the last: January 2nd to 31st is 30 days, February
  // 28, March 31 and April 1st one more. It is counted back from the zone's today, so both ends
  // move by a day between Tokyo and UTC.
  EXPECT_EQ(st::DefaultRange(lateUTC, tokyo), (std::pair<std::string, std::string>{"2026-01-02", "2026-04-01"}));
  EXPECT_EQ(st::DefaultRange(lateUTC, nullptr), (std::pair<std::string, std::string>{"2026-01-01", "2026-03-31"}));
}

TEST(AppointmentStatsBuckets, LabelsRunMondayWeeksAndFirstsOfMonths) {
  struct Case {
    st::Time start, end;
    std::string granularity;
    std::vector<std::string> labels;
  };
  // The first label names the bucket that holds the start, so it can lie before the range: January
  // 1st 2026 is a Thursday, and its week is labelled 2025-12-29, in the year before. In the same
  // way a month range from January 15th begins with 2026-01-01.
  const Case cases[] = {
      {utcDay(2026, 1, 1), utcDay(2026, 1, 14), "week", {"2025-12-29", "2026-01-05", "2026-01-12"}},
      {utcDay(2026, 1, 15), utcDay(2026, 3, 2), "month", {"2026-01-01", "2026-02-01", "2026-03-01"}},
      {utcDay(2026, 1, 30), utcDay(2026, 2, 2), "day", {"2026-01-30", "2026-01-31", "2026-02-01", "2026-02-02"}},
      {utcDay(2026, 1, 4), utcDay(2026, 1, 5), "week", {"2025-12-29", "2026-01-05"}},  // a Sunday, then a Monday
      {utcDay(2026, 1, 5), utcDay(2026, 1, 5), "hour", {"2026-01-05"}},                // anything else is a day
  };
  for (const auto& c : cases) {
    EXPECT_EQ(st::BucketLabels(c.start, c.end, c.granularity), c.labels) << c.granularity;
  }
}

TEST(AppointmentStatsAggregates, HeatmapCountsLocalWeekdayAndHour) {
  const auto* plusOne = date::locate_zone("Africa/Lagos");  // UTC+1 all year
  const auto* newYork = date::locate_zone("America/New_York");
  // Without rows the grid is still complete, 7 days of 24 hours, so a reader can index any cell
  // without checking that it exists.
  EXPECT_EQ(st::Heatmap({}, nullptr).Cells.size(), 168u);
  // A Sunday at 09:40 in New York; 23:30 UTC on a Saturday is Sunday 00:30 an hour east.
  const st::Row sunday = rowAt(1, date::locate_zone("America/New_York")->to_sys(
                                      date::local_days{date::year{2026} / 3 / 1} + hours(9) + minutes(40)));
  // The status is cancelled to show that the heatmap counts the slot whatever became of the
  // appointment.
  const st::Row late = rowAt(1, utcDay(2026, 2, 28) + hours(23) + minutes(30), "cancelled");
  // Cells are indexed as weekday * 24 + hour with Sunday as 0, so Sunday 9:00 is cell 9. The same
  // row given twice counts twice, which also sets the maximum.
  auto ny = st::Heatmap({sunday, sunday}, newYork);
  EXPECT_EQ(ny.Cells[9].Count, 2) << "Sunday 9:00";
  EXPECT_EQ(ny.Max, 2);
  auto east = st::Heatmap({late}, plusOne);
  EXPECT_EQ(east.Cells[0].Count, 1) << "Sunday 0:00";
  auto utc = st::Heatmap({late}, nullptr);
  // The same instant moves from the first cell of the grid to the last, 6 * 24 + 23 = 167, when it
  // is read in UTC.
  EXPECT_EQ(utc.Cells[6 * 24 + 23].Count, 1) << "Saturday 23:00";
  const auto j = nlohmann::ordered_json(utc);
  EXPECT_EQ(j["cells"][6 * 24 + 23].dump(), R"({"day_of_week":6,"hour":23,"count":1})");
  EXPECT_EQ(j["max"], 1);
}

TEST(AppointmentStatsAggregates, NoShowRatesPerTypeByNameThenID) {
  struct Case {
    int completed, noShows;
    std::optional<double> rate;
  };
  // The rate is no-shows over completed plus no-shows, as a percentage with one decimal: 1 of 3 is
  // 33.3 and 1 of 8 is 12.5. With neither there is nothing to divide by, and the rate is absent
  // rather than 0.
  const Case rates[] = {{2, 1, 33.3}, {1, 2, 66.7}, {7, 1, 12.5}, {0, 0, std::nullopt}, {0, 3, 100.0}};
  for (const auto& c : rates) {
    std::vector<st::Row> rows;
    for (int i = 0; i < c.completed; ++i) rows.push_back(rowAt(2, utcDay(2026, 1, 5), "completed"));
    for (int i = 0; i < c.noShows; ++i) rows.push_back(rowAt(2, utcDay(2026, 1, 5), "no_show"));
    // The cancelled row must not change the rate. It also gives the type an entry in the 0/0 case,
    // where it is the only row.
    rows.push_back(rowAt(2, utcDay(2026, 1, 5), "cancelled"));
    auto r = st::NoShow(rows, kStatTypes, {});
    ASSERT_EQ(r.Types.size(), 1u);
    EXPECT_EQ(r.Types[0].RatePercent, c.rate) << c.completed << "/" << c.noShows;
    EXPECT_EQ(r.Overall.RatePercent, c.rate);
  }
  // Types 3 and 1 share a name and go by id; 9 is unknown; 2 has only unresolved appointments.
  auto r = st::NoShow({rowAt(3, utcDay(2026, 1, 5), "no_show"), rowAt(1, utcDay(2026, 1, 5), "completed"),
                       rowAt(9, utcDay(2026, 1, 5), "completed")},
                      kStatTypes, {{2, 4}, {1, 1}});
  // Type 2 has no row at all and is listed only because the unresolved counts name it. Type 9 has
  // no entry in kStatTypes and still appears, under a fallback name, so its appointment is not
  // lost from the table.
  std::vector<std::string> order;
  for (const auto& e : r.Types) order.push_back(fmt::format("{}:{}", e.TypeID, e.TypeName));
  EXPECT_EQ(order, (std::vector<std::string>{"2:Delivery", "1:Shopping", "3:Shopping", "9:Unknown type"}));
  EXPECT_EQ(nlohmann::ordered_json(r.Types[0]).dump(),
            R"({"type_id":2,"type_name":"Delivery","colour":"","completed":0,"no_show":0,"rate_percent":null,)"
            R"("unresolved":4})");
  // The overall line sums over the types: completed 1 + 1 from types 1 and 9, one no-show from
  // type 3, so 1 of 3 is 33.3, and unresolved 4 + 1 = 5.
  EXPECT_EQ(nlohmann::ordered_json(r.Overall).dump(),
            R"({"type_id":0,"type_name":"Overall","colour":"","completed":2,"no_show":1,"rate_percent":33.3,)"
            R"("unresolved":5})");
  // Empty input must give an empty array for the types, not null, while the overall rate is null.
  auto empty = nlohmann::ordered_json(st::NoShow({}, kStatTypes, {}));
  EXPECT_EQ(empty["types"], nlohmann::ordered_json::array());
  EXPECT_TRUE(empty["overall"]["rate_percent"].is_null());
}

TEST(AppointmentStatsAggregates, BookingsPerSourceAndBucketOfTheAppointmentsOwnDay) {
  const auto* tokyo = date::locate_zone("Asia/Tokyo");
  std::vector<st::Row> rows = {
      rowAt(1, utcDay(2026, 1, 5) + hours(10), "cancelled", "guest"),
      rowAt(1, utcDay(2026, 1, 6) + hours(20), "completed", "guest"),  // January 7th in Tokyo
      rowAt(1, utcDay(2026, 1, 6), "scheduled", "staff"),
      rowAt(1, utcDay(2026, 1, 6), "scheduled", "phone"),  // not a source: ignored
  };
  rows[0].CreatedAt = utcDay(2025, 12, 1);  // the booking day does not matter
  // In Tokyo the rows fall on January 5th at 19:00, January 7th at 05:00 and January 6th at 09:00.
  // In UTC the second would be on the 6th, so its place shows that the zone decides the bucket.
  auto daily = st::Bookings(rows, tokyo, "day", utcDay(2026, 1, 5), utcDay(2026, 1, 7));
  // The four sources come in a fixed order, each with a point for every bucket, even those with no
  // booking at all such as client and walk_in here.
  ASSERT_EQ(daily.Series.size(), 4u);
  std::vector<std::string> got;
  for (const auto& s : daily.Series) {
    std::string line = s.Source + ":";
    // Bucket labels are YYYY-MM-DD, so dropping eight characters leaves the day of the month.
    for (const auto& p : s.Points) line += fmt::format(" {}={}", p.Bucket.substr(8), p.Count);
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"client: 05=0 06=0 07=0", "guest: 05=1 06=0 07=1",
                                           "walk_in: 05=0 06=0 07=0", "staff: 05=0 06=1 07=0"}));
  // Guest is series 1 in the fixed order. Both guest rows fall in the week of January 5th, the
  // cancelled one included, and the weeks around it are kept with 0.
  auto weekly = nlohmann::ordered_json(st::Bookings(rows, nullptr, "week", utcDay(2026, 1, 1), utcDay(2026, 1, 14)));
  EXPECT_EQ(weekly["series"][1].dump(),
            R"({"source":"guest","points":[{"bucket":"2025-12-29","count":0},{"bucket":"2026-01-05","count":2},)"
            R"({"bucket":"2026-01-12","count":0}]})");
}

TEST(AppointmentStatsAggregates, WaitsAndLeadsRoundToOneDecimal) {
  // Check-in is put at the scheduled time and serving at the given distance from it, which may be
  // negative. Without a wait both times stay unset.
  auto waited = [](int64_t type, std::optional<seconds> wait) {
    st::Row r = rowAt(type, utcDay(2026, 1, 5) + hours(9));
    if (wait) {
      r.CheckedInAt = r.ScheduledAt;
      r.ServingAt = r.ScheduledAt + *wait;
    }
    return r;
  };
  struct WaitCase {
    std::vector<int> waitMinutes;
    double avg, p90;
  };
  // The 90th percentile is one of the samples, not a value between two: the one at rank 0.9 * n
  // rounded up. Five values give 4.5 and so the fifth, ten give exactly 9, eleven give 9.9 and so
  // the tenth.
  const WaitCase waits[] = {
      {{3, 5, 7, 9, 30}, 10.8, 30},                          // five values: the largest
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 9},             // ten: the ninth
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6, 10},          // eleven: the tenth
      {{0}, 0, 0},                                           // a wait of 0 counts
  };
  for (const auto& c : waits) {
    std::vector<st::Row> rows;
    for (int m : c.waitMinutes) rows.push_back(waited(1, minutes(m)));
    auto r = st::WaitTime(rows, kStatTypes);
    ASSERT_EQ(r.ByType.size(), 1u);
    EXPECT_EQ(r.ByType[0].Samples, static_cast<int64_t>(c.waitMinutes.size()));
    EXPECT_DOUBLE_EQ(r.ByType[0].AvgMinutes, c.avg);
    EXPECT_DOUBLE_EQ(r.ByType[0].P90Minutes, c.p90);
  }
  // 90 s and 105 s: 1.5 and 1.75 minutes, mean 1.625 -> 1.6; halves go away from zero (0.25 -> 0.3).
  auto fractions = st::WaitTime({waited(1, seconds(90)), waited(1, seconds(105))}, kStatTypes);
  EXPECT_DOUBLE_EQ(fractions.Overall.AvgMinutes, 1.6);
  EXPECT_DOUBLE_EQ(st::WaitTime({waited(1, seconds(15))}, kStatTypes).Overall.AvgMinutes, 0.3);
  // Serving before check-in is dropped, a row without both times only names its type.
  auto dropped = st::WaitTime({waited(2, minutes(-4)), waited(1, std::nullopt), waited(1, minutes(6))}, kStatTypes);
  ASSERT_EQ(dropped.ByType.size(), 2u);
  // The only wait of type 2 is negative, so the type is listed with 0 samples and zero figures. It
  // comes first because Delivery sorts before Shopping.
  EXPECT_EQ(nlohmann::ordered_json(dropped.ByType[0]).dump(),
            R"({"type_id":2,"type_name":"Delivery","colour":"","samples":0,"avg_minutes":0.0,"p90_minutes":0.0})");
  EXPECT_EQ(dropped.Overall.Samples, 1);
  EXPECT_EQ(dropped.Overall.TypeName, "Overall");

  // The rows are cancelled, so the samples counted below show that lead time does not depend on
  // the status. A negative lead puts the booking after the start.
  auto led = [](int64_t type, int leadHours, std::string source = "client") {
    st::Row r = rowAt(type, utcDay(2026, 1, 10), "cancelled", std::move(source));
    r.CreatedAt = r.ScheduledAt - hours(leadHours);
    return r;
  };
  auto leads = st::LeadTime({led(1, 2), led(1, 4), led(1, 10), led(1, 30), led(2, 5, "walk_in"), led(1, -1)}, kStatTypes);
  ASSERT_EQ(leads.ByType.size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json(leads.ByType[0]).dump(),
            R"({"type_id":2,"type_name":"Delivery","colour":"","samples":0,"avg_hours":0.0,"median_hours":0.0})")
      << "a walk-in names its type without a sample";
  EXPECT_EQ(leads.ByType[1].Samples, 4) << "a booking made after the start is dropped";
  // Four leads remain, 2, 4, 10 and 30 hours. With an even number the median is the mean of the
  // middle two, (4 + 10) / 2 = 7, and the average is 46 / 4 = 11.5.
  EXPECT_DOUBLE_EQ(leads.ByType[1].MedianHours, 7);
  EXPECT_DOUBLE_EQ(leads.ByType[1].AvgHours, 11.5);
  EXPECT_DOUBLE_EQ(st::LeadTime({led(1, 2), led(1, 4), led(1, 9)}, kStatTypes).Overall.MedianHours, 4);
  // With no samples the averages are 0.0, not null as the no-show rate is; the sample count tells
  // the two meanings of 0 apart.
  auto none = nlohmann::ordered_json(st::LeadTime({}, kStatTypes));
  EXPECT_EQ(none.dump(),
            R"({"by_type":[],"overall":{"type_id":0,"type_name":"Overall","colour":"","samples":0,"avg_hours":0.0,)"
            R"("median_hours":0.0}})");
}

// The loads read the stored local date, the filter's type and source, and every status.
TEST(AppointmentStatsLoads, RowsUnresolvedCountsAndTypes) {
  fixture::World& w = world();
  FB_REQUIRE_WORLD(w);
  const int64_t fb = appttest::foodbank("Asia/Tokyo");
  const int64_t visit = appttest::type(fb, {.name = "Visit", .prefix = "V"});
  const int64_t gone = appttest::type(fb, {.name = "Old", .prefix = "O", .active = false});
  // The type is both inactive and deleted, yet one of its appointments lies in the range, so its
  // name and colour must still load.
  w.exec("UPDATE `{s}`.appointment_types SET colour = '#ABCDEF', deleted_at = UTC_TIMESTAMP() WHERE id = ?", gone);
  int code = 0;
  // Every row has the same scheduled_at, 23:30 UTC on January 4th, which is 08:30 on the 5th in
  // Tokyo. Only local_date differs, so the rows a load returns show that it goes by the stored
  // date and does not work it out from the time.
  auto add = [&](int64_t type, const std::string& localDate, const std::string& status, const std::string& source,
                 bool timed = false) {
    w.exec("INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
           "booking_source, day_code, checked_in_at, serving_at, created_at, updated_at) VALUES (?, ?, "
           "'2026-01-04 23:30:00', '2026-01-05 00:00:00', ?, ?, ?, ?, IF(?, '2026-01-04 23:31:00', NULL), "
           "IF(?, '2026-01-04 23:36:30', NULL), '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
           fb, type, localDate, status, source, fmt::format("X{}", ++code), timed ? 1 : 0, timed ? 1 : 0);
  };
  add(visit, "2026-01-05", "completed", "client", true);
  add(visit, "2026-01-05", "cancelled", "guest");
  add(gone, "2026-01-06", "scheduled", "client");
  add(visit, "2026-01-07", "no_show", "client");   // after the range
  add(visit, "2025-12-01", "scheduled", "client");  // before: unresolved
  add(visit, "2025-12-02", "checked_in", "staff");  // before: unresolved
  add(gone, "2025-12-03", "completed", "client");   // before, but resolved
  add(visit, "2026-01-05", "scheduled", "client");  // today: not yet unresolved
  auto db = database::GetDB(/*readOnly=*/true);
  ASSERT_TRUE(db);
  const auto& ctx = logging::Context::Background();
  st::Filter f{.FoodbankID = fb, .Start = "2026-01-05", .End = "2026-01-06"};
  auto rows = st::LoadRows(ctx, **db, f);
  ASSERT_TRUE(rows) << rows.error().message;
  // The two visits of January 5th with a final status, the old type's row on the 6th and the visit
  // still scheduled on the 5th: both ends of the range are included.
  ASSERT_EQ(rows->size(), 4u);
  const st::Row* timed = nullptr;
  // The row is looked up by status so that the test does not rely on the order of the result. The
  // other completed row is from December, outside the range.
  for (const auto& r : *rows) {
    if (r.Status == "completed") timed = &r;
  }
  ASSERT_NE(timed, nullptr);
  EXPECT_EQ(timed->ScheduledAt, utcDay(2026, 1, 4) + hours(23) + minutes(30));
  ASSERT_TRUE(timed->ServingAt && timed->CheckedInAt);
  EXPECT_EQ(*timed->ServingAt - *timed->CheckedInAt, seconds(330));
  // The same filter is narrowed step by step: the type leaves three rows, and adding the source
  // leaves the one guest booking.
  f.TypeID = visit;
  EXPECT_EQ(st::LoadRows(ctx, **db, f)->size(), 3u);
  f.Source = "guest";
  EXPECT_EQ(st::LoadRows(ctx, **db, f)->size(), 1u);

  st::Filter open{.FoodbankID = fb, .Start = "2026-01-05", .End = "2026-01-06"};
  // The date passed on its own is today, and only days before it count. The filter's range starts
  // on January 5th, yet both December rows are found, while the type whose earlier row is resolved
  // has no entry rather than a 0.
  auto unresolved = st::LoadUnresolvedCounts(ctx, **db, "2026-01-05", open);
  ASSERT_TRUE(unresolved) << unresolved.error().message;
  EXPECT_EQ(*unresolved, (std::map<int64_t, int64_t>{{visit, 2}})) << "any earlier day, whatever the range";
  // Type and source filters still apply to this count even though the range does not: only the
  // checked_in row came from staff.
  open.Source = "staff";
  EXPECT_EQ(*st::LoadUnresolvedCounts(ctx, **db, "2026-01-05", open), (std::map<int64_t, int64_t>{{visit, 1}}));

  auto types = st::LoadTypes(ctx, **db, fb);
  ASSERT_TRUE(types) << types.error().message;
  ASSERT_EQ(types->size(), 2u);
  EXPECT_EQ(types->at(gone).Name, "Old") << "a deleted type keeps its name";
  EXPECT_EQ(types->at(gone).Colour, "#ABCDEF");
  EXPECT_EQ(types->at(visit).Colour, "");
}

}  // namespace
}  // namespace appttest
