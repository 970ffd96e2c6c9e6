// Appointments on the reporting schema: a food bank in America/Chicago over a fortnight that
// crosses the spring clock change, types with and without a rate, unresolved past bookings,
// sources and their restriction, waits and lead times, and a food bank without appointments.
#include "report_schema.h"

namespace {

using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// Wednesday 5 to Tuesday 18 March 2025, Chicago. Baby and Clinic have no completion or no-show;
// Pantry has three completions and one no-show at 23:30 local on the 12th (04:30 UTC on the 13th).
// Baby keeps one booking of the range and one of February open, Pantry one of February.
struct AppointmentWorld {
  int64_t fb = 0, off = 0, baby = 0;
  helpers::ZonedTime start, end;

  AppointmentWorld() {
    auto& r = ReportSchema::get();
    const auto* chicago = date::locate_zone("America/Chicago");
    fb = r.foodbank("America/Chicago");
    off = r.foodbank("America/Chicago");
    const int64_t other = r.foodbank("UTC");
    // The values pair with the arguments by position: fb and other get 1, and off, passed last,
    // gets 0. Swapping two arguments would quietly enable the wrong food bank.
    r.world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1), "
                   "(?, 'appointmentsEnabled', 1), (?, 'appointmentsEnabled', 0)",
                   fb, other, off);
    auto type = [&](int64_t bank, const char* name, const char* prefix) {
      return r.exec("INSERT INTO {r}.appointment_types (foodbankID, name, code_prefix, duration_minutes, created_at, "
                    "updated_at) VALUES (?, ?, ?, 15, NOW(), NOW())",
                    bank, name, prefix);
    };
    const int64_t pantry = type(fb, "Pantry", "P");
    baby = type(fb, "Baby", "B");
    const int64_t clinic = type(fb, "Clinic", "C");
    int code = 0;
    // at and created are UTC texts, while localDate is the food bank's calendar day and is given
    // by hand, so the two must agree: 04:30 UTC on the 13th goes with the 12th. end_at repeats the
    // start, and the running number gives each booking its own day_code.
    auto book = [&](int64_t bank, int64_t t, const char* localDate, const char* at, const char* created,
                    const char* status, const char* source, std::optional<std::string> checkedIn = std::nullopt,
                    std::optional<std::string> serving = std::nullopt) {
      r.exec("INSERT INTO {r}.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
             "booking_source, day_code, checked_in_at, serving_at, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             bank, t, at, at, localDate, status, source, "A" + std::to_string(++code), checkedIn, serving, created,
             created);
    };
    // The four Pantry bookings of the range carry the timing figures. Waits from checked_in_at to
    // serving_at are 10, 30 and 20 minutes, so the average is 20.0 and the 90th percentile 30.0.
    // Lead times from created_at to scheduled_at are 48, 1 and 24 hours, average 73 / 3 = 24.3;
    // the walk-in is created at its own start.
    book(fb, pantry, "2025-03-05", "2025-03-05 15:00:00", "2025-03-03 15:00:00", "completed", "client",
         "2025-03-05 15:00:00", "2025-03-05 15:10:00");
    book(fb, pantry, "2025-03-10", "2025-03-10 14:00:00", "2025-03-10 13:00:00", "completed", "guest",
         "2025-03-10 14:00:00", "2025-03-10 14:30:00");
    book(fb, pantry, "2025-03-12", "2025-03-13 04:30:00", "2025-03-12 04:30:00", "no_show", "client");
    book(fb, pantry, "2025-03-18", "2025-03-18 15:00:00", "2025-03-18 15:00:00", "completed", "walk_in",
         "2025-03-18 15:00:00", "2025-03-18 15:20:00");
    book(fb, baby, "2025-03-06", "2025-03-06 18:00:00", "2025-03-06 16:00:00", "scheduled", "staff");
    book(fb, clinic, "2025-03-07", "2025-03-07 15:00:00", "2025-03-07 14:00:00", "cancelled", "client");
    // One day before the range: if it were counted, this no-show would turn Pantry's rate from 1
    // of 4 into 2 of 5, or 40%.
    book(fb, pantry, "2025-03-04", "2025-03-04 16:00:00", "2025-03-01 16:00:00", "no_show", "client");
    // The two February bookings lie outside the range and still count as unresolved, one as
    // scheduled and one as checked_in.
    book(fb, pantry, "2025-02-20", "2025-02-20 16:00:00", "2025-02-19 16:00:00", "scheduled", "client");
    book(fb, baby, "2025-02-21", "2025-02-21 16:00:00", "2025-02-20 16:00:00", "checked_in", "client");
    // Same type name and day at another enabled food bank; a query that forgot the food bank would
    // give a total above 6.
    book(other, type(other, "Pantry", "P"), "2025-03-10", "2025-03-10 14:00:00", "2025-03-10 13:00:00", "completed",
         "client");
    using namespace std::chrono;
    // Each bound is converted with the offset of its own day: midnight on the 5th is 06:00 UTC,
    // the last second of the 18th is 04:59:59 UTC on the 19th. One fixed offset would shift one
    // end by an hour.
    start = zoned(chicago, reportfixture::localUnix(chicago, date::local_days{date::year{2025} / 3 / 5} + 0s));
    end = zoned(chicago, reportfixture::localUnix(chicago, date::local_days{date::year{2025} / 3 / 18} + 23h + 59min + 59s));
  }
};

