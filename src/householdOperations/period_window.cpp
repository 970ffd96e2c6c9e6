/*
 * Computes the start and end of a household's running points period as Unix seconds, measured from
 * the environment's Now, so one environment gives the same window however often it is asked.
 * Interval resets need only a subtraction. Monthly resets pick two calendar days, which a shared
 * conversion turns into instants in the food bank's zone, or in UTC when there is none.
 */
#include "householdOperations/period_window.h"

#include <algorithm>

#include <date/date.h>
#include <date/tz.h>

namespace householdOperations {
namespace {

int64_t unixSeconds(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

// The local time in the zone as Unix seconds. The day may lie outside its month (0 is the last day
// of the month before, 31 February is early March): it rolls over as calendar arithmetic does.
int64_t zoneSeconds(const date::time_zone* tz, date::year_month ym, int day, std::chrono::seconds timeOfDay,
                    date::choose choice) {
  const date::local_days localDay{date::year_month_day{ym / date::day(1)}};
  const date::local_seconds local = localDay + date::days(day - 1) + timeOfDay;
  if (tz == nullptr) return unixSeconds(std::chrono::sys_seconds(local.time_since_epoch()));
  // The choice keeps to_sys from throwing when a clock change skips or repeats this local time.
  // Starts take the earlier instant and ends the later, so a repeated hour stays inside the
  // window.
  return unixSeconds(tz->to_sys(local, choice));
}

int64_t dayStart(const date::time_zone* tz, date::year_month ym, int day) {
  return zoneSeconds(tz, ym, day, std::chrono::seconds(0), date::choose::earliest);
}

int64_t dayEnd(const date::time_zone* tz, date::year_month ym, int day) {
  return zoneSeconds(tz, ym, day, std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59),
                     date::choose::latest);
}

}  // namespace

std::pair<int64_t, int64_t> currentPeriodWindow(const families::Family& household, const familyOpEnv& env) {
  const int64_t now = unixSeconds(env.Now);
  if (env.FB.ResetMode == foodbanks::RESET_MODE_INTERVAL) {
    if (!household.NextResetDate) return {0, now};
    return {*household.NextResetDate - env.FB.ResetIntervalDays * 86400, now};
  }
  const auto local = env.TZ ? env.TZ->to_local(env.Now) : date::local_seconds(env.Now.time_since_epoch());
  const date::year_month_day today{date::floor<date::days>(local)};
  const date::year_month ym{today.year(), today.month()};
  const int day = static_cast<int>(static_cast<unsigned>(today.day()));
  const int daysInMonth = static_cast<int>(static_cast<unsigned>((ym / date::last).day()));
  const int refresh = static_cast<int>(std::min<int64_t>(household.RefreshDay, daysInMonth));
  if (refresh <= 1) return {dayStart(env.TZ, ym, 1), dayEnd(env.TZ, ym, daysInMonth)};
  // With refresh day 15, 10 March falls in 15 February to 14 March, while 20 March falls in 15
  // March to 14 April.
  if (day < refresh) return {dayStart(env.TZ, ym - date::months(1), refresh), dayEnd(env.TZ, ym, refresh - 1)};
  return {dayStart(env.TZ, ym, refresh), dayEnd(env.TZ, ym + date::months(1), refresh - 1)};
}

}  // namespace householdOperations
