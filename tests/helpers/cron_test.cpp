/*
 * Checks cron parsing and the search for the next firing time, mostly around daylight saving
 * changes. A case parses an expression with ParseCron, passes the schedule with a starting instant
 * and a zone to NextCronTime, and compares the result as local text. That text carries the zone
 * abbreviation, since a repeated hour shows the same wall clock twice. Malformed expressions must
 * fail in the parser, while a well-formed date that never comes must fail in the search.
 */
#include "helpers/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ns = std::chrono::nanoseconds;

const date::time_zone* chicago() { return date::locate_zone("America/Chicago"); }

// A wall-clock time in Chicago (never ambiguous in these cases) as an instant.
date::sys_time<Ns> chicagoAt(date::year_month_day day, std::chrono::minutes tod) {
  // Adds the time of day to the local date before converting, so it is a clock reading and not the
  // time elapsed since midnight; the two differ on a day when the clock changes. A skipped or
  // repeated reading would throw here.
  return chicago()->to_sys(date::local_days{day} + tod);
}

// Prints to the minute, so stray seconds in a result would not show. The abbreviation (CST or CDT)
// reveals which offset was used.
std::string chicagoText(std::chrono::sys_seconds t) {
  return date::format("%Y-%m-%d %H:%M %Z", date::make_zoned(chicago(), t));
}

struct NextCase {
  const char* name;
  const char* expr;
  date::year_month_day from;
  std::chrono::minutes fromTime;
  const char* want;
};

