// Weekly series in-process: the walk in the food bank's zone across daylight-saving changes, an
// overnight shift, blocked days of deleted instances, repeated and concurrent generation; and the
// pure pieces of the records (local times, punch pairs by month, anonymous volunteer rules).
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <random>
#include <thread>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "database/id_batches.h"
#include "foodbanks/foodbank.h"
#include "http/json_text.h"
#include "shifts/shift.h"
#include "support/coroutine_loop.h"
#include "support/fixture.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using std::chrono::seconds;

// The returned pointer belongs to the tz library's database, so callers never free it. locate_zone
// throws when the zone is not found, which fails the test that asked.
const date::time_zone* newYork() { return date::locate_zone("America/New_York"); }

// The arguments are a wall-clock reading, turned into an instant by shifts::localToUnix, so
// expected values go through the same gap and repeat rules that the LocalTimes test pins. For
// example, 2026-03-08 03:00 is already daylight time and gives 07:00 UTC.
int64_t nyLocal(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  // The hours are added to the local time before the zone is applied, so hour 9 reads as 09:00
  // even on a day that has 23 or 25 hours.
  const auto local = date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours(hour) +
                     std::chrono::minutes(minute);
  return shifts::localToUnix(local.time_since_epoch(), newYork());
}

// The layout is fixed, as in "Sat 2026-02-21 09:00": the tests take the weekday from substr(0, 3)
// and the time from substr(15), so a change to the format string breaks them.
std::string nyText(int64_t unix) {
  return date::format("%a %F %H:%M", newYork()->to_local(std::chrono::sys_seconds{seconds{unix}}));
}

// Sets the process clock to the instant for the scope.
struct ClockAt {
  // now() is read with the current offset applied, so that offset is added back and the result is
  // measured from the unshifted time. The clock is moved, not stopped: it runs on from the given
  // instant.
  explicit ClockAt(int64_t unix) {
    base::SetOffsetForTest(std::chrono::sys_seconds{seconds{unix}} -
                           std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Clock::now()) +
                           base::OffsetForTest());
  }
  // The offset goes back to zero, not to its previous value, so an inner ClockAt would also end
  // the time set by an outer one. Keep one alive at a time.
  ~ClockAt() { base::SetOffsetForTest({}); }
};

// Builds the shift in memory, with no database row behind it, so the walk can be tested without
// services. RepeatID and Repeat.ID must name the same series. EndsUnix stays unset, and a test
// that wants an end sets it afterwards.
shifts::Shift seed(int64_t start, int64_t end, int mask) {
  shifts::Shift s;
  s.StartUnix = start;
  s.EndUnix = end;
  s.Role = "Pantry";
  s.FoodbankID = 1;
  s.MaxVolunteers = 4;
  s.RepeatID = 9;
  s.Repeat = shifts::ShiftRepeat{.ID = 9, .RepeatBits = static_cast<int16_t>(mask)};
  // The walk finds weekdays and clock times in the food bank's own zone, so it must match the one
  // nyLocal and nyText use.
  s.Foodbank = std::make_shared<foodbanks::FoodBank>();
  s.Foodbank->TimeZone = "America/New_York";
  return s;
}

TEST(SeriesWalk, SaturdayMorningsKeepTheirLocalTimeAcrossBothChanges) {
  struct Case {
    const char* name;
    int64_t now;
    int64_t seedStart;
    int64_t change;  // the daylight-saving change the two months cross
  };
  // Each case sets the clock a little before its first Saturday: February 21 comes two weeks ahead
  // of the March change, and October 24 one week ahead of the November one.
  for (const Case& c : {Case{"March", nyLocal(2026, 2, 20, 7), nyLocal(2026, 2, 21, 9), nyLocal(2026, 3, 8, 3)},
                        Case{"November", nyLocal(2026, 10, 20, 7), nyLocal(2026, 10, 24, 9), nyLocal(2026, 11, 1, 1)}}) {
    // Declared inside the loop so that each case's clock is undone before the next case sets its
    // own.
    ClockAt clock(c.now);
    auto s = seed(c.seedStart, c.seedStart + 3 * 3600, shifts::kRepeatSaturday);
    auto made = s.generateMonthOfRepeatingShifts(2);
    ASSERT_TRUE(made) << c.name;
    // From February 20, two months hold nine Saturdays (February 21 to April 18), and from October
    // 20 also nine (October 24 to December 19), so eight leaves one to spare.
    ASSERT_GE(made->size(), 8u) << c.name;
    bool crossed = false;
    for (const auto& i : *made) {
      EXPECT_EQ(nyText(i.StartUnix).substr(0, 3), "Sat") << c.name << " " << nyText(i.StartUnix);
      // A walk that added 7 * 86400 seconds would fail here: 09:00 EST is 14:00 UTC, which reads
      // as 10:00 after the March change, and 09:00 EDT would read as 08:00 after the November one.
      EXPECT_EQ(nyText(i.StartUnix).substr(15), "09:00") << c.name << " " << nyText(i.StartUnix);
      EXPECT_EQ(i.EndUnix - i.StartUnix, 3 * 3600) << c.name;
      EXPECT_EQ(i.RepeatID, 9);
      // Without a shift beyond the change the loop's checks would pass and prove nothing about it.
      crossed = crossed || i.StartUnix > c.change;
    }
    EXPECT_TRUE(crossed) << c.name;
    EXPECT_EQ(made->front().StartUnix, c.seedStart) << "the first candidate is the seed's own slot";
  }
}

