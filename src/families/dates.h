#pragma once
// Calendar dates of this subsystem: dates of birth, local days in a food bank's zone and their
// midnights. A null zone is UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.h"

namespace date {
class time_zone;
}  // namespace date

namespace families {

struct Family;

// Exactly YYYY-MM-DD naming a real calendar date.
std::optional<std::chrono::year_month_day> parseYMD(std::string_view text);
// The calendar day of the moment in the zone.
std::chrono::year_month_day localDate(std::chrono::sys_seconds moment, const date::time_zone* zone);
// 00:00:00 of the day in the zone; where a change of clocks skips midnight, the change itself. The
// day may be out of its month's range: it is normalised (day 0 is the month's eve).
std::chrono::sys_seconds midnightIn(std::chrono::year_month_day day, const date::time_zone* zone);
std::chrono::sys_seconds midnightIn(int year, int month, int day, const date::time_zone* zone);
// The number of days of a month; month outside 1-12 rolls into the neighbouring year.
int lastDayOfMonth(int year, int month);
std::string dateText(database::TimePoint t);
// Now by the process clock, in whole seconds.
std::chrono::sys_seconds nowSeconds();
// A refresh day of 0 or less counts as 1.
int refreshDayOr1(int64_t day);
std::string rfc3339UTC(database::TimePoint t);

// The household's refresh day of the month (month rolls over the year), clamped to its last day;
// the clamp is logged.
int64_t getRefreshDayForMonth(const Family& f, int month, int year, const date::time_zone* zone);
// The first and last second (both included) of a monthly points period.
struct periodWindow {
  int64_t start = 0;
  int64_t end = 0;
};
// The household's monthly period of month M of year Y that holds day D, in the zone: the calendar
// month for a refresh day of 1 or less; else from the refresh day (each month's clamped on its own)
// to one second before the next period's start.
periodWindow monthlyPeriodWindow(const Family& f, int year, int month, int day, const date::time_zone* zone);

}  // namespace families
