// The punch clock, the time sheet, a volunteer's own shifts, the hours statistics and per-volunteer
// worked time, through the real binary.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include <date/date.h>
#include <date/tz.h>

#include "core/rate_limiter.h"
#include "core/redis.h"
#include "shifts/routes/shifts_fixture.h"

namespace {

using namespace shiftstest;


// Whole seconds of the real clock. Tests that compare exact offsets read it once into a local, so
// that all shift bounds and punch times in them share one base.
int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Midnight of a local date in New York, as Unix seconds.
int64_t newYorkMidnight(int year, unsigned month, unsigned day) {
  // The zone rules pick the offset for the date: midnight on April 1, 2025 is 04:00 UTC, while
  // midnight on January 10 is 05:00 UTC. A fixed offset would put one of the two an hour off the
  // month boundary that the tests rely on.
  const auto* zone = date::locate_zone("America/New_York");
  const auto local = date::local_days{date::year{year} / date::month{month} / date::day{day}};
  // Days joined with a zone give a time in seconds, so the count is Unix seconds without
  // conversion.
  return date::make_zoned(zone, local).get_sys_time().time_since_epoch().count();
}

class PunchHoursE2E : public fixture::WorldTest<"e2e_shift_hours", fixture::Server::suite> {
 protected:
  ShiftWorld w() const { return ShiftWorld(world(), world().port()); }
};

// Follows one volunteer through a punch pair on the current shift and on to the next one, and a
// second volunteer from no signup to a first punch. The steps depend on each other: each punch
// changes the state that the next expectation reads.
TEST_F(PunchHoursE2E, PunchesLandOnTheNextOpenSignupAndTellTheNextType) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  Person vol = shifts.member(fb, {kPunchClock});
  Person idle = shifts.member(fb, {kPunchClock});
  const int64_t now = nowUnix();
  const int64_t today = shifts.shift(fb, now - kHour, now + 3 * kHour, 5, "Today");
  const int64_t nextWeek = shifts.shift(fb, now + 7 * 24 * kHour, now + 7 * 24 * kHour + 2 * kHour, 5, "NextWeek");
  // Starts an hour before "Today" and is still running, so a choice by start time that took in
  // deleted shifts would land here.
  const int64_t gone = shifts.shift(fb, now - 2 * kHour, now + kHour, 5, "Deleted");
  for (int64_t s : {today, nextWeek, gone}) shifts.signup(s, vol.id);
  shifts.deleteShift(gone);

  auto punch = [&](const Person& p, const std::string& body) {
    return shifts.call("POST", fmt::format("/api/shifts/{}/punch", fb), p.session, body);
  };
  auto nextType = [&](const Person& p, const std::string& q) {
    return shifts.call("GET", fmt::format("/api/shifts/{}/nextPunchType{}", fb, q), p.session);
  };
  const std::string q = fmt::format("?foodbank_id={}", fb);
  EXPECT_EQ(nextType(vol, q).body, "Punch-In");
  // The shift runs from now - 60 to now + 180 minutes, so its last quarter begins at now + 120.
  // Both this punch at 150 and the one at 170 lie beyond that. The body names next week's shift to
  // show that the field has no effect.
  auto first = punch(vol, json({{"unix_time", now + 150 * kMinute}, {"shift_id", nextWeek}}).dump());
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.contentType.find("text/plain"), std::string::npos);
  EXPECT_EQ(world().count("SELECT shiftID FROM `{s}`.punches WHERE id = ?", std::stoll(first.body)), today)
      << "the server picks the shift, not the body";
  EXPECT_EQ(nextType(vol, q).body, "Punch-Out");
  // Another member of the same food bank without a signup gets "none", so the answer depends on
  // the caller's own signups.
  EXPECT_EQ(nextType(idle, q).body, "none");
  ASSERT_EQ(punch(vol, json({{"unix_time", now + 170 * kMinute}}).dump()).status, 200);
  // Both punches lie in the last quarter of the shift, so it is complete: the next one goes to next week's.
  auto third = punch(vol, json({{"unix_time", now}}).dump());
  ASSERT_EQ(third.status, 200);
  EXPECT_EQ(world().count("SELECT shiftID FROM `{s}`.punches WHERE id = ?", std::stoll(third.body)), nextWeek);

  // Must run before the signup further down: the 412 depends on this volunteer having no shift at
  // all.
  auto none = punch(idle, "{}");
  EXPECT_EQ(none.status, 412);
  EXPECT_EQ(none.body, "No upcoming shifts, please signup for a shift.");
  // The food bank in the path is not enough for this route; a missing query parameter is refused
  // just like one that is not a number.
  EXPECT_EQ(nextType(vol, "").status, 400);
  EXPECT_EQ(nextType(vol, "?foodbank_id=abc").status, 400);
  // Unclosed JSON is refused with 400, whereas the empty object below is a valid punch.
  EXPECT_EQ(punch(vol, "[1").status, 400);
  shifts.signup(shifts.shift(fb, now, now + kHour, 5, "Zero"), idle.id);
  auto zero = punch(idle, "{}");
  ASSERT_EQ(zero.status, 200);
  EXPECT_EQ(world().count("SELECT unixTime FROM `{s}`.punches WHERE id = ?", std::stoll(zero.body)), 0)
      << "a body without unix_time records time 0";
}