TEST(SeriesWalk, OvernightMondayShiftLastsItsOwnLength) {
  ClockAt clock(nyLocal(2026, 5, 1, 12));
  // Mask 32 selects Monday. The shift ends on the next calendar day at an earlier clock time than
  // it starts, 23:00 to 01:00.
  auto s = seed(nyLocal(2026, 5, 4, 23), nyLocal(2026, 5, 5, 1), 32);
  auto made = s.generateMonthOfRepeatingShifts(2);
  ASSERT_TRUE(made);
  ASSERT_FALSE(made->empty());
  for (const auto& i : *made) {
    EXPECT_EQ(nyText(i.StartUnix).substr(0, 3), "Mon") << nyText(i.StartUnix);
    EXPECT_EQ(nyText(i.StartUnix).substr(15), "23:00");
    // An end made by putting 01:00 on the start's own date would fall 22 hours before the start.
    // The end has to follow from the start plus the seed's two hours.
    EXPECT_EQ(nyText(i.EndUnix).substr(0, 3), "Tue") << nyText(i.EndUnix);
    EXPECT_EQ(i.EndUnix - i.StartUnix, 2 * 3600);
  }
}

TEST(SeriesWalk, MaskOrderEndAndBound) {
  ClockAt clock(nyLocal(2026, 6, 1, 12));
  // 65 sets two bits, 64 and 1, for the two weekend days. The seed itself falls on a Wednesday,
  // which the mask leaves out, so the walk has to move off the seed's day to find its first slot.
  auto both = seed(nyLocal(2026, 6, 3, 10), nyLocal(2026, 6, 3, 11), 65);
  auto made = both.generateMonthOfRepeatingShifts(2);
  ASSERT_TRUE(made);
  ASSERT_FALSE(made->empty());
  EXPECT_EQ(nyText(made->front().StartUnix).substr(0, 3), "Sat") << "Saturdays first, then Sundays";
  EXPECT_EQ(nyText(made->back().StartUnix).substr(0, 3), "Sun");
  // Two months from noon on June 1 is noon on August 1, and the check allows one more week past
  // that.
  for (const auto& i : *made) EXPECT_LE(i.StartUnix, nyLocal(2026, 8, 1, 12) + 7 * 86400);

  auto ending = seed(nyLocal(2026, 6, 6, 10), nyLocal(2026, 6, 6, 11), shifts::kRepeatSaturday);
  // The Saturdays at 10:00 are June 6, 13 and 20, and the last one starts at this very second, so
  // the end is inclusive and three are made.
  ending.Repeat->EndsUnix = nyLocal(2026, 6, 20, 10);
  auto bounded = ending.generateMonthOfRepeatingShifts(2);
  ASSERT_TRUE(bounded);
  ASSERT_EQ(bounded->size(), 3u) << "an instance may start exactly at the end";
  // One second earlier, the June 20 slot starts after the end and drops out, leaving June 6 and
  // 13.
  ending.Repeat->EndsUnix = nyLocal(2026, 6, 20, 10) - 1;
  EXPECT_EQ(ending.generateMonthOfRepeatingShifts(2)->size(), 2u);
  // A mask without any weekday is a success with an empty list, not an error.
  auto none = seed(nyLocal(2026, 6, 6, 10), nyLocal(2026, 6, 6, 11), 0);
  EXPECT_TRUE(none.generateMonthOfRepeatingShifts(2)->empty());
}

TEST(LocalTimes, GapsAndRepeatsReadWithTheOffsetBeforeTheChange) {
  // 02:30 on 2026-03-08 does not exist in New York: read with EST it is 07:30 UTC, 03:30 EDT.
  EXPECT_EQ(nyText(nyLocal(2026, 3, 8, 2, 30)), "Sun 2026-03-08 03:30");
  // 01:30 on 2026-11-01 happens twice: the first one, in EDT (05:30 UTC).
  EXPECT_EQ(nyLocal(2026, 11, 1, 1, 30), nyLocal(2026, 11, 1, 0, 30) + 3600);
  // Weekdays count from Sunday as 0, so 6 is Saturday: from Thursday March 5 the answer is March 7
  // at the same clock time.
  EXPECT_EQ(shifts::getNextWeekday(nyLocal(2026, 3, 5, 9), 6, newYork()), nyLocal(2026, 3, 7, 9));
  // An instant already on the wanted weekday is returned as it is, not moved on by a week. This is
  // what lets a series begin on its seed's own slot.
  EXPECT_EQ(shifts::getNextWeekday(nyLocal(2026, 3, 7, 9), 6, newYork()), nyLocal(2026, 3, 7, 9));
  // Saturday 09:00 EST to Sunday 09:00 EDT is 23 hours, so adding 86400 seconds would land on
  // 10:00.
  EXPECT_EQ(shifts::getNextWeekday(nyLocal(2026, 3, 7, 9), 0, newYork()), nyLocal(2026, 3, 8, 9));
}

// The punches are paired in order: January 31 23:00 with February 1 02:00, March 20 08:00 with
// 12:00, and 13:00 left open. The clock is set to 15:00 so that the open one has a known length.
TEST(WorkedTime, PunchPairsByMonthOfTheirFirstPunch) {
  ClockAt clock(nyLocal(2026, 3, 20, 15));
  auto p = [](int64_t t) { return shifts::Punch{.UnixTime = t}; };
  const auto times = shifts::calculateMonthlyTimes(
      {p(nyLocal(2026, 1, 31, 23)), p(nyLocal(2026, 2, 1, 2)), p(nyLocal(2026, 3, 20, 8)), p(nyLocal(2026, 3, 20, 12)),
       p(nyLocal(2026, 3, 20, 13))},
      newYork(), 5);
  // February holds just the closing punch of the January pair, so it gets no entry of its own.
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].Month, "January");
  EXPECT_EQ(times[0].SecondsVolunteered, 3 * 3600) << "a pair across the month end counts in its first month";
  // The key is made of month, year and the last argument passed above, so the same month of two
  // years stays apart.
  EXPECT_EQ(times[1].GetKey(), "March-2026-5");
  // 08:00 to 12:00 gives 4 hours and 13:00 to the clock's 15:00 gives 2.
  EXPECT_EQ(times[1].SecondsVolunteered, 6 * 3600) << "the open last punch runs to now";
  // The plain total has to agree with the monthly split on the same three punches, including the
  // rule for the open one.
  EXPECT_EQ(shifts::punchTotalSeconds({p(nyLocal(2026, 3, 20, 8)), p(nyLocal(2026, 3, 20, 12)),
                                       p(nyLocal(2026, 3, 20, 13))}),
            6 * 3600);
  EXPECT_TRUE(shifts::calculateMonthlyTimes({}, newYork(), 5).empty());
}

