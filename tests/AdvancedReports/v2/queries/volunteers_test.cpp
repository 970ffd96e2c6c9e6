// Volunteer time on the reporting schema: recorded minutes against shift lengths, roles, named and
// anonymous volunteers, head counts, new against returning per bucket, refusals.
#include "report_schema.h"

namespace {

using namespace std::chrono_literals;
using reportfixture::ReportSchema;
using reportfixture::rowsText;
using reportfixture::run;
using reportfixture::zoned;

// system_clock days and seconds count from 1970 in UTC, so the count is already the Unix time that
// the shifts table stores.
int64_t utcAt(date::sys_seconds t) { return t.time_since_epoch().count(); }

// January to April 2025 in UTC. Ada first worked in December; Bo first in February. An anonymous
// volunteer shares Ada's id number. Nobody works in April.
struct VolunteerWorld {
  int64_t fb = 0;
  helpers::ZonedTime start, end;

  // Fills one food bank with shifts whose hours can be added up by hand. January is 3.5 + 1.5 = 5,
  // February 6 and March 0.5 + 1 = 1.5, which makes the 12.5 of the KPI. A change to a shift or
  // sign-up here changes the expected text in several cases below.
  VolunteerWorld() {
    auto& r = ReportSchema::get();
    using date::year;
    fb = r.foodbank("UTC");
    const int64_t other = r.foodbank("UTC");
    auto person = [&](const char* first, const char* last) {
      // The food bank's id goes into the user name and e-mail address, so that they differ from
      // those of people made for another food bank.
      const std::string user = std::string(first) + std::to_string(fb);
      return r.exec("INSERT INTO {r}.volunteer (FirstName, LastName, username, email) VALUES (?, ?, ?, ?)", first, last,
                    user, user + "@example.org");
    };
    const int64_t ada = person("Ada", "Lim"), bo = person("Bo", "Ng");
    // Returns the new shift's id for signUp. Without `deleted` the column is NULL and the shift
    // counts. An empty role is stored as it is and comes back from the queries as "Unknown".
    auto shift = [&](int64_t bank, date::sys_seconds from, date::sys_seconds to, const char* role,
                     std::optional<int64_t> deleted = std::nullopt) {
      return r.exec("INSERT INTO {r}.shifts (startUnix, endUnix, foodbankID, role, deleted_at) VALUES (?, ?, ?, ?, ?)",
                    utcAt(from), utcAt(to), bank, role, deleted);
    };
    // Each call sets either `vol` or `anon` and leaves the other NULL. NULL minutes make the
    // queries fall back on the shift's length, while a recorded value replaces it: 30 gives 0.5 h
    // even on a shift of one hour.
    auto signUp = [&](int64_t shiftID, std::optional<int64_t> vol, std::optional<int64_t> anon,
                      std::optional<double> minutes) {
      r.exec("INSERT INTO {r}.volunteer_shifts (idvolunteer, idAnonymousVolunteer, idshift, minutes_volunteered) "
             "VALUES (?, ?, ?, ?)",
             vol, anon, shiftID, minutes);
    };
    const auto day = [](date::year_month_day d) { return date::sys_days{d}; };
    start = zoned(nullptr, utcAt(day(year{2025} / 1 / 1) + 0s));
    // The last second of April keeps that month inside the range although nobody works in it. The
    // new/returning query must then still give two zero rows for 2025-04, while the hours query
    // leaves the month out.
    end = zoned(nullptr, utcAt(day(year{2025} / 4 / 30) + 23h + 59min + 59s));
    // Lies before `start`, so its 2 h appear only as the KPI's previous_value. It also makes Ada a
    // returning volunteer in January.
    const int64_t dec = shift(fb, day(year{2024} / 12 / 20) + 9h, day(year{2024} / 12 / 20) + 11h, "Pantry");
    signUp(dec, ada, std::nullopt, std::nullopt);
    const int64_t jan = shift(fb, day(year{2025} / 1 / 10) + 9h, day(year{2025} / 1 / 10) + 12h + 30min, "Pantry");
    signUp(jan, ada, std::nullopt, std::nullopt);  // 3.5 h from the shift
    // Counting distinct id numbers without regard to their kind would give one volunteer for
    // January instead of the expected two.
    signUp(jan, std::nullopt, ada, 90);            // 1.5 h recorded
    const int64_t feb = shift(fb, day(year{2025} / 2 / 5) + 10h, day(year{2025} / 2 / 5) + 16h, "");
    signUp(feb, bo, std::nullopt, std::nullopt);  // 6 h
    // Two people on one shift are measured differently: Bo by his 30 recorded minutes, Ada by the
    // full hour.
    const int64_t mar = shift(fb, day(year{2025} / 3 / 3) + 10h, day(year{2025} / 3 / 3) + 11h, "Driver");
    signUp(mar, bo, std::nullopt, 30);
    signUp(mar, ada, std::nullopt, std::nullopt);
    // A deleted shift of 8 h. If it counted, February would show 14 h instead of 6, and Ada would
    // be a returning volunteer in that month.
    signUp(shift(fb, day(year{2025} / 2 / 10) + 9h, day(year{2025} / 2 / 10) + 17h, "Pantry", 1738000000), ada,
           std::nullopt, std::nullopt);
    // Another food bank's shift, 8 h in January. It must not add to this bank's hours, nor make Bo
    // a returning volunteer in February: his first shift is looked up per food bank.
    signUp(shift(other, day(year{2025} / 1 / 2) + 9h, day(year{2025} / 1 / 2) + 17h, "Pantry"), bo, std::nullopt,
           std::nullopt);
  }
};

// Built on the first call and shared by both tests, which only read it. Call it after
// FB_REQUIRE_REPORT_SCHEMA, because the constructor writes to the reporting schema at once.
VolunteerWorld& vw() {
  static VolunteerWorld w;
  return w;
}

// For results whose row order is not fixed. Sorting the JSON text orders the rows by group and
// then by month, since those keys come first in each row.
std::vector<std::string> sortedRows(const queries::ReportRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(queries::rowJSON(r).dump());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VolunteerQueries, TableOfCases) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = vw();
  struct Case {
    const char* key;
    const char* config;
    const char* want;
  };
  // The rows also pin what is ignored: the KPI answers with a configuration of "[", which the bar
  // query refuses, and the new/returning query accepts an unknown group_by. Summary rows come by
  // falling hours, even when the groups are months.
  const Case cases[] = {
      {"volunteer-hours-by-month-bar", "",
       R"([{"month":"2025-01","value":5.0},{"month":"2025-02","value":6.0},{"month":"2025-03","value":1.5}])"},
      {"volunteer-hours-by-month-bar", R"({"group_by":"role"})",
       R"([{"group":"Pantry","month":"2025-01","value":5.0},{"group":"Unknown","month":"2025-02","value":6.0},)"
       R"({"group":"Driver","month":"2025-03","value":1.5}])"},
      {"volunteer-hours-kpi", "[", R"([{"previous_value":2.0,"value":12.5}])"},
      // By role unless told otherwise; two people in a group of one registered and one anonymous id.
      {"volunteer-summary-table", "",
       R"([{"group":"Unknown","total_hours":6.0,"volunteer_count":1},{"group":"Pantry","total_hours":5.0,"volunteer_count":2},)"
       R"({"group":"Driver","total_hours":1.5,"volunteer_count":2}])"},
      {"volunteer-summary-table", R"({"group_by":"month"})",
       R"([{"group":"2025-02","total_hours":6.0,"volunteer_count":1},{"group":"2025-01","total_hours":5.0,"volunteer_count":2},)"
       R"({"group":"2025-03","total_hours":1.5,"volunteer_count":2}])"},
      {"new-returning-volunteers-bar", R"({"group_by":"anything"})",
       R"([{"group":"New","month":"2025-01","value":0},{"group":"Returning","month":"2025-01","value":1},)"
       R"({"group":"New","month":"2025-02","value":1},{"group":"Returning","month":"2025-02","value":0},)"
       R"({"group":"New","month":"2025-03","value":0},{"group":"Returning","month":"2025-03","value":2},)"
       R"({"group":"New","month":"2025-04","value":0},{"group":"Returning","month":"2025-04","value":0}])"},
  };
  for (const auto& c : cases) {
    auto rows = run(c.key, w.fb, w.start, w.end, c.config);
    ASSERT_TRUE(rows) << c.key << " " << c.config << ": " << rows.error().message;
    // Comparing the whole text fixes row order and number type as well: hours are floats (5.0),
    // head counts are integers (1).
    EXPECT_EQ(rowsText(*rows), c.want) << c.key << " " << c.config;
  }
  // Anonymous hours drop out by volunteer; the order within a month is free.
  auto byPerson = run("volunteer-hours-by-month-bar", w.fb, w.start, w.end, R"({"group_by":"volunteer"})");
  ASSERT_TRUE(byPerson) << byPerson.error().message;
  // Ada's January is 3.5 and not 5.0, because the 1.5 anonymous hours have no name to go under.
  EXPECT_EQ(sortedRows(*byPerson), (std::vector<std::string>{R"({"group":"Ada Lim","month":"2025-01","value":3.5})",
                                                             R"({"group":"Ada Lim","month":"2025-03","value":1.0})",
                                                             R"({"group":"Bo Ng","month":"2025-02","value":6.0})",
                                                             R"({"group":"Bo Ng","month":"2025-03","value":0.5})"}));
}

