/*
 * Builds the database rows and the fixed present that shift planner tests run against. A test
 * first sets a ClockAt, then creates a food bank, shifts or series, people and signups, passing
 * the returned ids from one helper to the next, and finally loads a shift to hand to a planner.
 * Rows go in by plain SQL, so states the application might refuse can be set up. The schema is
 * made once per suite and rows stay between tests, so tests should stick to ids they created.
 */
#pragma once
// Shifts, series, people and signups written straight into a fresh schema, with the process clock
// set, for the shift planners in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

#include <unistd.h>
#include <fmt/format.h>
#include <string>

#include <date/date.h>
#include <date/tz.h>

#include "base/clock.h"
#include "shifts/shift.h"
#include "support/fixture.h"
#include "support/schema.h"
#include "support/sql.h"

namespace plantest {

inline const date::time_zone* newYork() { return date::locate_zone("America/New_York"); }

// Takes New York wall time and lets the zone rules pick the offset: 09:00 is 14:00 UTC on March 2,
// 2026 but 13:00 UTC on March 9, after the clock change.
inline int64_t nyLocal(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  const auto local = date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours(hour) +
                     std::chrono::minutes(minute);
  return shifts::localToUnix(local.time_since_epoch(), newYork());
}

inline std::string nyText(int64_t unix) {
  return date::format("%a %F %H:%M", newYork()->to_local(std::chrono::sys_seconds{std::chrono::seconds{unix}}));
}

// Sets the process clock to the instant for the scope.
struct ClockAt {
  // now() already includes the current offset, so it is added back to get the distance from real
  // time. With real time 100, offset 20 and target 500, this sets 500 - 120 + 20 = 400. Time keeps
  // running from there.
  explicit ClockAt(int64_t unix) {
    base::SetOffsetForTest(std::chrono::sys_seconds{std::chrono::seconds{unix}} -
                           std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Clock::now()) +
                           base::OffsetForTest());
  }
  // Clears the offset instead of restoring an earlier one, so scopes should not be nested.
  ~ClockAt() { base::SetOffsetForTest({}); }
};

using testsupport::count;
using testsupport::mustExec;

class PlanWorld : public testing::Test {
 protected:
  // Leaves schemaReady_ false when no database is configured, and SetUp then skips the tests.
  static void SetUpTestSuite() {
    if (std::getenv("OSTREVAN_DB_URL") == nullptr) return;
    schemaReady_ = testsupport::FreshSchema("shift_planning").has_value();
  }
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    if (!schemaReady_) GTEST_SKIP() << "no schema";
  }

  static int64_t foodbank(std::string_view zone = "America/New_York", std::string_view name = "Plan FB") {
    static std::mt19937_64 rng{std::random_device{}()};
    // Random ids keep food banks apart in the shared schema, and lie above the 32-bit range.
    const int64_t id = 6'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
    mustExec("INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, active, timezone) "
             "VALUES (?, ?, 'a', 'b', 'c', 'fb@example.org', 1, ?)",
             id, name, zone);
    return id;
  }
  static int64_t shift(int64_t fb, int64_t start, int64_t end, int maxVol = 5, std::string_view role = "Sorting",
                       std::optional<int64_t> repeat = std::nullopt, int minVol = 0) {
    return mustExec(
        "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers, minVolunteers, repeat_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        fb, role, start, end, maxVol, minVol, repeat);
  }
  // A series with its template (the first start); one instance per week from there, count in all.
  struct Series {
    int64_t id = 0;
    // In start order, so shifts[2] is the instance two weeks after the first.
    std::vector<int64_t> shifts;
  };
  // The mask is stored but does not choose the dates; firstStart must already fall on the matching
  // weekday.
  static Series series(int64_t fb, int64_t firstStart, int64_t length, int mask, int weeks, int maxVol = 5,
                       std::string_view role = "Sorting", std::optional<int64_t> endsUnix = std::nullopt) {
    Series s;
    s.id = mustExec("INSERT INTO shift_repeat_table (template_shift_id, repeatType, ends_unix) VALUES (0, ?, ?)", mask,
                    endsUnix);
    for (int w = 0; w < weeks; ++w) {
      // Local wall clock kept from week to week.
      const auto local = newYork()->to_local(std::chrono::sys_seconds{std::chrono::seconds{firstStart}}) +
                         date::days{7 * w};
      // Converting each week afresh keeps 09:00 at 09:00 when the offset changes, where adding 168
      // hours would drift.
      const int64_t start = shifts::localToUnix(local.time_since_epoch(), newYork());
      s.shifts.push_back(shift(fb, start, start + length, maxVol, role, s.id));
    }
    // The series and its first shift refer to each other, so the template starts as 0 and is
    // filled in here. This needs at least one week.
    mustExec("UPDATE shift_repeat_table SET template_shift_id = ? WHERE id = ?", s.shifts.front(), s.id);
    return s;
  }
  static int64_t volunteer(std::string_view first, std::string_view last, bool alerts = true, bool active = true,
                           std::string_view email = "") {
    static int n = 0;
    // Process id and counter make the address unique, as it also serves as the username.
    const std::string address = email.empty() ? fmt::format("plan{}_{}@example.org", ::getpid(), ++n) : std::string(email);
    return mustExec(
        "INSERT INTO volunteer (username, FirstName, LastName, email, isActive, emailAlertsEnabled) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        address, first, last, address, active ? 1 : 0, alerts ? 1 : 0);
  }
  static int64_t anonymous(int64_t fb, std::string_view first, std::string_view last, int consent = 2,
                           std::optional<std::string> email = std::string("anon@example.org")) {
    return mustExec(
        "INSERT INTO anonymous_volunteers (foodbank_id, first_name, last_name, email, email_consent_status, "
        "unsubscribe_token) VALUES (?, ?, ?, ?, ?, UUID())",
        fb, first, last, email, consent);
  }
  // Leaving minutes out means none were recorded, which differs from zero.
  static int64_t signup(int64_t shiftID, int64_t volunteerID, std::optional<double> minutes = std::nullopt) {
    return mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer, minutes_volunteered) VALUES (?, ?, ?)",
                    shiftID, volunteerID, minutes);
  }
  static int64_t anonSignup(int64_t shiftID, int64_t anonID) {
    return mustExec("INSERT INTO volunteer_shifts (idshift, idAnonymousVolunteer) VALUES (?, ?)", shiftID, anonID);
  }
  // Also finds deleted shifts. A failed load is recorded and yields an empty shift.
  static shifts::Shift load(int64_t shiftID, int64_t fb) {
    auto s = shifts::getShiftByIDIncludingDeleted_DB(shiftID, fb);
    EXPECT_TRUE(s) << shiftID;
    return s ? *s : shifts::Shift{};
  }
  static database::DB& pool() { return *testsupport::mainDB(); }

  static inline bool schemaReady_ = false;
};

}  // namespace plantest