// Checks that a volunteer can record minutes on a signup of their own, and that the bad or foreign
// requests after it neither change that value nor create a signup.
TEST_F(PunchHoursE2E, TimeSheetStoresOwnMinutesOnly) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank();
  Person vol = shifts.member(fb, {kViewShifts});
  const int64_t s = shifts.shift(fb, nowUnix() - 5 * kHour, nowUnix() - 2 * kHour);
  // Same food bank, but the volunteer is not signed up. This separates "not your shift", which is
  // accepted without effect, from "not this food bank's shift", which gives 404.
  const int64_t notOn = shifts.shift(fb, nowUnix() - 9 * kHour, nowUnix() - 8 * kHour, 5, "NotOn");
  const int64_t foreign = shifts.shift(shifts.foodbank(), nowUnix(), nowUnix() + kHour);
  shifts.signup(s, vol.id);
  auto sheet = [&](const std::string& body) {
    return shifts.call("PUT", fmt::format("/api/{}/shifts/timesheet", fb), vol.session, body);
  };
  EXPECT_EQ(sheet(json({{"shift_id", s}, {"minutes", 90.5}}).dump()).status, 202);
  // Scaling by ten before rounding keeps the half minute visible in an integer comparison: 90.5
  // becomes 905, while a value cut to 90 would give 900.
  EXPECT_EQ(world().count("SELECT ROUND(minutes_volunteered * 10) FROM `{s}`.volunteer_shifts WHERE idshift = ?", s),
            905);
  struct Case {
    json body;
    int status;
  };
  // The last case has a shift id of the wrong type and no minutes; the second has minutes but no
  // shift id.
  for (const Case& c : {Case{{{"shift_id", s}, {"minutes", -1}}, 400}, Case{{{"minutes", 10}}, 400},
                        Case{{{"shift_id", foreign}, {"minutes", 10}}, 404},
                        Case{{{"shift_id", notOn}, {"minutes", 10}}, 202}, Case{{{"shift_id", "x"}}, 400}}) {
    EXPECT_EQ(sheet(c.body.dump()).status, c.status) << c.body.dump();
  }
  // The 202 for this shift must not have added the volunteer to it.
  EXPECT_EQ(shifts.signups(notOn), 0);
  EXPECT_EQ(world().count("SELECT ROUND(minutes_volunteered * 10) FROM `{s}`.volunteer_shifts WHERE idshift = ?", s),
            905);
}