// Built on the first call and shared by the tests here, so the rows are inserted once. Call it
// after FB_REQUIRE_REPORT_SCHEMA, as the constructor writes to the schema, and do not change its
// rows in a test, or the results depend on the test order.
AppointmentWorld& apw() {
  static AppointmentWorld w;
  return w;
}

// The rate is no-shows over completed plus no-shows: Pantry has 1 / (3 + 1) = 25.0. Open and
// cancelled bookings are in neither count, so Baby and Clinic show N/A. The Overall row works from
// the summed counts. Types come by name, although Pantry was created first.
TEST(AppointmentQueries, TableOfCases) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = apw();
  // Doubled braces are literal in fmt, so this gives an object with type_id set to the ID from the
  // database.
  const std::string babyOnly = fmt::format(R"({{"type_id": {}}})", w.baby);
  struct Case {
    const char* key;
    std::string config;
    std::string want;
  };
  // Weeks are labelled by their Monday, and a series without bookings still gets a 0 for each
  // week. The label 2025-03-03 lies before the range, yet the Client count there is 2, from the
  // 5th and the 7th; the booking of the 4th stays out. The total of 6 includes the cancelled
  // booking and the no-show. A rate of 0.0, as for walk-ins with one completion, differs from
  // null, where nothing was resolved.
  const Case cases[] = {
      {"appointments-no-show-rate-bar", "", R"([{"chart_subtext":"N/A: Baby and Clinic","label":"Pantry","value":25.0}])"},
      {"appointments-no-show-table", "",
       R"([{"completed":0,"no_show":0,"rate":"N/A","type":"Baby","unresolved":2},)"
       R"({"completed":0,"no_show":0,"rate":"N/A","type":"Clinic","unresolved":0},)"
       R"({"completed":3,"no_show":1,"rate":"25.0%","type":"Pantry","unresolved":1},)"
       R"({"completed":3,"no_show":1,"rate":"25.0%","type":"Overall","unresolved":3}])"},
      // No type with a rate: no bars at all.
      {"appointments-no-show-rate-bar", babyOnly, "[]"},
      {"appointments-bookings-by-source-line", R"({"granularity":"week"})",
       R"([{"label":"2025-03-03","series":"Client","value":2},{"label":"2025-03-10","series":"Client","value":1},)"
       R"({"label":"2025-03-17","series":"Client","value":0},{"label":"2025-03-03","series":"Guest","value":0},)"
       R"({"label":"2025-03-10","series":"Guest","value":1},{"label":"2025-03-17","series":"Guest","value":0},)"
       R"({"label":"2025-03-03","series":"Walk-in","value":0},{"label":"2025-03-10","series":"Walk-in","value":0},)"
       R"({"label":"2025-03-17","series":"Walk-in","value":1},{"label":"2025-03-03","series":"Staff","value":1},)"
       R"({"label":"2025-03-10","series":"Staff","value":0},{"label":"2025-03-17","series":"Staff","value":0}])"},
      // An unknown granularity is weekly; the source restriction leaves the other series at 0.
      {"appointments-bookings-by-source-line", R"({"granularity":"hour","source":"guest"})",
       R"([{"label":"2025-03-03","series":"Client","value":0},{"label":"2025-03-10","series":"Client","value":0},)"
       R"({"label":"2025-03-17","series":"Client","value":0},{"label":"2025-03-03","series":"Guest","value":0},)"
       R"({"label":"2025-03-10","series":"Guest","value":1},{"label":"2025-03-17","series":"Guest","value":0},)"
       R"({"label":"2025-03-03","series":"Walk-in","value":0},{"label":"2025-03-10","series":"Walk-in","value":0},)"
       R"({"label":"2025-03-17","series":"Walk-in","value":0},{"label":"2025-03-03","series":"Staff","value":0},)"
       R"({"label":"2025-03-10","series":"Staff","value":0},{"label":"2025-03-17","series":"Staff","value":0}])"},
      {"appointments-wait-lead-time-bar", R"({"metric":"wait"})",
       R"([{"label":"Pantry","series":"Average","value":20.0},{"label":"Pantry","series":"90th percentile","value":30.0}])"},
      // Lead times leave the walk-in out: Pantry 48, 1 and 24 hours.
      {"appointments-wait-lead-time-bar", R"({"metric":"lead"})",
       R"([{"label":"Baby","series":"Average","value":2.0},{"label":"Baby","series":"Median","value":2.0},)"
       R"({"label":"Clinic","series":"Average","value":1.0},{"label":"Clinic","series":"Median","value":1.0},)"
       R"({"label":"Pantry","series":"Average","value":24.3},{"label":"Pantry","series":"Median","value":24.0}])"},
      {"appointments-total-kpi", "", R"([{"unit_metric":"appointment_count","value":6}])"},
      // A configuration that is no JSON, or a source that is none of the four, restricts nothing.
      {"appointments-total-kpi", "{not json", R"([{"unit_metric":"appointment_count","value":6}])"},
      {"appointments-total-kpi", R"({"source":"phone","type_id":"x"})", R"([{"unit_metric":"appointment_count","value":6}])"},
      {"appointments-total-kpi", babyOnly, R"([{"unit_metric":"appointment_count","value":1}])"},
      {"appointments-total-kpi", R"({"source":"guest"})", R"([{"unit_metric":"appointment_count","value":1}])"},
      {"appointments-no-show-rate-kpi", "",
       R"([{"coverage_note":"3 past appointment(s) were never resolved, so this rate is understated.",)"
       R"("lower_is_better":true,"unit_metric":"appointment_no_show_rate","value":25.0}])"},
      {"appointments-no-show-rate-kpi", R"({"source":"walk_in"})",
       R"([{"lower_is_better":true,"unit_metric":"appointment_no_show_rate","value":0.0}])"},
      {"appointments-no-show-rate-kpi", babyOnly,
       R"([{"coverage_note":"2 past appointment(s) were never resolved, so this rate is understated.",)"
       R"("lower_is_better":true,"unit_metric":"appointment_no_show_rate","value":null}])"},
      {"appointments-avg-wait-kpi", "",
       R"([{"coverage_note":"From 3 timed visit(s).","lower_is_better":true,"unit_metric":"appointment_wait","value":20.0}])"},
      {"appointments-avg-wait-kpi", babyOnly,
       R"([{"coverage_note":"No visit in this period recorded both a check-in and a start time.",)"
       R"("lower_is_better":true,"unit_metric":"appointment_wait","value":null}])"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    // Comparing the whole text pins the row order, the set of keys and the decimals at once.
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }
}