TEST(Rounding, HalvesGoAwayFromZero) {
  // 0.125 is exact in binary, so this is a true tie: rounding to even would give 0.12. The
  // negative case tells rounding away from zero from rounding up, which would give -0.12.
  EXPECT_DOUBLE_EQ(shifts::roundTwoDecimals(0.125), 0.13);
  EXPECT_DOUBLE_EQ(shifts::roundTwoDecimals(-0.125), -0.13);
  EXPECT_DOUBLE_EQ(shifts::roundTwoDecimals(2.0 / 3.0), 0.67);
}

TEST(AnonymousVolunteerRecord, ValidationEditingAndTexts) {
  // The first name is exactly at the limit of 100, so the valid record also pins the upper bound
  // as allowed. Each case below changes one thing in a copy of it.
  shifts::AnonymousVolunteer ok{.FoodbankID = 1, .FirstName = std::string(100, 'a'), .LastName = "Lee"};
  EXPECT_TRUE(ok.Validate());
  struct Case {
    std::function<void(shifts::AnonymousVolunteer&)> change;
    const char* message;
  };
  for (const Case& c : {
           Case{[](auto& a) { a.FirstName = "  "; }, "first name is required"},
           Case{[](auto& a) { a.LastName = ""; }, "last name is required"},
           Case{[](auto& a) { a.FirstName = std::string(101, 'a'); }, "names are limited to 100 characters"},
           Case{[](auto& a) {
                  a.FirstName.clear();
                  // The character takes two bytes in UTF-8, so 60 of them make 120 bytes. They are
                  // refused, which shows that the limit counts bytes although the message speaks
                  // of characters.
                  for (int i = 0; i < 60; ++i) a.FirstName += "\xc3\xa9";
                },
                "names are limited to 100 characters"},
           Case{[](auto& a) { a.Email = std::string(251, 'a') + "@b.co"; }, "email is limited to 255 characters"},
           Case{[](auto& a) { a.Email = "not an address"; }, "email address is not valid"},
           Case{[](auto& a) { a.Phone = std::string(33, '1'); }, "phone is limited to 32 characters"},
           Case{[](auto& a) { a.FoodbankID = 0; }, "anonymous volunteer has an impossible foodbank id"},
       }) {
    // A fresh copy for each case, so one case's bad field can't hide the message of the next.
    auto a = ok;
    c.change(a);
    auto st = a.Validate();
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message, c.message);
  }
  auto withDisplayName = ok;
  // The address may come with a display name in front, as in a mail header.
  withDisplayName.Email = "Ann Lee <ann@example.org>";
  EXPECT_TRUE(withDisplayName.Validate());

  shifts::AnonymousVolunteer stored{.Email = "ann@example.org"};
  // The result tells whether the email address changed, not whether anything did: the first name
  // is new here, yet the answer is false, because the address is the same once trimmed and
  // compared without case.
  EXPECT_FALSE(stored.applyStaffEditableFields({.FirstName = " Ann ", .Email = "  ANN@Example.org "}));
  EXPECT_EQ(stored.FirstName, "Ann");
  EXPECT_EQ(stored.Email, "ann@example.org");
  EXPECT_TRUE(stored.applyStaffEditableFields({.Email = "other@example.org"}));
  // A status outside the known ones is shown with its number instead of failing.
  EXPECT_EQ(shifts::ConsentStatusString(7), "unknown (7)");
  // Consent and an address are both present, so the link to a volunteer account is the one thing
  // that blocks the alert. Clearing the link allows it, and a blank address blocks it again.
  shifts::AnonymousVolunteer upgraded{.Email = "a@b.co", .EmailConsentStatus = 2, .LinkedVolunteerID = 4};
  EXPECT_FALSE(upgraded.canReceiveAlertEmail());
  upgraded.LinkedVolunteerID.reset();
  EXPECT_TRUE(upgraded.canReceiveAlertEmail());
  upgraded.Email = " ";
  EXPECT_FALSE(upgraded.canReceiveAlertEmail());
}

// ---- generation against the database and Redis ----