// Covers two listings: one by calendar month for the food bank in the path, and one of upcoming
// shifts across the volunteer's food banks. Months in the query count from zero, so 2 is March and
// 3 is April.
TEST_F(PunchHoursE2E, OwnShiftsByMonthInTheFoodBanksZoneAndUpcomingEverywhere) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank("America/New_York");
  const int64_t other = shifts.foodbank();
  Person vol = shifts.member(fb, {kViewShifts});
  world().membership(vol.id, other);
  // Starts at 23:30 on March 31 in New York, which is 03:30 UTC on April 1. Month bounds taken in
  // UTC would list it under April.
  const int64_t lastOfMarch =
      shifts.shift(fb, newYorkMidnight(2025, 4, 1) - 30 * kMinute, newYorkMidnight(2025, 4, 1), 5, "LateMarch");
  // Starts exactly on the boundary, so it shows that the end of a month's range is exclusive and
  // its start inclusive.
  const int64_t firstOfApril =
      shifts.shift(fb, newYorkMidnight(2025, 4, 1), newYorkMidnight(2025, 4, 1) + kHour, 5, "April");
  const int64_t january =
      shifts.shift(fb, newYorkMidnight(2025, 1, 10), newYorkMidnight(2025, 1, 10) + kHour, 5, "Jan");
  for (int64_t s : {lastOfMarch, firstOfApril, january}) shifts.signup(s, vol.id);
  world().exec("UPDATE `{s}`.volunteer_shifts SET minutes_volunteered = 42 WHERE idshift = ?", firstOfApril);

  // Returns the roles in the order of the response, so the two-month expectation also checks that
  // the March shift comes before the April one.
  auto mine = [&](const std::string& q) {
    auto a = shifts.call("GET", fmt::format("/api/{}/shifts/mine{}", fb, q), vol.session);
    EXPECT_EQ(a.status, 200) << q;
    std::vector<std::string> roles;
    for (const auto& s : a.parsed()) roles.push_back(s["role"]);
    return roles;
  };
  EXPECT_EQ(mine("?month=2&year=2025"), std::vector<std::string>{"LateMarch"});
  EXPECT_EQ(mine("?month=2&year=2025&monthCount=2"), (std::vector<std::string>{"LateMarch", "April"}));
  EXPECT_EQ(mine("?month=12&year=2024"), std::vector<std::string>{"Jan"}) << "month 12 rolls into January";
  // An explicit count of zero is an empty range and does not fall back to the one month used when
  // the parameter is absent.
  EXPECT_TRUE(mine("?month=2&year=2025&monthCount=0").empty());
  auto april = shifts.call("GET", fmt::format("/api/{}/shifts/mine?month=3&year=2025", fb), vol.session).parsed();
  ASSERT_EQ(april.size(), 1u);
  EXPECT_EQ(april[0]["minutes_volunteered"], 42);
  EXPECT_EQ(april[0]["foodbank"]["id"], fb);
  EXPECT_EQ(april[0]["StartTimeStamp"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(april[0].contains("volunteers"));
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/{}/shifts/mine?month=x", fb), vol.session).status, 400);

  const int64_t now = nowUnix();
  // This and the next shift bracket a one-hour grace period after the end: one ended 59 minutes
  // ago and is still listed, the other 61 minutes ago and is not. The margin of a minute leaves
  // room for the time the test itself takes.
  const int64_t recent = shifts.shift(fb, now - 3 * kHour, now - 59 * kMinute, 5, "Recent");
  const int64_t old = shifts.shift(fb, now - 3 * kHour, now - 61 * kMinute, 5, "Old");
  const int64_t elsewhere = shifts.shift(other, now + kHour, now + 2 * kHour, 5, "Elsewhere");
  for (int64_t s : {recent, old, elsewhere}) shifts.signup(s, vol.id);
  // Collects into a set because the order is not part of this check. Each entry must also carry
  // the food bank it belongs to, which matters as the list mixes two of them.
  auto upcoming = [&](const std::string& q) {
    std::set<std::string> roles;
    for (const auto& s : shifts.call("GET", fmt::format("/api/shifts/{}/mine{}", fb, q), vol.session).parsed()) {
      roles.insert(s["role"]);
      EXPECT_EQ(s["foodbank"]["id"], s["foodbank_id"]);
    }
    return roles;
  };
  // The food bank in the path does not narrow this list, as "Elsewhere" belongs to the other one;
  // the query parameter in the next check does.
  EXPECT_EQ(upcoming(""), (std::set<std::string>{"Recent", "Elsewhere"}));
  EXPECT_EQ(upcoming(fmt::format("?foodbank_id={}", fb)), (std::set<std::string>{"Recent"}));
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/shifts/{}/mine?foodbank_id=z", fb), vol.session).status, 400);
}

// Compares the food bank's dashboard with the caller's own figures over the same data. The
// dashboard adds the anonymous volunteer's hour, 1.5 + 1 = 2.5, while the caller's figures stay at
// 1.5.
TEST_F(PunchHoursE2E, DashboardAndOwnFigures) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank("America/Los_Angeles");
  Person staff = shifts.member(fb, {kVolunteerStats}, "Ann", "Lee");
  Person plain = shifts.member(fb, {});
  const int64_t now = nowUnix();
  // Two hours ago, so the shift is in the current month unless the month began within those hours.
  const int64_t s = shifts.shift(fb, now - 2 * kHour, now - kHour, 5, "Stats");
  // Records 90 minutes on a shift of 60, so the expected 1.5 hours can come only from the recorded
  // minutes and not from the shift's length.
  shifts.signup(s, staff.id, 90);
  shifts.anonymousSignup(s, shifts.anonymous(fb, "Ann", "Lee"));
  // Forty days ahead and without recorded minutes, so it counts with its length: 1.5 + 3 gives the
  // 4.5 lifetime hours below.
  const int64_t future = shifts.shift(fb, now + 40 * 24 * kHour, now + 40 * 24 * kHour + 3 * kHour, 5, "Later");
  shifts.signup(future, staff.id);

  auto count = shifts.call("GET", fmt::format("/api/{}/stats/volunteer/count", fb), staff.session);
  ASSERT_EQ(count.status, 200) << count.body;
  const json stats = count.parsed();
  EXPECT_EQ(stats["series"], json::parse(R"([{"name":"Volunteers","value":2},{"name":"Recently Active Volunteers","value":1}])"));
  EXPECT_EQ(stats["monthly_hours"].size(), 12u);
  EXPECT_EQ(stats["monthly_new_returning"].size(), 12u);
  const auto* la = date::locate_zone("America/Los_Angeles");
  // The month is read from the shift's start in local time and then written as a UTC date. A start
  // at 03:00 UTC on March 1 is still February in Los Angeles and gives February 1, 00:00 UTC.
  const date::year_month_day ymd{date::floor<date::days>(la->to_local(std::chrono::sys_seconds{std::chrono::seconds{now - 2 * kHour}}))};
  const int64_t monthMidnightUTC = std::chrono::sys_seconds{date::sys_days{ymd.year() / ymd.month() / 1}}.time_since_epoch().count();
  EXPECT_EQ(stats["monthly_hours"][11]["month"], monthMidnightUTC) << "points carry midnight UTC of the local month";
  EXPECT_EQ(stats["monthly_hours"][11]["hours"], 2.5) << "profile 1.5 h plus anonymous 1 h";
  ASSERT_EQ(stats["top_volunteers"].size(), 1u) << "a profile and an anonymous Ann Lee are one entry";
  EXPECT_EQ(stats["top_volunteers"][0], json({{"name", "Ann Lee"}, {"hours", 2.5}}));
  // The profile and the anonymous entry of the same name count as one new volunteer here too.
  EXPECT_EQ(stats["new_volunteers_this_month"], 1);
  EXPECT_EQ(stats["monthly_new_returning"][11]["new_volunteers"], 1);
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/{}/stats/volunteer/count", fb), plain.session).status, 403);

  auto kpis = shifts.call("GET", fmt::format("/api/{}/volunteer/kpis", fb), staff.session);
  ASSERT_EQ(kpis.status, 200);
  EXPECT_EQ(kpis.parsed(), json({{"hours_this_month", 1.5}, {"hours_this_year", 1.5}, {"lifetime_hours", 4.5},
                                 {"shifts_this_month", 1}, {"shifts_this_year", 1}}))
      << "a future shift counts only in lifetime hours";
}

