#pragma once
// Five-field cron expressions (minute, hour, day of month, month, day of week): parsing, and the
// first matching minute strictly after a reference time, read in a time zone.
//
// Each field is "*" or a comma-separated list of items; an item is a number, a range "a-b", either
// of those or "*" followed by a step "/n". Days of the week run 0-6 from Sunday, 7 is Sunday too.
// When both day fields are restricted, a day matches when either matches.
#include <bitset>
#include <chrono>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace helpers {

struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> daysOfMonth;  // 1-31
  std::bitset<13> months;       // 1-12
  std::bitset<7> daysOfWeek;    // 0 = Sunday
  bool dayOfMonthAny = true;
  bool dayOfWeekAny = true;
  // Neither the minute nor the hour field begins with "*": a schedule of fixed times of day, which
  // a change of the clock must not run twice or skip (see NextCronTime).
  bool fixedTime = false;
};

base::Result<CronSchedule> ParseCron(std::string_view expression);

// The first whole minute strictly after `after` whose wall clock in `zone` (nullptr: UTC) the
// schedule matches. Across a change of the clock a fixed-time schedule runs as cron runs it: a
// matching wall-clock time that the zone skips runs once, at the first minute after the gap; one
// that the zone repeats runs once, at its first reading. Schedules whose minute or hour field
// begins with "*" (hourly, every minute) match the wall clock as it reads, so a repeated hour
// runs them at both readings. Fails when nothing matches within five years (31 February).
base::Result<std::chrono::sys_seconds> NextCronTime(const CronSchedule& s,
                                                    std::chrono::sys_time<std::chrono::nanoseconds> after,
                                                    const date::time_zone* zone);

}  // namespace helpers
