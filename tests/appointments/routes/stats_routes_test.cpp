// The five appointment statistics routes through the real binary: the permission before the
// feature gate, the refusals of the range, type, source and granularity in their order, the
// default range in the food bank's zone, and each answer over the same appointments.
#include <gtest/gtest.h>

#include "appointments/appt_world.h"
#include "support/http_client.h"

// Within appttest: the binary compiles this file in one unity batch with other suites' files.
namespace appttest {
namespace {

using appttest::world;
using fixture::json;

constexpr int64_t kStatsView = 117;
// Each name is the last segment of a route's path; the loops below send the shared checks to every
// one of them.
const std::vector<std::string> kStatsRoutes = {"heatmap", "no-show", "bookings", "wait-time", "lead-time"};

class AppointmentStatsRoutes : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  // A food bank with the staff member who asks for its statistics. get appends the query as it
  // stands, so a caller has to bring the leading question mark.
  struct Desk {
    int64_t fb = 0;
    fixture::Volunteer staff;
    testsupport::HttpResponse get(const std::string& route, const std::string& query = "") const {
      return world().client(staff).call("GET", fmt::format("/api/{}/stats/appointments/{}{}", fb, route, query));
    }
  };
  // The permission is first denied by default, so a desk with empty perms is refused and only the
  // grant opens the routes. A flag of 0 writes no row at all: the feature is then off because the
  // flag is absent, not because it is stored as 0.
  static Desk desk(std::initializer_list<int64_t> perms, int flag, const std::string& tz = "UTC") {
    auto t = world().tenant({});
    world().denyByDefault(t.fb, {kStatsView});
    world().grant(t.staff.id, t.fb, perms);
    if (flag != 0) {
      world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', ?)",
                   t.fb, flag);
    }
    world().exec("UPDATE `{s}`.foodbank SET timezone = ? WHERE id = ?", tz, t.fb);
    return Desk{t.fb, t.staff};
  }
  // The local date and the UTC start are stored as given and neither is derived from the other, so
  // a caller must keep them consistent with the food bank's zone. The wait runs from checkedIn to
  // serving, the lead from createdUTC to scheduledUTC; a row without the two optional times yields
  // no wait sample.
  static void add(int64_t fb, int64_t type, const std::string& localDate, const std::string& scheduledUTC,
                  const std::string& status, const std::string& source, const std::string& createdUTC,
                  std::optional<std::string> checkedIn = {}, std::optional<std::string> serving = {}) {
    // Static, so the day codes S1, S2 and so on keep rising across calls and tests and no two rows
    // share one.
    static int code = 0;
    world().exec("INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, "
                 "status, booking_source, day_code, checked_in_at, serving_at, created_at, updated_at) VALUES (?, ?, ?, "
                 "?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 fb, type, scheduledUTC, scheduledUTC, localDate, status, source, fmt::format("S{}", ++code), checkedIn,
                 serving, createdUTC, createdUTC);
  }
};

TEST_F(AppointmentStatsRoutes, PermissionBeforeGateThenTheRefusalsInOrder) {
  const std::string gate = R"({"error":"appointments feature not enabled"})";
  // One desk lacks only the permission, one only the feature flag, and the third has both. The two
  // refusals are both 403, so the body is what tells them apart: empty for the permission, a JSON
  // error for the gate.
  Desk blind = desk({}, 1), off = desk({kStatsView}, 0), on = desk({kStatsView}, 1);
  for (const auto& r : kStatsRoutes) {
    auto refused = blind.get(r);
    EXPECT_EQ(refused.status, 403) << r;
    EXPECT_EQ(refused.body, "") << r << ": the permission answers first";
    auto gated = off.get(r);
    EXPECT_EQ(gated.status, 403) << r;
    EXPECT_EQ(gated.body, gate) << r;
    // A client without a session gets 401 even where the feature is on, which keeps it distinct
    // from the 403 of a signed-in volunteer.
    EXPECT_EQ(world().client().call("GET", fmt::format("/api/{}/stats/appointments/{}", on.fb, r)).status, 401) << r;
  }
  EXPECT_EQ(desk({}, 0).get("heatmap").body, "") << "without both, the permission answers";

  struct Case {
    std::string query, error;
  };
  // The limit counts both ends: 2025-01-01 to 2026-01-02 is 367 days, one too many. The last two
  // cases carry several faults at once, and the error expected is the one checked first: start,
  // then type, then source.
  const Case cases[] = {
      {"?start=", "start must be YYYY-MM-DD"},
      {"?start=2026-1-05&end=2026-01-06", "start must be YYYY-MM-DD"},
      {"?start=2026-01-05&end=2026-01-06x", "end must be YYYY-MM-DD"},
      {"?start=2026-01-06&end=2026-01-05", "end must not be before start"},
      {"?start=2025-01-01&end=2026-01-02", "range must be 366 days or fewer"},
      {"?end=2020-01-01", "end must not be before start"},  // the default start is 89 days before today
      {"?type_id=0", "type_id must be a positive integer"},
      {"?type_id=-2", "type_id must be a positive integer"},
      {"?type_id=x", "type_id must be a positive integer"},
      {"?source=Guest", "source must be client, guest, walk_in or staff"},
      {"?start=x&type_id=0&source=Guest", "start must be YYYY-MM-DD"},
      {"?type_id=0&source=Guest", "type_id must be a positive integer"},
  };
  for (const auto& r : kStatsRoutes) {
    for (const auto& c : cases) {
      auto res = on.get(r, c.query);
      EXPECT_EQ(res.status, 400) << r << c.query;
      EXPECT_EQ(res.body, fmt::format(R"({{"error":"{}"}})", c.error)) << r << c.query;
    }
    // An empty type or source means no filter, whereas an empty start is refused in the cases
    // above.
    EXPECT_EQ(on.get(r, "?type_id=&source=").status, 200) << r << ": empty values filter nothing";
  }
  // Granularity is tried on the bookings route alone. The capitalised Week shows that the match is
  // case-sensitive.
  for (const std::string g : {"?granularity=hour", "?granularity=Week"}) {
    auto res = on.get("bookings", g);
    EXPECT_EQ(res.status, 400) << g;
    EXPECT_EQ(res.body, R"({"error":"granularity must be day, week or month"})") << g;
  }
  EXPECT_EQ(json(on.get("bookings", "?start=x&granularity=hour"))["error"], "start must be YYYY-MM-DD")
      << "the range before the granularity";
  EXPECT_EQ(on.get("bookings", "?granularity=").status, 200);
}

