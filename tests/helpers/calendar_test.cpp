/*
 * Checks the calendar helpers that find the beginning and end of a week, month or year, running
 * one parameterized test over a table of boundary cases. Each row gives its input as a wall-clock
 * reading in a zone and its expected result as a UTC instant, so a wrong offset shows up as a
 * wrong hour. The test body turns the reading into an instant, calls the row's helper, and
 * compares both the instant and the zone of the result. Weeks run from Sunday to Saturday, and a
 * period ends on its last nanosecond.
 */
#include "helpers/calendar.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using date::year;
using helpers::ZonedTime;
using Ns = std::chrono::nanoseconds;

// The end of a day is inclusive: one nanosecond more would be midnight of the next day, which
// belongs to the next period.
constexpr Ns kLastNs = 23h + 59min + 59s + 999999999ns;

// An empty name gives a null zone, which these tests use for UTC. For a name the time zone
// database lacks, locate_zone throws instead of returning null.
const date::time_zone* zoneNamed(std::string_view name) {
  return name.empty() ? nullptr : date::locate_zone(name);
}

// A point given by its wall clock in the zone; the test inputs are never ambiguous.
ZonedTime at(std::string_view zoneName, date::local_days day, Ns timeOfDay) {
  const date::time_zone* zone = zoneNamed(zoneName);
  date::local_time<Ns> local = day + timeOfDay;
  // With no zone there is no offset to apply, so the count since the epoch is carried over
  // unchanged: 12:00 on the wall is 12:00 UTC.
  if (zone == nullptr) return {date::sys_time<Ns>{local.time_since_epoch()}, nullptr};
  // Called without a choose argument, to_sys throws for a reading that a clock change skips or
  // repeats, so a new row must avoid such times.
  return {zone->to_sys(local), zone};
}

date::sys_time<Ns> utc(date::year_month_day day, Ns timeOfDay) { return date::sys_days{day} + timeOfDay; }

// The zone is kept as a name and looked up only in the test body, so building the table needs no
// time zone database.
struct Case {
  const char* name;
  ZonedTime (*fn)(const ZonedTime&);
  const char* zone;  // "" = UTC
  date::local_days day;
  Ns timeOfDay;
  date::sys_time<Ns> want;  // in UTC
};

class CalendarTest : public ::testing::TestWithParam<Case> {};

TEST_P(CalendarTest, Boundary) {
  const Case& tc = GetParam();
  ZonedTime in = at(tc.zone, tc.day, tc.timeOfDay);
  ZonedTime got = tc.fn(in);
  EXPECT_EQ(got.instant, tc.want) << date::format("%F %T", got.instant) << " UTC";
  // Compares pointers: the helper has to hand back the very zone it was given, null included.
  EXPECT_EQ(got.zone, in.zone);
}

// The offset must come from the boundary, not the input. For New York, 13 March 12:00 is in summer
// time (UTC-4), but its week began on 10 March at 00:00, still UTC-5, hence 05:00 UTC; the input's
// offset would give 04:00.
const Case kCases[] = {
    // Boundaries that are the instant itself.
    {"SundayMidnightStartsItsWeek", helpers::GetBeginningOfWeek, "", date::local_days{year{2024} / 3 / 3}, 0ns,
     utc(year{2024} / 3 / 3, 0ns)},
    {"SaturdayLastNanosecondEndsItsWeek", helpers::GetEndOfWeek, "", date::local_days{year{2024} / 3 / 9}, kLastNs,
     utc(year{2024} / 3 / 9, kLastNs)},
    {"SaturdayLastNanosecondStartsWeekOnSunday", helpers::GetBeginningOfWeek, "",
     date::local_days{year{2024} / 3 / 9}, kLastNs, utc(year{2024} / 3 / 3, 0ns)},
    {"SundayMidnightEndsWeekOnSaturday", helpers::GetEndOfWeek, "", date::local_days{year{2024} / 3 / 3}, 0ns,
     utc(year{2024} / 3 / 9, kLastNs)},
    // Saturday 20:00 in Los Angeles is already Sunday in UTC: the local week counts.
    {"WestOfUTCSaturdayEveningWeekStart", helpers::GetBeginningOfWeek, "America/Los_Angeles",
     date::local_days{year{2024} / 3 / 2}, 20h, utc(year{2024} / 2 / 25, 8h)},
    {"WestOfUTCSaturdayEveningWeekEnd", helpers::GetEndOfWeek, "America/Los_Angeles",
     date::local_days{year{2024} / 3 / 2}, 20h, utc(year{2024} / 3 / 3, 7h + 59min + 59s + 999999999ns)},
    // Leap years.
    {"FebruaryEndsOn29thInLeapYear", helpers::GetEndOfMonth, "", date::local_days{year{2024} / 2 / 10}, 12h,
     utc(year{2024} / 2 / 29, kLastNs)},
    {"FebruaryEndsOn28thOtherwise", helpers::GetEndOfMonth, "", date::local_days{year{2023} / 2 / 10}, 12h,
     utc(year{2023} / 2 / 28, kLastNs)},
    {"DecemberEndsOn31st", helpers::GetEndOfMonth, "", date::local_days{year{2023} / 12 / 15}, 0ns,
     utc(year{2023} / 12 / 31, kLastNs)},
    {"MonthStart", helpers::GetBeginningOfMonth, "", date::local_days{year{2023} / 12 / 31}, kLastNs,
     utc(year{2023} / 12 / 1, 0ns)},
    // Daylight saving: the offset is the one in force at the boundary's own date.
    {"WeekStartBeforeSpringForwardHasWinterOffset", helpers::GetBeginningOfWeek, "America/New_York",
     date::local_days{year{2024} / 3 / 13}, 12h, utc(year{2024} / 3 / 10, 5h)},
    {"WeekEndAfterSpringForwardHasSummerOffset", helpers::GetEndOfWeek, "America/New_York",
     date::local_days{year{2024} / 3 / 10}, 1h, utc(year{2024} / 3 / 17, 3h + 59min + 59s + 999999999ns)},
    {"WeekStartBeforeFallBackHasSummerOffset", helpers::GetBeginningOfWeek, "America/New_York",
     date::local_days{year{2024} / 11 / 6}, 12h, utc(year{2024} / 11 / 3, 4h)},
    // In Santiago the clocks jump from Saturday 24:00 to Sunday 01:00: that day starts at 01:00.
    {"WeekStartsAtChangeWhenMidnightIsSkipped", helpers::GetBeginningOfWeek, "America/Santiago",
     date::local_days{year{2024} / 9 / 11}, 12h, utc(year{2024} / 9 / 8, 4h)},
    {"WeekEndsJustBeforeChangeWhenMidnightIsSkipped", helpers::GetEndOfWeek, "America/Santiago",
     date::local_days{year{2024} / 9 / 4}, 12h, utc(year{2024} / 9 / 8, 3h + 59min + 59s + 999999999ns)},
    // Year boundaries east of UTC, where the local year differs from UTC's.
    {"YearStartEastOfUTC", helpers::GetBeginningOfYear, "Asia/Tokyo", date::local_days{year{2024} / 1 / 1}, 5h,
     utc(year{2023} / 12 / 31, 15h)},
    {"YearEndEastOfUTC", helpers::GetEndOfYear, "Asia/Tokyo", date::local_days{year{2024} / 1 / 1}, 5h,
     utc(year{2024} / 12 / 31, 14h + 59min + 59s + 999999999ns)},
};

// The row names become part of the test names, where gtest takes only letters, digits and
// underscores and needs each one to be unique.
INSTANTIATE_TEST_SUITE_P(Helpers, CalendarTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