TEST(VolunteerQueries, EmptyRangeAndRefusals) {
  FB_REQUIRE_REPORT_SCHEMA();
  auto& w = vw();
  // One day (86400 seconds) in 2030, long after the last shift.
  const auto far = zoned(nullptr, 1900000000), farEnd = zoned(nullptr, 1900086400);
  for (const char* key : {"volunteer-hours-by-month-bar", "volunteer-summary-table"}) {
    auto rows = run(key, w.fb, far, farEnd);
    ASSERT_TRUE(rows) << key;
    EXPECT_EQ(rowsText(*rows), "[]") << key;
  }
  // The KPI has no groups to leave out, so it gives one row of zeros where the grouped queries
  // give none.
  auto kpi = run("volunteer-hours-kpi", w.fb, far, farEnd);
  ASSERT_TRUE(kpi);
  EXPECT_EQ(rowsText(*kpi), R"([{"previous_value":0.0,"value":0.0}])");
  // Only the start of each message is compared, which leaves the JSON parser's own wording after
  // "invalid volunteer config: " free.
  reportfixture::expectRefused(w.fb, w.start, w.end, {{"volunteer-hours-by-month-bar", R"({"group_by":"shift"})",
                           R"(unknown volunteer group_by: "shift")"},
                       {"volunteer-summary-table", R"({"group_by":"shift"})", R"(unknown volunteer group_by: "shift")"},
                       {"new-returning-volunteers-bar", R"({"granularity":"year"})", R"(unknown granularity: "year")"},
                       {"volunteer-summary-table", R"({"group_by":"month","granularity":"hour"})",
                           R"(unknown granularity: "hour")"},
                       {"volunteer-hours-by-month-bar", "[", "invalid volunteer config: "}});
}

}  // namespace
