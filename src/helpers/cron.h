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
};

base::Result<CronSchedule> ParseCron(std::string_view expression);

// The first whole minute strictly after `after` whose wall clock in `zone` (nullptr: UTC) the
// schedule matches. Wall-clock times that the zone skips never match; one that it repeats matches
// at both readings. Fails when nothing matches within five years (31 February).
base::Result<std::chrono::sys_seconds> NextCronTime(const CronSchedule& s,
                                                    std::chrono::sys_time<std::chrono::nanoseconds> after,
                                                    const date::time_zone* zone);

}  // namespace helpers
