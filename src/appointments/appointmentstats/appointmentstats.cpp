// The range of a statistics request and the calendar buckets of the booking series.
#include "appointments/appointmentstats/appointmentstats.h"

#include <cctype>

#include <date/tz.h>

namespace appointmentstats {

namespace {

// Exactly YYYY-MM-DD naming a real day.
std::optional<date::sys_days> parseDate(std::string_view s) {
  // Length and dashes are checked first, so the fixed indexes below stay inside the string.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can become.
    if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return std::nullopt;
  }
  auto num = [&](size_t from, size_t len) {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // Digits alone do not make a date: 2023-02-29 gets this far and is refused by ok(), before the
  // conversion to a day count.
  const date::year_month_day ymd{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                                 date::day{static_cast<unsigned>(num(8, 2))}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

date::local_days todayIn(Time now, const date::time_zone* zone) {
  const auto local = zone != nullptr ? zone->to_local(now) : date::local_seconds{now.time_since_epoch()};
  return date::floor<date::days>(local);
}

std::string dayText(date::local_days d) { return date::format("%F", d); }

}  // namespace

base::Result<std::pair<Time, Time>> ValidateRange(const std::string& start, const std::string& end) {
  auto s = parseDate(start);
  if (!s) return base::Fail(ErrStartNotDate);
  auto e = parseDate(end);
  if (!e) return base::Fail(ErrEndNotDate);
  if (*e < *s) return base::Fail(ErrEndBeforeStart);
  // Both ends count, hence the + 1: 2024-01-01 to 2024-12-31 is 365 days apart, 366 in range, and
  // passes; one day more is refused.
  if ((*e - *s).count() + 1 > kMaxRangeDays) return base::Fail(ErrRangeTooLong);
  return std::pair{Time{*s}, Time{*e}};
}

std::pair<std::string, std::string> DefaultRange(Time now, const date::time_zone* zone) {
  const auto today = todayIn(now, zone);
  // Today is one of the 90 days, so the start lies 89 back.
  return {dayText(today - date::days{89}), dayText(today)};
}

std::string Today(Time now, const date::time_zone* zone) { return dayText(todayIn(now, zone)); }

std::string BucketLabel(date::local_seconds t, std::string_view granularity) {
  const auto day = date::floor<date::days>(t);
  // Weekday subtraction wraps into 0 to 6, so Sunday 2024-05-05 goes back 6 days to 2024-04-29.
  if (granularity == "week") {
    // Weeks run Monday to Sunday.
    return dayText(day - (date::weekday{day} - date::Monday));
  }
  if (granularity == "month") {
    const date::year_month_day ymd{day};
    return dayText(date::local_days{ymd.year() / ymd.month() / 1});
  }
  // An unrecognised granularity also ends up here and gets daily labels.
  return dayText(day);
}

std::vector<std::string> BucketLabels(Time start, Time end, std::string_view granularity) {
  std::vector<std::string> out;
  for (auto day = date::floor<date::days>(start); day <= date::floor<date::days>(end); day += date::days{1}) {
    auto label = BucketLabel(date::local_seconds{day.time_since_epoch()}, granularity);
    // Labels never go backwards as the days advance, so comparing with the last one is enough to
    // drop repeats.
    if (out.empty() || out.back() != label) out.push_back(std::move(label));
  }
  return out;
}

}  // namespace appointmentstats
