#include "helpers/calendar.h"

#include <date/date.h>
#include <date/tz.h>

namespace helpers {
namespace {

using date::days;
using std::chrono::nanoseconds;
using std::chrono::sys_time;

// date's local_days and sys_days share the day count since 1970-01-01; the names keep apart
// which of the two a value means.
using LocalDays = date::local_days;

LocalDays localDayOf(const ZonedTime& t) {
  if (t.zone == nullptr) return LocalDays{std::chrono::floor<days>(t.instant).time_since_epoch()};
  return std::chrono::floor<days>(t.zone->to_local(t.instant));
}

// The first instant of a local day. When midnight is skipped by a daylight-saving change,
// date's choose rule yields the instant of the change, the first one that exists that day.
sys_time<nanoseconds> startOfDay(LocalDays d, const date::time_zone* zone) {
  if (zone == nullptr) return sys_time<nanoseconds>{d.time_since_epoch()};
  return zone->to_sys(date::local_time<nanoseconds>{d.time_since_epoch()}, date::choose::earliest);
}

ZonedTime beginningOf(LocalDays d, const ZonedTime& t) { return {startOfDay(d, t.zone), t.zone}; }

// 23:59:59.999999999 of the day: one nanosecond before the next day starts, which is the same
// clock reading on ordinary days and stays inside the day when a change moves the clocks.
ZonedTime endOf(LocalDays d, const ZonedTime& t) {
  return {startOfDay(d + days{1}, t.zone) - nanoseconds{1}, t.zone};
}

}  // namespace

ZonedTime GetBeginningOfDay(const ZonedTime& t) { return beginningOf(localDayOf(t), t); }

ZonedTime GetEndOfDay(const ZonedTime& t) { return endOf(localDayOf(t), t); }

ZonedTime GetBeginningOfWeek(const ZonedTime& t) {
  LocalDays d = localDayOf(t);
  return beginningOf(d - days{date::weekday{d}.c_encoding()}, t);
}

ZonedTime GetEndOfWeek(const ZonedTime& t) {
  LocalDays d = localDayOf(t);
  return endOf(d + days{6 - date::weekday{d}.c_encoding()}, t);
}

ZonedTime GetBeginningOfMonth(const ZonedTime& t) {
  date::year_month_day ymd{localDayOf(t)};
  return beginningOf(LocalDays{ymd.year() / ymd.month() / 1}, t);
}

ZonedTime GetEndOfMonth(const ZonedTime& t) {
  date::year_month_day ymd{localDayOf(t)};
  return endOf(LocalDays{ymd.year() / ymd.month() / date::last}, t);
}

ZonedTime GetBeginningOfYear(const ZonedTime& t) {
  date::year_month_day ymd{localDayOf(t)};
  return beginningOf(LocalDays{ymd.year() / date::January / 1}, t);
}

ZonedTime GetEndOfYear(const ZonedTime& t) {
  date::year_month_day ymd{localDayOf(t)};
  return endOf(LocalDays{ymd.year() / date::December / 31}, t);
}

}  // namespace helpers