// Every weekday and hour, in the food bank's clock: the no-show at 23:30 on Wednesday the 12th
// lands on Wednesday 23:00, not on the Thursday of its UTC time.
TEST(AppointmentQueries, HeatmapInTheFoodBanksClock) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = apw();
  auto rows = run("appointments-demand-heatmap", w.fb, w.start, w.end);
  ASSERT_TRUE(rows) << rows.error().message;
  // Seven days of 24 hours, Sunday first, so a cell's index is y * 24 + x: 167 is 6 * 24 + 23.
  ASSERT_EQ(rows->size(), 168u);
  EXPECT_EQ(queries::rowJSON((*rows)[0]).dump(), R"({"value":0,"x":0,"x_label":"12am","y":0,"y_label":"Sun"})");
  EXPECT_EQ(queries::rowJSON((*rows)[12]).dump(), R"({"value":0,"x":12,"x_label":"12pm","y":0,"y_label":"Sun"})");
  EXPECT_EQ(queries::rowJSON((*rows)[167]).dump(), R"({"value":0,"x":23,"x_label":"11pm","y":6,"y_label":"Sat"})");
  // Gathers the busy cells in row order. 15:00 UTC is 9am on Wednesday the 5th but 10am on Tuesday
  // the 18th, after the clock change.
  std::vector<std::string> busy;
  for (const auto& r : *rows) {
    if (std::get<int64_t>(*r.Find("value")) == 0) continue;
    busy.push_back(std::get<std::string>(*r.Find("y_label")) + " " + std::get<std::string>(*r.Find("x_label")));
  }
  // Wed 9am (CST) and Mon 9am (CDT) both show at 9 local.
  EXPECT_EQ(busy, (std::vector<std::string>{"Mon 9am", "Tue 10am", "Wed 9am", "Wed 11pm", "Thu 12pm", "Fri 9am"}));
  // An enabled food bank without bookings in the range still gets every cell.
  auto empty = run("appointments-demand-heatmap", w.fb, zoned(nullptr, 1900000000), zoned(nullptr, 1900086400));
  ASSERT_TRUE(empty);
  // The range is one day long, so the grid does not depend on which weekdays it covers.
  EXPECT_EQ(empty->size(), 168u);
}

