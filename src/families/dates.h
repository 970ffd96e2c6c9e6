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

}  // namespace families
