#pragma once
// Calendar boundaries (week, month, year) of a point in time, read in that point's own zone.
#include <chrono>

namespace date {
class time_zone;
}  // namespace date

namespace helpers {

// A point in time together with the zone its calendar fields are read in (nullptr: UTC).
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  const date::time_zone* zone = nullptr;

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// Each result carries the argument's zone. Where a daylight-saving change skips midnight, the day
// starts at the change; where midnight occurs twice, at the earlier one. A day ends one
// nanosecond before the next day starts.

// The day itself, at 00:00:00.000000000 and at 23:59:59.999999999.
ZonedTime GetBeginningOfDay(const ZonedTime& t);
ZonedTime GetEndOfDay(const ZonedTime& t);
// The Sunday on or before the day, at 00:00:00.000000000 (weeks run Sunday to Saturday).
ZonedTime GetBeginningOfWeek(const ZonedTime& t);
// The Saturday on or after the day, at 23:59:59.999999999.
ZonedTime GetEndOfWeek(const ZonedTime& t);
// The first day of the month, at 00:00:00.000000000.
ZonedTime GetBeginningOfMonth(const ZonedTime& t);
// The last day of the month, at 23:59:59.999999999.
ZonedTime GetEndOfMonth(const ZonedTime& t);
// 1 January, at 00:00:00.000000000.
ZonedTime GetBeginningOfYear(const ZonedTime& t);
// 31 December, at 23:59:59.999999999.
ZonedTime GetEndOfYear(const ZonedTime& t);

}  // namespace helpers