// Without the flag the list reports return no rows, unlike the enabled food bank above, whose
// heatmap is filled with zeros. That tells a switched-off feature from a quiet period.
TEST(AppointmentQueries, FoodBankWithoutAppointments) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = apw();
  for (int64_t fb : {w.off, ReportSchema::get().foodbank("UTC")}) {  // the flag at 0, and no flag at all
    for (const char* key : {"appointments-demand-heatmap", "appointments-no-show-rate-bar", "appointments-no-show-table",
                            "appointments-bookings-by-source-line", "appointments-wait-lead-time-bar"}) {
      auto rows = run(key, fb, w.start, w.end);
      ASSERT_TRUE(rows) << key;
      EXPECT_EQ(rowsText(*rows), "[]") << key;
    }
    // Indicators return one row with a null value and the note; lower_is_better is absent, though
    // the rate and wait indicators carry it when appointments are enabled.
    const std::pair<const char*, const char*> indicators[] = {{"appointments-total-kpi", "appointment_count"},
                                                              {"appointments-no-show-rate-kpi", "appointment_no_show_rate"},
                                                              {"appointments-avg-wait-kpi", "appointment_wait"}};
    for (const auto& [key, unit] : indicators) {
      auto rows = run(key, fb, w.start, w.end);
      ASSERT_TRUE(rows) << key;
      EXPECT_EQ(rowsText(*rows), fmt::format(R"([{{"coverage_note":"Appointments are not enabled for this food bank.",)"
                                             R"("unit_metric":"{}","value":null}}])",
                                             unit))
          << key;
    }
  }
}

}  // namespace
