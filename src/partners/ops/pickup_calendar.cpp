// Calendar arithmetic of the pickups: dates as midnight UTC of the calendar day, the booking
// windows, weekday occurrences, reminder starts, pickup-day deadlines, period labels and the
// statistics window. Wall-clock times of a day are read in the food bank's zone.
#include <charconv>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "partners/ops/pickups.h"

namespace partners {

using namespace std::chrono;

namespace {

// A local wall-clock time as an instant. A time inside a spring-forward gap is read with the offset
// in force before the gap (02:30 becomes 03:30 summer time); an ambiguous one takes the earlier instant.
sys_seconds localToSys(date::local_seconds lt, const date::time_zone* zone) {
  // info.first is the offset in force before a gap or the earlier of two overlapping offsets.
  return sys_seconds{lt.time_since_epoch() - zone->get_info(lt).first.offset};
}

date::local_seconds localOf(sys_seconds t, const date::time_zone* zone) { return zone->to_local(t); }

int64_t weekdayOf(CivilDays d) { return static_cast<int64_t>(weekday{d}.c_encoding()); }

}  // namespace

CivilDays dateOnlyUTC(sys_seconds t, const date::time_zone* zone) {
  const auto lt = localOf(t, zone);
  return CivilDays{floor<days>(lt).time_since_epoch()};
}

std::optional<CivilDays> parseDateYMD(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t len, int& out) {
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc{} && p == text.data() + pos + len;
  };
  int y = 0, m = 0, d = 0;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return CivilDays{ymd};
}

std::string formatDateYMD(CivilDays d) {
  const year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

base::Result<pickupWindow> resolvePickupAvailabilityWindow(std::string_view from, std::string_view to,
                                                           CivilDays today) {
  pickupWindow w{.First = today, .Last = today};
  if (!from.empty()) {
    auto f = parseDateYMD(from);
    if (!f) return base::Fail(ErrBookingInvalidDate);
    w.First = *f;
  }
  if (to.empty()) {
    w.Last = w.First + days{14};
  } else {
    auto t = parseDateYMD(to);
    if (!t) return base::Fail(ErrBookingInvalidDate);
    w.Last = *t;
  }
  if (w.Last < w.First) return base::Fail(ErrPickupAvailabilityInvalidRange);
  if (w.Last > w.First + days{60}) w.Last = w.First + days{60};
  return w;
}

std::vector<std::string> expandSlotOccurrenceDates(int64_t dayOfWeek, CivilDays first, CivilDays last) {
  std::vector<std::string> out;
  for (CivilDays d = first; d <= last; d += days{1}) {
    if (weekdayOf(d) == dayOfWeek) out.push_back(formatDateYMD(d));
  }
  return out;
}

base::Result<int64_t> endOfPickupDateDeadline(std::string_view dateText, const date::time_zone* zone) {
  auto d = parseDateYMD(dateText);
  if (!d) return base::Fail(ErrBookingInvalidDate);
  const date::local_seconds lt{d->time_since_epoch() + hours{23} + minutes{59} + seconds{59}};
  return localToSys(lt, zone).time_since_epoch().count();
}

base::Result<CivilDays> validateBookingDate(std::string_view dateText, const PickupSlot& slot, CivilDays today) {
  auto d = parseDateYMD(dateText);
  if (!d) return base::Fail(ErrBookingInvalidDate);
  if (weekdayOf(*d) != slot.DayOfWeek) return base::Fail(ErrBookingDateSlotMismatch);
  if (*d < today) return base::Fail(ErrBookingDateInPast);
  return *d;
}

bool pickupReminderDue(std::string_view pickupDate, int64_t startHour, int64_t startMinute,
                       const date::time_zone* zone, sys_seconds now) {
  auto d = parseDateYMD(pickupDate);
  if (!d) return false;
  const date::local_seconds lt{d->time_since_epoch() + hours{startHour} + minutes{startMinute}};
  const sys_seconds start = localToSys(lt, zone);
  return start >= now && start <= now + hours{24};
}

std::string pad2(int v) { return v > 9 ? std::to_string(v) : "0" + std::to_string(v); }

std::string compliancePeriodBucket(int64_t unix, std::string_view period, const date::time_zone* zone) {
  const CivilDays d = dateOnlyUTC(sys_seconds{seconds{unix}}, zone);
  const year_month_day ymd{d};
  if (period == "day") return formatDateYMD(d);
  if (period == "month") {
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
  }
  if (period == "week") {
    // The ISO week holds the Thursday of its Monday-to-Sunday run; that Thursday's year is the week-year.
    const int64_t isoDay = static_cast<int64_t>(weekday{d}.iso_encoding());  // Monday 1 .. Sunday 7
    const CivilDays thursday = d + days{4 - isoDay};
    const year isoYear = year_month_day{thursday}.year();
    const CivilDays jan1 = CivilDays{isoYear / January / 1};
    const int week = static_cast<int>((thursday - jan1).count() / 7 + 1);
    return fmt::format("{:04}-W{}", static_cast<int>(isoYear), pad2(week));
  }
  return "total";
}

base::Result<PartnerStatsWindow> resolvePartnerStatsWindow(const PartnerStatsParams& p, const date::time_zone* zone,
                                                           sys_seconds now) {
  const CivilDays today = dateOnlyUTC(now, zone);
  CivilDays last = today;
  if (!p.To.empty()) {
    auto t = parseDateYMD(p.To);
    if (!t) return base::Fail(ErrInvalidStatsParams);
    last = *t;
  }
  CivilDays first = last - days{29};
  if (!p.From.empty()) {
    auto f = parseDateYMD(p.From);
    if (!f) return base::Fail(ErrInvalidStatsParams);
    first = *f;
  }
  if (first > last) return base::Fail(ErrInvalidStatsParams);
  const sys_seconds firstStart = localToSys(date::local_seconds{first.time_since_epoch()}, zone);
  const sys_seconds lastStart = localToSys(date::local_seconds{last.time_since_epoch()}, zone);
  const sys_seconds afterLast = localToSys(date::local_seconds{(last + days{1}).time_since_epoch()}, zone);
  // Elapsed hours, so a span across a change to summer time counts one hour short of a whole day.
  const int64_t span = duration_cast<hours>(lastStart - firstStart).count() / 24;
  if (span >= maxPartnerStatsDays) return base::Fail(ErrInvalidStatsParams);
  return PartnerStatsWindow{.From = formatDateYMD(first),
                            .To = formatDateYMD(last),
                            .FromUnix = firstStart.time_since_epoch().count(),
                            .ToUnix = afterLast.time_since_epoch().count() - 1,
                            .Timezone = zone->name()};
}

}  // namespace partners