TEST_F(AppointmentStatsRoutes, AnswersOverOneFoodbanksAppointments) {
  Desk d = desk({kStatsView}, 1, "Africa/Lagos");  // UTC+1
  // Pantry is created before Cafe, yet the answers below list Cafe first, so an order by id would
  // fail.
  const int64_t pantry = type(d.fb, {.name = "Pantry", .prefix = "P"});
  const int64_t cafe = type(d.fb, {.name = "Cafe", .prefix = "C"});
  world().exec("UPDATE `{s}`.appointment_types SET colour = '#00AA11' WHERE id = ?", cafe);
  // Sunday 2026-03-01 00:30 local is 2026-02-28 23:30 UTC.
  add(d.fb, pantry, "2026-03-01", "2026-02-28 23:30:00", "completed", "client", "2026-02-26 23:30:00",
      "2026-02-28 23:31:00", "2026-02-28 23:36:00");
  // Also Sunday local time, at 00:45. It is created at its own start, which gives a lead of 0
  // hours.
  add(d.fb, pantry, "2026-03-01", "2026-02-28 23:45:00", "no_show", "guest", "2026-02-28 23:45:00");
  // Monday 10:00 local, with a wait of 15 minutes; the first appointment waited 5.
  add(d.fb, pantry, "2026-03-02", "2026-03-02 09:00:00", "completed", "walk_in", "2026-03-02 09:00:00",
      "2026-03-02 09:00:00", "2026-03-02 09:15:00");
  add(d.fb, cafe, "2026-03-03", "2026-03-03 09:00:00", "scheduled", "staff", "2026-03-01 09:00:00");
  // Open on an earlier day: unresolved, whatever the range (so is the one still scheduled on 2026-03-03).
  add(d.fb, cafe, "2026-02-01", "2026-02-01 09:00:00", "checked_in", "client", "2026-01-01 09:00:00");
  add(d.fb, cafe, "2026-03-09", "2026-03-09 09:00:00", "completed", "client", "2026-03-01 09:00:00");   // after
  Desk other = desk({kStatsView}, 1);
  // Another food bank's no-show within the range, on the same type id. If a query filtered by type
  // or date but not by food bank, it would raise Pantry's no-shows to 2.
  add(other.fb, pantry, "2026-03-01", "2026-03-01 09:00:00", "no_show", "client", "2026-03-01 08:00:00");

  // Sunday to Sunday, eight days with both ends counted.
  const std::string range = "?start=2026-03-01&end=2026-03-08";
  auto heat = json(d.get("heatmap", range));
  // Every hour of the week has a cell, empty ones included: 7 times 24 is 168. A cell's index is
  // day times 24 plus hour, with Sunday as day 0, so Monday 10:00 is 24 + 10.
  ASSERT_EQ(heat["cells"].size(), 168u);
  // Both early Pantry appointments fall here, the no-show as well as the completed one. Grouped by
  // UTC they would land on Saturday at 23:00.
  EXPECT_EQ(heat["cells"][0].dump(), R"({"day_of_week":0,"hour":0,"count":2})") << "Sunday 0:00 local";
  EXPECT_EQ(heat["cells"][24 + 10]["count"], 1) << "Monday 10:00 local";
  EXPECT_EQ(heat["max"], 2);

  auto noShow = json(d.get("no-show", range));
  // The rate is no-shows over completed plus no-shows: 1 of 3 gives 33.3. Cafe has neither in the
  // range, so its rate is null rather than 0. Its two unresolved are the checked-in one of
  // 2026-02-01, before the range, and the scheduled one of 2026-03-03.
  EXPECT_EQ(noShow.dump(),
            fmt::format(R"({{"types":[)"
                        R"({{"type_id":{},"type_name":"Cafe","colour":"#00AA11","completed":0,"no_show":0,)"
                        R"("rate_percent":null,"unresolved":2}},)"
                        R"({{"type_id":{},"type_name":"Pantry","colour":"","completed":2,"no_show":1,)"
                        R"("rate_percent":33.3,"unresolved":0}}],)"
                        R"("overall":{{"type_id":0,"type_name":"Overall","colour":"","completed":2,"no_show":1,)"
                        R"("rate_percent":33.3,"unresolved":2}}}})",
                        cafe, pantry));
  EXPECT_EQ(json(d.get("no-show", range + "&type_id=" + std::to_string(cafe)))["types"].size(), 1u);

  auto weekly = json(d.get("bookings", range + "&granularity=week"));
  ASSERT_EQ(weekly["series"].size(), 4u);
  // Weeks start on Monday, so Sunday 2026-03-01 belongs to the bucket of 2026-02-23, which lies
  // before the range itself. The closing Sunday, 2026-03-08, still falls in the week of
  // 2026-03-02, hence two buckets. Every source has both, with 0 where nothing was booked.
  EXPECT_EQ(weekly["series"].dump(),
            R"([{"source":"client","points":[{"bucket":"2026-02-23","count":1},{"bucket":"2026-03-02","count":0}]},)"
            R"({"source":"guest","points":[{"bucket":"2026-02-23","count":1},{"bucket":"2026-03-02","count":0}]},)"
            R"({"source":"walk_in","points":[{"bucket":"2026-02-23","count":0},{"bucket":"2026-03-02","count":1}]},)"
            R"({"source":"staff","points":[{"bucket":"2026-02-23","count":0},{"bucket":"2026-03-02","count":1}]}])");
  // No granularity is given, so the buckets are days.
  auto daily = json(d.get("bookings", range + "&source=guest"));
  EXPECT_EQ(daily["series"][0]["points"].size(), 8u) << "one point per day, the end included";
  EXPECT_EQ(daily["series"][1]["points"][0]["count"], 1);
  EXPECT_EQ(daily["series"][0]["points"][0]["count"], 0) << "the source filter leaves the others at 0";

  auto wait = json(d.get("wait-time", range));
  // Pantry's waits of 5 and 15 minutes average 10, and the 90th percentile of the two is the
  // larger. Cafe is listed without samples, with 0.0 where the no-show rate would be null.
  EXPECT_EQ(wait.dump(),
            fmt::format(R"({{"by_type":[)"
                        R"({{"type_id":{},"type_name":"Cafe","colour":"#00AA11","samples":0,"avg_minutes":0.0,)"
                        R"("p90_minutes":0.0}},)"
                        R"({{"type_id":{},"type_name":"Pantry","colour":"","samples":2,"avg_minutes":10.0,)"
                        R"("p90_minutes":15.0}}],)"
                        R"("overall":{{"type_id":0,"type_name":"Overall","colour":"","samples":2,"avg_minutes":10.0,)"
                        R"("p90_minutes":15.0}}}})",
                        cafe, pantry));
  auto lead = json(d.get("lead-time", range));
  // Index 0 is Cafe, whose only appointment in the range was created 48 hours ahead; index 1 is
  // Pantry.
  EXPECT_EQ(lead["by_type"][0]["samples"], 1);
  EXPECT_EQ(lead["by_type"][0]["avg_hours"], 48.0);
  EXPECT_EQ(lead["by_type"][1]["samples"], 2) << "the walk-in has no lead";
  // Pantry's leads are 48 hours and 0 hours, so the median is their midpoint, 24.
  EXPECT_EQ(lead["by_type"][1]["median_hours"], 24.0);
  EXPECT_EQ(lead["overall"]["samples"], 3);

  // Without a range: today and the 89 days before it, which hold none of these.
  auto none = json(d.get("no-show"));
  EXPECT_EQ(none["overall"]["completed"], 0);
  EXPECT_EQ(none["types"].size(), 1u) << "only the type with an unresolved appointment";
  auto empty = json(d.get("bookings"));
  ASSERT_EQ(empty["series"].size(), 4u);
  // Index 3 is the staff series; it still has a point for each of the 90 default days although
  // nothing was booked.
  EXPECT_EQ(empty["series"][3]["points"].size(), 90u);
  EXPECT_EQ(json(d.get("heatmap"))["max"], 0);
  // With no samples at all the overall entry is still present, its figures 0.0 rather than null.
  EXPECT_EQ(json(d.get("lead-time"))["overall"].dump(),
            R"({"type_id":0,"type_name":"Overall","colour":"","samples":0,"avg_hours":0.0,"median_hours":0.0})");
}

}  // namespace
}  // namespace appttest
