/*
 * Converts between calendar dates and instants, and works out the monthly window that belongs to a
 * family's refresh day. The conversions that take a zone treat a null one as UTC. The window code
 * relies on midnightIn accepting months outside 1 to 12, so it can ask for the previous or next
 * month without handling the turn of the year itself.
 */
#include "families/dates.h"

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "families/family.h"
#include "observability/logging/logging.h"

namespace families {

// Wants exactly ten characters with both dashes in place. 2023-02-29 passes the digit checks and
// is refused by ok(), since that year has no such day.
std::optional<std::chrono::year_month_day> parseYMD(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::chrono::year_month_day localDate(std::chrono::sys_seconds moment, const date::time_zone* zone) {
  using namespace std::chrono;
  if (zone == nullptr) return year_month_day{floor<days>(moment)};
  const auto local = zone->to_local(date::sys_seconds{moment.time_since_epoch()});
  const auto d = date::floor<date::days>(local);
  return year_month_day{sys_days{d.time_since_epoch()}};
}

// Month 13 of 2024 gives January 2025 and month 0 gives December 2023. A day past the month's end
// runs on: 30 February 2024 becomes 1 March. If a clock change repeats or skips midnight, the
// earliest choice avoids an exception.
std::chrono::sys_seconds midnightIn(int year, int month, int day, const date::time_zone* zone) {
  using namespace std::chrono;
  // Normalise the month first, then let the day count run over into neighbouring months.
  const auto ym = std::chrono::year{year} / std::chrono::month{1} + months{month - 1};
  const sys_days first = sys_days{ym / std::chrono::day{1}};
  const sys_days d = first + days{day - 1};
  if (zone == nullptr) return sys_seconds{d};
  const date::local_seconds local{d.time_since_epoch()};
  return sys_seconds{zone->to_sys(local, date::choose::earliest).time_since_epoch()};
}

std::chrono::sys_seconds midnightIn(std::chrono::year_month_day day, const date::time_zone* zone) {
  return midnightIn(static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
                    static_cast<int>(static_cast<unsigned>(day.day())), zone);
}

// Takes months outside 1 to 12 in the same way as midnightIn, which the refresh day lookup for
// neighbouring months needs.
int lastDayOfMonth(int year, int month) {
  using namespace std::chrono;
  const auto ym = std::chrono::year{year} / std::chrono::month{1} + months{month - 1};
  return static_cast<int>(static_cast<unsigned>((ym / last).day()));
}

std::chrono::sys_seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(base::Now()); }

int refreshDayOr1(int64_t day) { return day <= 0 ? 1 : static_cast<int>(day); }

std::string dateText(database::TimePoint t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The date and the time of day are both taken in UTC, as the closing Z states; fractions of a
// second are dropped.
std::string rfc3339UTC(database::TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{}T{:02}:{:02}:{:02}Z", dateText(t), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Limits a refresh day to the month's length, so 31 becomes 30 in April. Zero and negative days
// pass through unchanged, so callers must handle them.
int64_t getRefreshDayForMonth(const Family& f, int month, int year, const date::time_zone*) {
  const int last = lastDayOfMonth(year, month);
  if (f.RefreshDay <= last) return f.RefreshDay;
  logging::Plain().Print(fmt::format("Refresh day ({}) is greater then last day of month ({})\n", f.RefreshDay, last));
  return last;
}

// Finds the window containing the given day. With refresh day 31, April has r = 30: 10 April falls
// in 31 March through 29 April, and 30 April starts the window that runs through 30 May. A refresh
// day below 2 means the plain calendar month.
periodWindow monthlyPeriodWindow(const Family& f, int year, int month, int day, const date::time_zone* zone) {
  const int r = static_cast<int>(getRefreshDayForMonth(f, month, year, zone));
  std::chrono::sys_seconds start, endExclusive;
  if (r < 2) {
    start = midnightIn(year, month, 1, zone);
    endExclusive = midnightIn(year, month + 1, 1, zone);
  } else if (day < r) {
    // The neighbouring month's refresh day is limited by its own length, not by this month's, so
    // that adjoining windows meet without a gap or overlap.
    start = midnightIn(year, month - 1, refreshDayOr1(getRefreshDayForMonth(f, month - 1, year, zone)), zone);
    endExclusive = midnightIn(year, month, r, zone);
  } else {
    start = midnightIn(year, month, r, zone);
    endExclusive = midnightIn(year, month + 1, refreshDayOr1(getRefreshDayForMonth(f, month + 1, year, zone)), zone);
  }
  // The end is computed as the next window's start; taking off one second makes it inclusive.
  return {start.time_since_epoch().count(), endExclusive.time_since_epoch().count() - 1};
}

}  // namespace families