// The same volunteer has punches and recorded minutes that disagree on purpose: six hours against
// thirty minutes. The result shows which source each route reads.
TEST_F(PunchHoursE2E, WorkedTimeFromPunchesAndBulkMonthlyTimes) {
  auto shifts = w();
  const int64_t fb = shifts.foodbank("America/New_York");
  Person staff = shifts.member(fb, {kVolunteerTime});
  Person vol = shifts.member(fb, {});
  const int64_t now = nowUnix();
  const int64_t s = shifts.shift(fb, now - 8 * kHour, now);
  shifts.signup(s, vol.id, 30);
  shifts.punch(s, vol.id, now - 7 * kHour);
  shifts.punch(s, vol.id, now - 3 * kHour);
  // A third punch without a partner leaves the volunteer clocked in, so time runs on to the
  // server's present: 4 hours from the first pair plus 2 open ones. That is why the results are
  // compared within five seconds.
  shifts.punch(s, vol.id, now - 2 * kHour);

  auto own = shifts.call("GET", "/api/volunteer_time", vol.session);
  ASSERT_EQ(own.status, 200);
  EXPECT_NEAR(std::stoll(own.body), 6 * kHour, 5) << "four hours plus the open two hours";
  EXPECT_EQ(shifts.call("GET", "/api/volunteer_time?foodbank_id=q", vol.session).status, 400);
  auto byStaff = shifts.call("GET", fmt::format("/api/{}/volunteer_time/{}", fb, vol.id), staff.session);
  EXPECT_NEAR(std::stoll(byStaff.body), 6 * kHour, 5);
  // The same id 1 gives 500 on this route but 400 on the monthly one below.
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/{}/volunteer_time/1", fb), staff.session).status, 500);
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/{}/volunteer_time/x", fb), staff.session).status, 400);

  auto monthly = shifts.call("GET", fmt::format("/api/{}/volunteer_time_by_month/{}", fb, vol.id), staff.session);
  ASSERT_EQ(monthly.status, 200);
  ASSERT_FALSE(monthly.parsed().empty());
  EXPECT_EQ(monthly.parsed().back()["vol_id"], vol.id);
  // An existing volunteer who belongs to a different food bank is refused with 403, unlike the id
  // 1 case after it.
  Person outsider = shifts.member(shifts.foodbank(), {});
  EXPECT_EQ(
      shifts.call("GET", fmt::format("/api/{}/volunteer_time_by_month/{}", fb, outsider.id), staff.session).status,
      403);
  EXPECT_EQ(shifts.call("GET", fmt::format("/api/{}/volunteer_time_by_month/1", fb), staff.session).status, 400);

  auto bulk = [&](const std::string& body) {
    return shifts.call("POST", fmt::format("/api/{}/volunteer_time_by_month", fb), staff.session, body);
  };
  EXPECT_EQ(bulk("[]").body, "{}");
  auto both = bulk(json::array({vol.id, staff.id}).dump());
  ASSERT_EQ(both.status, 200);
  const json times = both.parsed();
  // A volunteer without time is left out of the object rather than listed with zero, so callers
  // must test for the key.
  EXPECT_FALSE(times.contains(std::to_string(staff.id))) << "no time this year";
  ASSERT_TRUE(times.contains(std::to_string(vol.id)));
  EXPECT_EQ(times[std::to_string(vol.id)][0]["volunteer_sec"], 1800) << "recorded minutes, not punches";
  EXPECT_EQ(bulk("[\"x\"]").status, 400);
}

}  // namespace