class SeriesGeneration : public testing::Test {
 protected:
  // Runs once for each suite. The fixtures derived from this class are suites of their own and
  // inherit it, so each of them starts from a fresh schema. Without the database variable nothing
  // is attempted.
  static void SetUpTestSuite() {
    if (std::getenv("OSTREVAN_DB_URL") == nullptr) return;
    // A schema that could not be made is just noted here; SetUp turns it into a skip of each test.
    schemaReady_ = testsupport::FreshSchema("shift_series").has_value();
  }
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    if (!schemaReady_) GTEST_SKIP() << "no schema";
  }

  // Tests leave their rows in place and share a schema within a suite, so random ids keep their
  // data apart. The values run from 5,000,000,000 to 5,999,999,999, above what 32 bits can hold.
  // The generator is static and has no lock, so call this from the test's own thread.
  static int64_t freshID() {
    static std::mt19937_64 rng{std::random_device{}()};
    return 5'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
  }
  // The id is chosen here, not by the database, so it is returned directly. The time zone must
  // stay the one of newYork(), or expected slots and generated ones would differ.
  int64_t foodbank() {
    const int64_t id = freshID();
    testsupport::mustExec("INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, active, timezone) "
                          "VALUES (?, 'Series FB', 'a', 'b', 'c', 'fb@example.org', 1, 'America/New_York')",
                          id);
    return id;
  }
  // A template shift with its series.
  std::pair<int64_t, int64_t> series(int64_t fb, int64_t start, int64_t end, int mask) {
    // The shift and its series point at each other, so this takes three steps: insert the shift,
    // insert the series with the shift's id as template, then write the series id back to the
    // shift. After the last step the template counts as one of the series' own shifts.
    const int64_t shift = testsupport::mustExec(
        "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers) VALUES (?, 'Sat AM', ?, ?, 4)", fb,
        start, end);
    const int64_t repeat = testsupport::mustExec(
        "INSERT INTO shift_repeat_table (template_shift_id, repeatType) VALUES (?, ?)", shift, mask);
    testsupport::mustExec("UPDATE shifts SET repeat_id = ? WHERE id = ?", repeat, shift);
    return {shift, repeat};
  }
  static int64_t count(std::string_view sql, int64_t arg) { return testsupport::count(sql, arg); }

  static inline bool schemaReady_ = false;
};

// The clock stands at February 20, and the template is the Saturday after it. Concurrent
// generation must neither fail nor double a slot, and the final counts are taken once all of it
// has finished.
TEST_F(SeriesGeneration, PassesInsertEachSlotOnceAndKeepDeletedDaysFree) {
  ClockAt clock(nyLocal(2026, 2, 20, 7));
  const int64_t fb = foodbank();
  auto [tmpl, repeat] = series(fb, nyLocal(2026, 2, 21, 9), nyLocal(2026, 2, 21, 12), shifts::kRepeatSaturday);
  // An instance deleted on March 14 (at another time of day): that day stays free.
  testsupport::mustExec(
      "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers, repeat_id, deleted_at) "
      "VALUES (?, 'Sat AM', ?, ?, 4, ?, 1)",
      fb, nyLocal(2026, 3, 14, 10), nyLocal(2026, 3, 14, 13), repeat);
  // March 14 and 21, the days checked below, lie past this window; the two-month generation from
  // February 20 covers them.
  const int64_t windowStart = nyLocal(2026, 1, 1, 0), windowEnd = nyLocal(2026, 3, 1, 0);

  // A pass and a series generation in a creation's own transaction at once, twice over.
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 2; ++i) {
    // launch::async puts each task on a thread of its own. With the default policy a task may be
    // deferred until get(), and nothing would overlap.
    runs.push_back(std::async(std::launch::async, [&] {
      return shifts::generateRepeatedShiftsForFoodbank(fb, windowStart, windowEnd).has_value();
    }));
    // The template id is copied by an init capture because a structured binding can't be captured
    // by a plain [&] before C++20.
    runs.push_back(std::async(std::launch::async, [&, tmpl = tmpl] {
      auto s = shifts::getShiftByID_DB(tmpl, fb);
      if (!s) return false;
      auto tx = database::GetTx();
      if (!tx) return false;
      // The new rows are written in the caller's transaction, so other connections see them after
      // the commit. A failed generation returns false without reaching Commit.
      auto r = s->GenerateRepeatingShifts(2, &*tx);
      return r.has_value() && tx->Commit().has_value();
    }));
  }
  // get() waits for each task, so the pass after this loop runs alone, over slots that are already
  // filled, and must add nothing.
  for (auto& r : runs) EXPECT_TRUE(r.get());
  ASSERT_TRUE(shifts::generateRepeatedShiftsForFoodbank(fb, windowStart, windowEnd));

  const int64_t live = count("SELECT COUNT(*) FROM shifts WHERE repeat_id = ? AND deleted_at IS NULL", repeat);
  // As many distinct starts as live shifts means that no slot was filled twice.
  EXPECT_EQ(live, count("SELECT COUNT(DISTINCT startUnix) FROM shifts WHERE repeat_id = ? AND deleted_at IS NULL",
                        repeat));
  // Of the nine Saturdays from February 21 to April 18, March 14 is blocked, which leaves eight
  // with the template among them.
  EXPECT_GE(live, 8);
  // The deleted instance started at 10:00 and the series' slot is at 09:00, so comparing exact
  // starts would miss it; the block covers the whole local day. BETWEEN includes both ends, hence
  // the minus one.
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM shifts WHERE repeat_id = ? AND deleted_at IS NULL AND "
                               "startUnix BETWEEN ? AND ?",
                               repeat, nyLocal(2026, 3, 14, 0), nyLocal(2026, 3, 15, 0) - 1),
            0)
      << "the day of a deleted instance stays free";
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM shifts WHERE repeat_id = ? AND deleted_at IS NULL AND "
                               "startUnix = ?",
                               repeat, nyLocal(2026, 3, 21, 9)),
            1)
      << "after the change the instance is still at 09:00";
}

}  // namespace

// ---- the punch clock's completeness and next shift on the process clock ----