TEST(CronEvaluator, FirstMatchStrictlyAfterInTheZone) {
  using date::year;
  const NextCase cases[] = {
      // 2024-03-04 is a Monday.
      {"Monday 8:00 from the Sunday before", "0 8 * * 1", year{2024} / 3 / 3, 10h, "2024-03-04 08:00 CST"},
      {"the due minute itself gives the next week", "0 8 * * 1", year{2024} / 3 / 4, 8h, "2024-03-11 08:00 CDT"},
      {"Monday 8:00 after the spring change (10 March)", "0 8 * * 1", year{2024} / 3 / 9, 0h, "2024-03-11 08:00 CDT"},
      {"Monday 8:00 after the autumn change (3 November)", "0 8 * * 1", year{2024} / 11 / 2, 0h,
       "2024-11-04 08:00 CST"},
      {"a wall-clock time the spring change skips runs at the first minute after the gap", "30 2 * * *",
       year{2024} / 3 / 9, 23h, "2024-03-10 03:00 CDT"},
      {"lists and steps", "*/15 9,17 * * *", year{2024} / 5 / 1, 9h + 50min, "2024-05-01 17:00 CDT"},
      {"ranges of weekdays", "0 12 * * 1-5", year{2024} / 5 / 3, 13h, "2024-05-06 12:00 CDT"},
      {"both day fields restricted match either", "0 0 13 * 5", year{2024} / 9 / 1, 0h, "2024-09-06 00:00 CDT"},
      {"seven is Sunday", "0 6 * * 7", year{2024} / 5 / 1, 0h, "2024-05-05 06:00 CDT"},
      {"a month and day far ahead", "0 0 29 2 *", year{2025} / 3 / 1, 0h, "2028-02-29 00:00 CST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = helpers::ParseCron(c.expr);
    // An ASSERT leaves the whole test, so a row that fails to parse also stops the rows after it;
    // going on would dereference a result that holds no schedule.
    ASSERT_TRUE(s) << s.error().message;
    auto next = helpers::NextCronTime(*s, chicagoAt(c.from, c.fromTime), chicago());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(chicagoText(*next), c.want);
  }
}

// Cron's rule for the two changes of the clock a year: a fixed time of day runs once, whether the
// zone skips it (at the first minute after the gap) or repeats it (at its first reading); hourly and
// every-minute schedules run at each minute the clock shows, so twice in a repeated hour.
TEST(CronEvaluator, ClockChangesRunAFixedTimeOnceAndOthersByTheClock) {
  using date::year;
  struct Case {
    const char* name;
    const char* zone;
    const char* expr;
    date::year_month_day from;
    std::chrono::minutes fromTime;  // wall clock, its first reading
    std::vector<std::string> want;  // the next firings, each computed from the one before
  };
  // In "0 2,3 * * *" the skipped 02:00 moves to 03:00, the same instant as the regular 03:00, so
  // one firing is expected and the next is 02:00 a day later. In "5 * * * *" on 7 November both
  // 01:05 readings count: 05:05 UTC in EDT and 06:05 UTC in EST.
  const Case cases[] = {
      // New York: 2027-03-14 02:00 EST becomes 03:00 EDT; 2027-11-07 02:00 EDT becomes 01:00 EST.
      {"daily in the skipped hour", "America/New_York", "30 2 * * *", year{2027} / 3 / 13, 12h,
       {"2027-03-14 03:00 EDT", "2027-03-15 02:30 EDT"}},
      {"a skipped and the next time run once together", "America/New_York", "0 2,3 * * *", year{2027} / 3 / 13, 12h,
       {"2027-03-14 03:00 EDT", "2027-03-15 02:00 EDT"}},
      {"daily in the repeated hour", "America/New_York", "5 1 * * *", year{2027} / 11 / 6, 12h,
       {"2027-11-07 01:05 EDT", "2027-11-08 01:05 EST"}},
      {"hourly across the skipped hour", "America/New_York", "30 * * * *", year{2027} / 3 / 14, 1h,
       {"2027-03-14 01:30 EST", "2027-03-14 03:30 EDT", "2027-03-14 04:30 EDT"}},
      {"hourly in the repeated hour", "America/New_York", "5 * * * *", year{2027} / 11 / 7, 30min,
       {"2027-11-07 01:05 EDT", "2027-11-07 01:05 EST", "2027-11-07 02:05 EST"}},
      {"every minute across the gap", "America/New_York", "* * * * *", year{2027} / 3 / 14, 1h + 58min,
       {"2027-03-14 01:59 EST", "2027-03-14 03:00 EDT", "2027-03-14 03:01 EDT"}},
      {"every minute into the repeated hour", "America/New_York", "* * * * *", year{2027} / 11 / 7, 1h + 58min,
       {"2027-11-07 01:59 EDT", "2027-11-07 01:00 EST", "2027-11-07 01:01 EST"}},
      // Berlin: 2027-03-28 02:00 CET becomes 03:00 CEST; 2027-10-31 03:00 CEST becomes 02:00 CET.
      {"daily in the skipped hour", "Europe/Berlin", "30 2 * * *", year{2027} / 3 / 27, 12h,
       {"2027-03-28 03:00 CEST", "2027-03-29 02:30 CEST"}},
      {"Sundays in the skipped hour", "Europe/Berlin", "30 2 * * 0", year{2027} / 3 / 27, 12h,
       {"2027-03-28 03:00 CEST", "2027-04-04 02:30 CEST"}},
      {"Mondays: the skipped Sunday time is not theirs", "Europe/Berlin", "30 2 * * 1", year{2027} / 3 / 27, 12h,
       {"2027-03-29 02:30 CEST"}},
      {"daily in the repeated hour", "Europe/Berlin", "15 2 * * *", year{2027} / 10 / 30, 12h,
       {"2027-10-31 02:15 CEST", "2027-11-01 02:15 CET"}},
      {"hourly in the repeated hour", "Europe/Berlin", "15 * * * *", year{2027} / 10 / 31, 1h + 30min,
       {"2027-10-31 02:15 CEST", "2027-10-31 02:15 CET", "2027-10-31 03:15 CET"}},
      {"daily away from the changes", "Europe/Berlin", "0 9 * * *", year{2027} / 3 / 27, 12h,
       {"2027-03-28 09:00 CEST", "2027-03-29 09:00 CEST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.name);
    const auto* zone = date::locate_zone(c.zone);
    auto s = helpers::ParseCron(c.expr);
    ASSERT_TRUE(s) << s.error().message;
    // Some rows start inside the repeated hour, such as 01:58 on 7 November in New York. Without
    // choose::earliest, to_sys would throw there; with it the start is the first reading, in EDT.
    date::sys_time<Ns> from = zone->to_sys(date::local_days{c.from} + c.fromTime, date::choose::earliest);
    std::vector<std::string> got;
    // Asks for as many firings as the row lists, so a row with one entry says nothing about what
    // follows it.
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto next = helpers::NextCronTime(*s, from, zone);
      ASSERT_TRUE(next) << next.error().message;
      got.push_back(date::format("%Y-%m-%d %H:%M %Z", date::make_zoned(zone, *next)));
      // Feeding the result back in works because the search is strictly after its start; if it
      // could return the start itself, the list would repeat one instant.
      from = *next;
    }
    EXPECT_EQ(got, c.want);
  }
}

// A null zone means the fields are read in UTC. From 15 December the first of the month is already
// past, so the search has to carry into the next year: 1 January 2025, 00:05.
TEST(CronEvaluator, UTCWithoutAZone) {
  auto s = helpers::ParseCron("5 0 1 * *");
  ASSERT_TRUE(s);
  auto next = helpers::NextCronTime(*s, date::sys_days{date::year{2024} / 12 / 15} + 0h, nullptr);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, date::sys_days{date::year{2025} / 1 / 1} + 5min);
}

TEST(CronEvaluator, RefusesMalformedExpressions) {
  // Covers a wrong number of fields, values just outside each field's range, a letter, a reversed
  // range, a zero step and an empty list item. Weekday 8 is the first one refused, as 7 is
  // accepted for Sunday.
  for (const char* bad : {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
                          "* * * * 8", "a * * * *", "5-1 * * * *", "*/0 * * * *", "1,,2 * * * *"}) {
    SCOPED_TRACE(bad);
    auto s = helpers::ParseCron(bad);
    EXPECT_FALSE(s);
    // EXPECT_FALSE does not stop the test, so the error is read only if there is one.
    if (!s) {
      EXPECT_FALSE(s.error().message.empty());
    }
  }
  // Day 31 and month 2 are each in range, so parsing succeeds; only the search can find that they
  // never meet, and it must end with an error instead of running on. It still has to look years
  // ahead, as the 29 February row above goes from 2025 to 2028.
  auto never = helpers::ParseCron("0 0 31 2 *");
  ASSERT_TRUE(never);
  EXPECT_FALSE(helpers::NextCronTime(*never, date::sys_days{date::year{2024} / 1 / 1} + 0h, nullptr));
}

}  // namespace