namespace {

using namespace shiftstest;

// The server's clock at 2026-03-01 03:00 UTC: still February 28, 19:00 in Los Angeles.
constexpr int64_t kLosAngelesEvening = 1772334000;

// The hour is added to the local date before the zone is applied, so it is a wall-clock hour: hour
// 0 on February 1, 2026 is 08:00 UTC.
int64_t laLocal(int year, unsigned month, unsigned day, int hour) {
  const auto* zone = date::locate_zone("America/Los_Angeles");
  const auto local = date::local_days{date::year{year} / date::month{month} / date::day{day}} + std::chrono::hours(hour);
  return date::make_zoned(zone, local).get_sys_time().time_since_epoch().count();
}

// Needs a server of its own because its clock is shifted, which lets the expected months be fixed
// numbers.
class MonthStartDashboardE2E : public fixture::WorldTest<"e2e_shift_month_start", fixture::Server::suite> {
 protected:
  // The order matters: the old rate-limit keys are deleted before the server starts. The offset is
  // the target instant minus the real time, so the server's clock begins at the target and runs on
  // from there.
  static void SetUpTestSuite() {
    // Each run starts this server's clock at the same instant: the rate-limit bucket a run before left
    // for the loopback address lies in its future, so it goes first.
    if (auto options = core::RedisOptionsFromEnv()) {
      // Must match the redisDB setting given to the server below, and be set before the client is
      // built; otherwise the deletion would miss the server's keys.
      options->db = 12;
      (void)core::NewRedisClient(*options)->Del({std::string(core::kRateLimiterKeyPrefix) + "127.0.0.1",
                                                 std::string(core::kRateLimiterLeakTimeKeyPrefix) + "127.0.0.1"});
    }
    // A Redis database of its own: the shared rate-limit buckets of the other servers, which run on the
    // real clock, would look as if they had been filled in this server's future.
    world().startServer({{"FB_TEST_CLOCK_OFFSET_SECONDS", std::to_string(kLosAngelesEvening - std::time(nullptr))},
                         {"redisDB", "12"},
                         {"OstrevanGlobalRPM", "1000000000"},
                         {"OstrevanGlobalBuffer", "1000000000"}});
  }
};

// Places shifts on both sides of two local month boundaries. The volunteers' February hours are 2
// + 1 and 2, which gives 5; the January hour brings the year to 6.
TEST_F(MonthStartDashboardE2E, MonthsAreTheFoodBanksWestOfUTC) {
  ShiftWorld shifts(world(), world().port());
  const int64_t fb = shifts.foodbank("America/Los_Angeles");
  Person v1 = shifts.member(fb, {kVolunteerStats});
  Person v2 = shifts.member(fb, {});
  const int64_t lateFeb = shifts.shift(fb, laLocal(2026, 2, 28, 10), laLocal(2026, 2, 28, 12), 5, "LateFeb");
  const int64_t firstFeb = shifts.shift(fb, laLocal(2026, 2, 1, 0), laLocal(2026, 2, 1, 1), 5, "FirstFeb");
  // Starts at 07:00 UTC on February 1, so UTC months would move it to February. Then the second
  // volunteer would count as new in February, and nobody would be there to retain from January.
  const int64_t lastJan = shifts.shift(fb, laLocal(2026, 1, 31, 23), laLocal(2026, 2, 1, 0), 5, "LastJan");
  // Starts five hours after the server's clock, which reads 19:00 local. It must stay out of the
  // month and year totals.
  const int64_t firstMar = shifts.shift(fb, laLocal(2026, 3, 1, 0), laLocal(2026, 3, 1, 1), 5, "FirstMar");
  for (int64_t s : {lateFeb, firstFeb, firstMar}) shifts.signup(s, v1.id);
  for (int64_t s : {lastJan, lateFeb}) shifts.signup(s, v2.id);

  auto a = shifts.call("GET", fmt::format("/api/{}/stats/volunteer/count", fb), v1.session);
  ASSERT_EQ(a.status, 200) << a.body;
  const json s = a.parsed();
  EXPECT_EQ(s["total_hours_this_month"], 5.0) << "February in Los Angeles, though March in UTC";
  EXPECT_EQ(s["total_hours_year_to_date"], 6.0) << "up to now only";
  // The first volunteer begins in February and is new; the second already worked in January and is
  // the returning one.
  EXPECT_EQ(s["new_volunteers_this_month"], 1);
  EXPECT_EQ(s["retention_rate"], 1.0) << "January 31 23:00 local is last month";
  EXPECT_EQ(s["monthly_hours"][11], json({{"month", 1769904000}, {"hours", 5.0}})) << "midnight UTC of February 1";
  EXPECT_EQ(s["monthly_hours"][10], json({{"month", 1767225600}, {"hours", 1.0}}));
  EXPECT_EQ(s["monthly_new_returning"][11], json({{"month", 1769904000}, {"new_volunteers", 1}, {"returning_volunteers", 1}}));
  EXPECT_EQ(s["monthly_new_returning"][10]["new_volunteers"], 1);
  EXPECT_EQ(s["monthly_hours"][0]["month"], 1740787200) << "eleven months back: March 2025";

  // These figures cover the caller alone: 3 of the 5 February hours, from two shifts. The lifetime
  // figure adds the hour of the coming March shift, 3 + 1 = 4.
  auto kpis = shifts.call("GET", fmt::format("/api/{}/volunteer/kpis", fb), v1.session).parsed();
  EXPECT_EQ(kpis["hours_this_month"], 3.0);
  EXPECT_EQ(kpis["shifts_this_month"], 2);
  EXPECT_EQ(kpis["lifetime_hours"], 4.0) << "the March shift is still ahead";
}

}  // namespace