namespace {

class PunchClock : public SeriesGeneration {
 protected:
  // The username and the email are built from a fresh id, so a test can make several volunteers
  // without a clash.
  int64_t volunteer() {
    const std::string user = fmt::format("punch{}", freshID());
    return testsupport::mustExec(
        "INSERT INTO volunteer (FirstName, LastName, username, email, isActive) VALUES ('P', 'C', ?, ?, 1)", user,
        user + "@example.org");
  }
  int64_t shiftOn(int64_t fb, int64_t start, int64_t end, int64_t vol) {
    const int64_t s = testsupport::mustExec(
        "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers) VALUES (?, ?, ?, ?, 4)", fb,
        fmt::format("Shift {}", freshID()), start, end);
    testsupport::mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", s, vol);
    return s;
  }
  // The arguments are shift first and volunteer second, the reverse of the columns below. All are
  // int64_t, so the compiler won't notice a swap.
  void punch(int64_t shift, int64_t vol, int64_t at) {
    testsupport::mustExec("INSERT INTO punches (volunteerID, shiftID, unixTime) VALUES (?, ?, ?)", vol, shift, at);
  }
};

TEST_F(PunchClock, TwoPunchesAreCompleteLateInTheShiftOrAQuarterAfterItsEnd) {
  const int64_t fb = foodbank();
  struct Case {
    int firstHour, firstMinute, secondHour, secondMinute;  // the two punches on an 08:00-12:00 shift
    int nowHour, nowMinute;
    bool complete;
  };
  // The shift lasts four hours, so a quarter is one. The first two cases sit either side of 13:00,
  // an hour past the end. In the others the first punch decides: at 11:00 or later it is in the
  // last quarter and two punches are enough at once, at 10:59 they are not yet.
  for (const Case& c : {Case{8, 5, 11, 0, 12, 59, false}, Case{8, 5, 11, 0, 13, 1, true},
                        Case{11, 10, 11, 50, 11, 55, true}, Case{11, 0, 11, 50, 11, 55, true},
                        Case{10, 59, 11, 50, 11, 55, false}}) {
    // A new volunteer and shift for each case, so that punches of earlier cases don't add to the
    // two under test.
    const int64_t vol = volunteer();
    const int64_t s = shiftOn(fb, nyLocal(2026, 4, 6, 8), nyLocal(2026, 4, 6, 12), vol);
    punch(s, vol, nyLocal(2026, 4, 6, c.firstHour, c.firstMinute));
    punch(s, vol, nyLocal(2026, 4, 6, c.secondHour, c.secondMinute));
    ClockAt clock(nyLocal(2026, 4, 6, c.nowHour, c.nowMinute));
    auto shift = shifts::getShiftByID_DB(s, fb);
    ASSERT_TRUE(shift);
    auto done = shift->hasAllPunches(vol);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, c.complete) << c.firstHour << ":" << c.firstMinute << " now " << c.nowHour << ":" << c.nowMinute;
  }
}

TEST_F(PunchClock, NextShiftLooksBackOneDayAndSkipsCompleteOnes) {
  const int64_t fb = foodbank();
  const int64_t now = nyLocal(2026, 4, 8, 12);
  ClockAt clock(now);
  const int64_t vol = volunteer();
  // This one has no punches either and is the earliest, so it would be chosen if the window
  // reached back far enough.
  shiftOn(fb, now - 25 * 3600, now - 24 * 3600, vol);
  const int64_t recent = shiftOn(fb, now - 23 * 3600, now - 22 * 3600, vol);
  const int64_t later = shiftOn(fb, now + 3600, now + 2 * 3600, vol);
  auto next = shifts::getMyNextShift(vol, fb);
  ASSERT_TRUE(next);
  // There are two layers: the outer value is missing when the read fails, the inner one when there
  // is no next shift.
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->ShiftID, recent) << "23 hours back is still in the window, 25 is not";
  // The shift lasted one hour and ended 22 hours ago, well over a quarter of its length, so these
  // two punches complete it and the choice moves on to the later shift.
  punch(recent, vol, now - 23 * 3600);
  punch(recent, vol, now - 22 * 3600 - 60);
  next = shifts::getMyNextShift(vol, fb);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->ShiftID, later);
  testsupport::mustExec("UPDATE shifts SET deleted_at = 1 WHERE id = ?", later);
  next = shifts::getMyNextShift(vol, fb);
  // Having nothing left to choose is a success with an empty value, not an error.
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << "a deleted shift is never chosen";
}

TEST_F(PunchClock, RecordedMinutesWinOverPunchesAndAnOpenPunchRunsToNow) {
  const int64_t fb = foodbank();
  const int64_t now = nyLocal(2026, 4, 9, 15);
  ClockAt clock(now);
  const int64_t vol = volunteer();
  const int64_t s = shiftOn(fb, now - 8 * 3600, now, vol);
  punch(s, vol, now - 7 * 3600);
  punch(s, vol, now - 6 * 3600);
  punch(s, vol, now - 3600);
  auto shift = shifts::getShiftByID_DB(s, fb);
  ASSERT_TRUE(shift);
  // The time is in minutes: 60 from the closed pair and 60 from the open punch an hour ago.
  EXPECT_DOUBLE_EQ(*shift->getVolunteerTime(vol), 120.0) << "the first pair plus the third punch up to now";
  // A recorded 0 must stay distinct from nothing recorded. Treating the two alike would bring back
  // the 120 minutes from the punches.
  ASSERT_TRUE(shift->setVolunteerTime(vol, 0));
  EXPECT_DOUBLE_EQ(*shift->getVolunteerTime(vol), 0.0) << "a recorded 0 wins";
}

}  // namespace

// ---- the staff month view's read of shifts with their series ----

namespace {

class StaffMonthRead : public SeriesGeneration {};

// The month view's shifts as it read them before the series were joined: the shifts, then every
// series of the food bank's live shifts, matched by positive repeat_id.
std::vector<shifts::Shift> shiftsThenSeriesMap(int64_t fb, int64_t from, int64_t to) {
  auto list = shifts::GetShiftsForFoodBankAdmin(fb, from, to);
  // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_TRUE(list);
  auto series = shifts::GetShiftRepeatsMapForFoodBank(fb);
  EXPECT_TRUE(series);
  for (auto& s : *list) {
    if (!s.RepeatID || *s.RepeatID <= 0) continue;
    // A series id without a row in the map leaves Repeat empty, and the shift stays in the list.
    if (auto it = series->find(*s.RepeatID); it != series->end()) s.Repeat = it->second;
  }
  return *list;
}

TEST_F(StaffMonthRead, SeriesJoinedToEachShiftAsTheFoodBanksSeriesMapGaveThem) {
  const int64_t fb = foodbank(), other = foodbank();
  const int64_t from = nyLocal(2026, 5, 1, 0), to = nyLocal(2026, 6, 1, 0);
  auto shift = [&](int64_t bank, int64_t start, std::optional<int64_t> repeat, bool deleted = false) {
    return testsupport::mustExec(
        "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers, repeat_id, deleted_at) "
        "VALUES (?, ?, ?, ?, 4, ?, ?)",
        bank, fmt::format("Role {}", freshID()), start, start + 3600, repeat,
        deleted ? std::optional<int64_t>(1) : std::nullopt);
  };
  // The template id is a random number that belongs to no shift made here, so a series can be
  // found just through a shift's repeat_id.
  auto seriesRow = [&](int mask, std::optional<int64_t> ends, std::optional<int64_t> deletedAt) {
    return testsupport::mustExec(
        "INSERT INTO shift_repeat_table (template_shift_id, repeatType, ends_unix, deleted_at) VALUES (?, ?, ?, ?)",
        freshID(), mask, ends, deletedAt);
  };

  auto [day, night] = std::pair{nyLocal(2026, 5, 4, 9), nyLocal(2026, 5, 4, 21)};
  {
    // Read before any shift is inserted: a month without shifts is an empty list, not an error.
    auto empty = shifts::GetShiftsWithSeriesForFoodBankAdmin(fb, from, to);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  const int64_t plain = seriesRow(shifts::kRepeatSaturday, std::nullopt, std::nullopt);
  // This series has both an end and a deletion mark, and it must still come with its shift.
  const int64_t ended = seriesRow(127, nyLocal(2026, 8, 1, 0), 1700000000);
  // No shift names this series, so it must not add anything to the joined list.
  const int64_t unused = seriesRow(3, std::nullopt, std::nullopt);
  (void)unused;
  for (int i = 0; i < 3; ++i) shift(fb, day + i * 86400, plain);  // many shifts of one series
  shift(fb, night, ended);
  shift(fb, night + 86400, std::nullopt);           // in no series
  shift(fb, night + 2 * 86400, 0);                  // repeat_id 0
  shift(fb, night + 3 * 86400, 987654321);          // a series row that is gone
  shift(fb, night + 4 * 86400, ended, /*deleted=*/true);
  shift(other, night + 5 * 86400, plain);           // another food bank's
  shift(fb, to + 3600, plain);                      // after the window

  auto joined = shifts::GetShiftsWithSeriesForFoodBankAdmin(fb, from, to);
  ASSERT_TRUE(joined);
  const auto before = shiftsThenSeriesMap(fb, from, to);
  // Three of the plain series, one of the ended one, and one each for NULL, 0 and the missing row
  // make seven. The deleted shift, the other food bank's and the one after the window are left
  // out.
  ASSERT_EQ(joined->size(), 7u);
  // Comparing the JSON text checks the order of the shifts as well as the fields that are written
  // out.
  EXPECT_EQ(shifts::shiftsJSONText(*joined), shifts::shiftsJSONText(before));
  int withSeries = 0;
  for (const auto& s : *joined) {
    if (!s.Repeat) continue;
    ++withSeries;
    EXPECT_EQ(s.Repeat->ID, *s.RepeatID);
    if (s.Repeat->ID == ended) {
      EXPECT_EQ(s.Repeat->RepeatBits, 127);
      EXPECT_EQ(s.Repeat->EndsUnix, nyLocal(2026, 8, 1, 0));
      EXPECT_EQ(s.Repeat->DeletedAt, 1700000000);
    }
  }
  EXPECT_EQ(withSeries, 4) << "the three of one series and the ended one; none for 0, NULL or a missing row";
}

TEST_F(StaffMonthRead, BatchRostersFillAShiftListedTwiceOnBothCopies) {
  const int64_t fb = foodbank();
  const int64_t s = testsupport::mustExec(
      "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers) VALUES (?, 'Twice', ?, ?, 4)", fb,
      nyLocal(2026, 5, 4, 9), nyLocal(2026, 5, 4, 12));
  const std::string user = fmt::format("twice{}", freshID());
  const int64_t vol = testsupport::mustExec(
      "INSERT INTO volunteer (FirstName, LastName, username, email, isActive) VALUES ('T', 'W', ?, ?, 1)", user,
      user + "@example.org");
  testsupport::mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", s, vol);
  const int64_t anon = testsupport::mustExec(
      "INSERT INTO anonymous_volunteers (foodbank_id, first_name, last_name) VALUES (?, 'Ann', 'Lee')", fb);
  testsupport::mustExec(
      "INSERT INTO volunteer_shifts (idshift, idAnonymousVolunteer, minutes_volunteered) VALUES (?, ?, 30)", s, anon);
  auto one = shifts::getShiftByID_DB(s, fb);
  ASSERT_TRUE(one);
  // Two copies carry the same shift id. A lookup from id to a single place in the list would fill
  // one copy and leave the other without its people; the sizes of 1 below also rule out adding
  // each person twice.
  std::vector<shifts::Shift> list{*one, *one};
  ASSERT_TRUE(shifts::BatchPopulateVolunteersForShifts(list, fb));
  for (const auto& copy : list) {
    ASSERT_EQ(copy.VolunteersSignedUp.size(), 1u);
    EXPECT_EQ(copy.VolunteersSignedUp[0]->ID, vol);
    ASSERT_EQ(copy.AnonymousVolunteers.size(), 1u);
    EXPECT_EQ(copy.AnonymousVolunteers[0].ShiftMinutesVolunteered, 30);
  }
}

// Each shift's roster comes in volunteer order, whatever order the signups were made in, and a
// person on several shifts is one record shared by them.
TEST_F(StaffMonthRead, BatchRostersListEachShiftsPeopleInVolunteerOrder) {
  const int64_t fb = foodbank();
  std::vector<int64_t> shiftIDs, people;
  for (int day = 4; day <= 5; ++day) {
    shiftIDs.push_back(testsupport::mustExec(
        "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers) VALUES (?, 'Roster', ?, ?, 9)", fb,
        nyLocal(2026, 5, day, 9), nyLocal(2026, 5, day, 12)));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string user = fmt::format("roster{}", freshID());
    people.push_back(testsupport::mustExec(
        "INSERT INTO volunteer (FirstName, LastName, username, email, isActive) VALUES ('R', 'O', ?, ?, 1)", user,
        user + "@example.org"));
  }
  // Signed up last to first on the first shift; the second has the third, the first and the last.
  for (int i = 3; i >= 0; --i) {
    testsupport::mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", shiftIDs[0], people[i]);
  }
  for (int i : {2, 0, 3}) {
    testsupport::mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", shiftIDs[1], people[i]);
  }
  std::vector<shifts::Shift> list;
  // The shifts are listed in reverse order of creation, so list[0] is the second shift, and a
  // roster matched by position instead of id would land on the wrong one.
  for (int64_t id : {shiftIDs[1], shiftIDs[0]}) {
    auto one = shifts::getShiftByID_DB(id, fb);
    ASSERT_TRUE(one);
    list.push_back(*one);
  }
  ASSERT_TRUE(shifts::BatchPopulateVolunteersForShifts(list, fb));
  auto ids = [](const shifts::Shift& s) {
    std::vector<int64_t> out;
    for (const auto& p : s.VolunteersSignedUp) out.push_back(p->ID);
    return out;
  };
  // The signups were made in the order 2, 0, 3, and the roster comes out by volunteer id.
  EXPECT_EQ(ids(list[0]), (std::vector<int64_t>{people[0], people[2], people[3]}));
  EXPECT_EQ(ids(list[1]), people);
  // The pointers are compared, not the contents: a change made to a person through one shift shows
  // on the other. The last person is at index 2 in one roster and 3 in the other.
  EXPECT_EQ(list[0].VolunteersSignedUp[0].get(), list[1].VolunteersSignedUp[0].get());
  EXPECT_EQ(list[0].VolunteersSignedUp[2].get(), list[1].VolunteersSignedUp[3].get());
}

// The upcoming list's batch gives each shift what its own reads give: the active profile volunteers
// in the order they signed up, each with the groups of this food bank that are not deleted, the
// anonymous volunteers by name with their minutes, and the series by repeat_id, else the one the
// shift is the template of (the lowest id of several), else none. The batch runs on a coroutine,
// where its reads run side by side.
TEST_F(StaffMonthRead, UpcomingBatchGivesWhatEachShiftsOwnReadsGive) {
  // Two ids a statement: the four shifts' sign-ups span batches read side by side.
  database::SetIDsPerStatementForTest(2);
  // A failed ASSERT leaves the test at once, so the setting is put back by a destructor and
  // doesn't carry over to later tests.
  struct Restore {
    ~Restore() { database::SetIDsPerStatementForTest(0); }
  } restore;
  const int64_t fb = foodbank(), other = foodbank();
  std::vector<int64_t> shiftIDs;
  for (int day = 4; day <= 7; ++day) {
    shiftIDs.push_back(testsupport::mustExec(
        "INSERT INTO shifts (foodbankID, role, startUnix, endUnix, maxVolunteers) VALUES (?, 'Upcoming', ?, ?, 9)", fb,
        nyLocal(2026, 5, day, 9), nyLocal(2026, 5, day, 12)));
  }
  auto seriesRow = [&](int64_t templateID, int mask) {
    return testsupport::mustExec(
        "INSERT INTO shift_repeat_table (template_shift_id, repeatType, ends_unix) VALUES (?, ?, ?)", templateID, mask,
        nyLocal(2026, 9, 1, 0));
  };
  // The second shift names its series; the third is the template of two; the fourth names a
  // series that is gone.
  const int64_t named = seriesRow(0, 2);  // a series whose template is no shift
  testsupport::mustExec("UPDATE shifts SET repeat_id = ? WHERE id = ?", named, shiftIDs[1]);
  // Two series share this template, and the first one inserted has the lower id. The third shift's
  // own repeat_id stays unset, so the template is the one way to find its series.
  seriesRow(shiftIDs[2], 4);
  seriesRow(shiftIDs[2], 8);
  testsupport::mustExec("UPDATE shifts SET repeat_id = ? WHERE id = ?", named + 1000000, shiftIDs[3]);

  std::vector<int64_t> people;
  for (int i = 0; i < 4; ++i) {
    const std::string user = fmt::format("upcoming{}", freshID());
    // The last of the four is inactive, and must be left out of the rosters although signed up.
    people.push_back(testsupport::mustExec(
        "INSERT INTO volunteer (FirstName, LastName, username, email, isActive) VALUES ('U', ?, ?, ?, ?)",
        fmt::format("P{}", i), user, user + "@example.org", i == 3 ? 0 : 1));
  }
  // Signed up out of id order, with an inactive person among them.
  for (int i : {2, 0, 3, 1}) {
    testsupport::mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", shiftIDs[0], people[i]);
  }
  for (int i : {1, 2}) {
    testsupport::mustExec("INSERT INTO volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", shiftIDs[2], people[i]);
  }
  auto group = [&](int64_t bank, const char* name, bool deleted) {
    return testsupport::mustExec(
        "INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts, deleted_at) VALUES (?, ?, 'd', 1, ?)", bank,
        name, deleted ? std::optional<std::string>("2026-01-01 00:00:00") : std::nullopt);
  };
  const int64_t g1 = group(fb, "First", false), g2 = group(fb, "Second", false), elsewhere = group(other, "Other", false),
                gone = group(fb, "Gone", true);
  // The first person is in two groups of this food bank and one of another, so two are expected.
  // The second is just in a deleted group, so none is.
  for (auto [person, g] : std::vector<std::pair<int64_t, int64_t>>{
           {people[0], g1}, {people[0], g2}, {people[0], elsewhere}, {people[1], gone}, {people[2], g2}}) {
    testsupport::mustExec("INSERT INTO volunteer_volunteerGroup (idVolunteer, idGroup) VALUES (?, ?)", person, g);
  }
  auto anon = [&](const char* first, const char* last) {
    return testsupport::mustExec(
        "INSERT INTO anonymous_volunteers (foodbank_id, first_name, last_name) VALUES (?, ?, ?)", fb, first, last);
  };
  const int64_t zed = anon("Zed", "Adams"), amy = anon("Amy", "Brown");
  // Minutes belong to the signup, not the person: the same volunteer has none on the first shift
  // and 15 on the second. The signups go in as Brown, then Adams, against the order by last name
  // expected below.
  testsupport::mustExec(
      "INSERT INTO volunteer_shifts (idshift, idAnonymousVolunteer, minutes_volunteered) VALUES (?, ?, 45), (?, ?, "
      "NULL), (?, ?, 15)",
      shiftIDs[0], amy, shiftIDs[0], zed, shiftIDs[1], zed);

  std::vector<shifts::Shift> own, batch;
  for (int64_t id : shiftIDs) {
    auto s = shifts::getShiftByID_DB(id, fb);
    ASSERT_TRUE(s);
    // The copy is taken before the reads below fill the shift, so the batch starts from the bare
    // row.
    batch.push_back(*s);
    ASSERT_TRUE(s->PopulateVolunteersForShift());
    // A shift without a series answers with a no-rows error, which is the expected result for the
    // first and the fourth. Any other error fails the test.
    if (auto st = s->LoadRepeat(); !st) {
      ASSERT_TRUE(shifts::isNoRows(st.error())) << st.error().message;
    }
    own.push_back(std::move(*s));
  }
  testsupport::CoroutineLoop loop;
  std::promise<std::pair<bool, bool>> done;
  // The lambda uses the test's locals by reference. The test thread blocks on the future below
  // until set_value, so it doesn't touch the batch while the coroutine fills it.
  loop.spawn([&] {
    const bool rosters = shifts::BatchPopulateRostersInSignupOrder(batch, fb).has_value();
    const bool series = shifts::BatchLoadRepeats(batch).has_value();
    done.set_value({rosters, series});
  });
  auto [rosters, series] = done.get_future().get();
  ASSERT_TRUE(rosters);
  ASSERT_TRUE(series);

  nlohmann::ordered_json ownList = nlohmann::ordered_json::array();
  for (size_t i = 0; i < own.size(); ++i) {
    // The texts are compared one shift at a time first, so that a difference names its shift.
    EXPECT_EQ(http::DumpJSON(nlohmann::ordered_json(batch[i])), http::DumpJSON(nlohmann::ordered_json(own[i])))
        << "shift " << i;
    ownList.push_back(nlohmann::ordered_json(own[i]));
  }
  // The list writer must give the same text as the general JSON conversion of the same shifts.
  EXPECT_EQ(shifts::shiftsJSONText(batch), http::DumpJSON(ownList));
  // What the comparison rests on, spelled out.
  auto ids = [](const shifts::Shift& s) {
    std::vector<int64_t> out;
    for (const auto& p : s.VolunteersSignedUp) out.push_back(p->ID);
    return out;
  };
  // Signed up as 2, 0, 3, 1; the inactive 3 drops out and the rest keep their order.
  EXPECT_EQ(ids(batch[0]), (std::vector<int64_t>{people[2], people[0], people[1]}));
  ASSERT_EQ(batch[0].VolunteersSignedUp[1]->Groups.size(), 2u);
  EXPECT_EQ(batch[0].VolunteersSignedUp[1]->Groups[0].ID, g1);
  EXPECT_TRUE(batch[0].VolunteersSignedUp[2]->Groups.empty());
  ASSERT_EQ(batch[0].AnonymousVolunteers.size(), 2u);
  EXPECT_EQ(batch[0].AnonymousVolunteers[0].ID, zed);
  ASSERT_TRUE(batch[1].Repeat);
  EXPECT_EQ(batch[1].Repeat->ID, named);
  ASSERT_TRUE(batch[2].Repeat);
  EXPECT_EQ(batch[2].Repeat->ShiftTemplate, shiftIDs[2]);
  // The row had no repeat_id, so finding the series through its template also has to fill RepeatID
  // in.
  EXPECT_EQ(batch[2].RepeatID, batch[2].Repeat->ID);
  // The id it names has no row and it is the template of none, so both ways end without a series.
  EXPECT_FALSE(batch[3].Repeat);
  EXPECT_FALSE(batch[0].Repeat);
}

}  // namespace
