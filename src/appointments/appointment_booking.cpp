// Bookable slots: the day's windows, the starts on their grid in the food bank's zone, notice and
// cutoff, and the places left at each start.
#include "appointments/appointment_booking.h"

#include <unordered_set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace appointments {

void to_json(nlohmann::ordered_json& j, const SlotWindow& w) {
  j = nlohmann::ordered_json::object();
  j["start"] = w.Start;
  j["end"] = w.End;
}
void to_json(nlohmann::ordered_json& j, const Slot& s) {
  j = nlohmann::ordered_json::object();
  j["start_utc"] = formatUTC(s.StartUTC);
  j["end_utc"] = formatUTC(s.EndUTC);
  j["start_local"] = s.StartLocal;
  j["remaining_capacity"] = s.RemainingCapacity;
}
// The windows and slots are converted by the two overloads above.
void to_json(nlohmann::ordered_json& j, const SlotResult& r) {
  j = nlohmann::ordered_json::object();
  j["date"] = r.Date;
  j["closed"] = r.Closed;
  j["mode"] = r.Mode;
  j["windows"] = r.Windows;
  j["slots"] = r.Slots;
}

// The round trip through UTC is what moves a midnight that doesn't exist: if clocks jump from
// 00:00 to 01:00, the result is 01:00.
date::local_seconds localMidnight(const date::time_zone* zone, date::local_days day) {
  // A day whose clocks jump over midnight starts at the end of the gap.
  const Time t = zone->to_sys(date::local_seconds{day.time_since_epoch()}, date::choose::earliest);
  return date::floor<std::chrono::seconds>(zone->to_local(t));
}

// The minutes are a clock reading, not elapsed time: 540 means 09:00 even on a day when the clocks
// changed at 02:00.
Time atLocalMinutes(const date::time_zone* zone, date::local_days day, int minutes) {
  // A wall time inside a skipped hour resolves to the end of the gap; a repeated one to its first instant.
  return zone->to_sys(date::local_seconds{day.time_since_epoch()} + std::chrono::minutes(minutes),
                      date::choose::earliest);
}

namespace {

// Distance between starts, which may be shorter than the appointment, so neighbouring slots can
// overlap. A missing or non-positive block interval falls back to the duration, giving
// back-to-back slots.
int64_t slotStepMinutes(const AppointmentType& t) {
  if (t.SchedulingMode == "fluid") return 15;
  if (t.BlockIntervalMinutes && *t.BlockIntervalMinutes > 0) return *t.BlockIntervalMinutes;
  return t.DurationMinutes;
}

std::string localHHMM(const date::time_zone* zone, Time t) {
  return date::format("%H:%M", date::floor<std::chrono::minutes>(zone->to_local(t)));
}

// The checks and windows shared by the slot list and the booking test.
struct DayPlan {
  // Null until planDay sets it; the plan doesn't own the zone.
  const date::time_zone* zone = nullptr;
  date::local_days day;
  bool isToday = false;
  // When true, windows is empty and no starts may be offered.
  bool closed = false;
  std::vector<SlotWindow> windows;
};

// Checks the date first, then picks the hours: a closing override wins, then an override with
// custom times, then the weekly hours. A zone that cannot be loaded is an error here, so the UTC
// fallback of LocalDate doesn't decide what is bookable.
base::Result<DayPlan> planDay(foodbanks::FoodBank& fb, const AppointmentType& t, const std::string& date, Time now) {
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  DayPlan p;
  p.zone = *zone;
  const std::string today = LocalDate(fb, now);
  if (date < today) return base::Fail(ErrPastDate);
  // Must run before the substr and stoi calls below, which throw on text that is too short or not
  // numeric.
  if (!matchesLocalDatePattern(date)) return base::Fail(ErrPastDate);
  const date::year_month_day ymd{date::year{std::stoi(date.substr(0, 4))},
                                 date::month{static_cast<unsigned>(std::stoi(date.substr(5, 2)))},
                                 date::day{static_cast<unsigned>(std::stoi(date.substr(8, 2)))}};
  // Rejects dates that fit the pattern but don't exist, such as 30 February.
  if (!ymd.ok()) return base::Fail(ErrPastDate);
  p.day = date::local_days{ymd};
  const date::local_days todayDay = date::floor<date::days>(p.zone->to_local(now));
  // Calendar days in the zone: today plus MaxAdvanceDays is still bookable.
  if (p.day > todayDay + date::days{t.MaxAdvanceDays}) return base::Fail(ErrBeyondBookingWindow);
  p.isToday = date == today;
  auto override = ResolveDateOverride(fb.ID, t.ID, date);
  if (!override) return base::Fail(override.error());
  // c_encoding counts from Sunday as 0 to Saturday as 6.
  const int weekday = static_cast<int>(date::weekday{p.day}.c_encoding());
  auto weekly = ResolveHoursForType(fb.ID, t.ID, weekday);
  if (!weekly) return base::Fail(weekly.error());
  if (*override && (*override)->IsClosed) {
    p.closed = true;
    return p;
  }
  // Both custom times are needed; an override with just one of them falls through to the weekly
  // hours.
  if (*override && (*override)->CustomStartTime && (*override)->CustomEndTime) {
    p.windows.push_back({*(*override)->CustomStartTime, *(*override)->CustomEndTime});
    return p;
  }
  for (const auto& w : *weekly) p.windows.push_back({w.StartTime, w.EndTime});
  p.closed = p.windows.empty();
  return p;
}

}  // namespace

// For a 30-minute fluid type in a 09:00 to 10:00 window the starts are 09:00, 09:15 and 09:30;
// 09:45 would end at 10:15, past the window. Starts come out in window order and are not sorted.
std::vector<Time> generateSlotStarts(const AppointmentType& t, const std::vector<SlotWindow>& windows,
                                     const date::time_zone* zone, date::local_days day) {
  std::vector<Time> out;
  const int64_t step = slotStepMinutes(t);
  // A step of zero would keep the loop below from ending.
  if (step <= 0 || t.DurationMinutes <= 0) return out;
  std::unordered_set<int64_t> seen;
  for (const auto& w : windows) {
    auto s = parseTimeOfDay(w.Start);
    auto e = parseTimeOfDay(w.End);
    if (!s || !e) continue;
    for (int64_t m = s->minutes; m + t.DurationMinutes <= e->minutes; m += step) {
      const Time start = atLocalMinutes(zone, day, static_cast<int>(m));
      // Overlapping windows can yield the same start twice, and wall times inside a skipped hour
      // resolve to one instant; keeping the first avoids duplicate slots.
      if (seen.insert(start.time_since_epoch().count()).second) out.push_back(start);
    }
  }
  return out;
}

// The cutoff closes the whole of today at once, while the notice removes single starts and applies
// on any day.
std::vector<Time> filterSlotStartsByNotice(const AppointmentType& t, const std::vector<Time>& starts, Time now,
                                           bool isToday, const date::time_zone* zone) {
  if (isToday && t.SameDayCutoffTime) {
    if (auto cutoff = parseTimeOfDay(*t.SameDayCutoffTime)) {
      const auto local = zone->to_local(now);
      const auto sinceMidnight = date::floor<std::chrono::minutes>(local - date::floor<date::days>(local));
      // Compared in whole minutes, so with a 14:00 cutoff booking still works at 14:00:59 and
      // stops at 14:01.
      if (cutoff->minutes < sinceMidnight.count()) return {};
    }
  }
  // A start exactly at this instant is kept: at 10:00 with 60 minutes' notice, 11:00 can be booked
  // and 10:45 cannot.
  const Time earliest = now + std::chrono::minutes(t.MinNoticeMinutes);
  std::vector<Time> out;
  for (Time s : starts) {
    if (s >= earliest) out.push_back(s);
  }
  return out;
}

int64_t countOverlapping(const std::vector<bookedRange>& booked, Time start, Time end, int64_t excludeID) {
  int64_t n = 0;
  for (const auto& r : booked) {
    if (excludeID != 0 && r.ID == excludeID) continue;
    // Ranges exclude their end, so a booking from 10:00 to 10:30 doesn't count against a slot
    // starting at 10:30.
    if (r.Start < end && r.End > start) ++n;
  }
  return n;
}

// With MaxOverlap 3 and one overlapping booking the slot shows 2 places; with three it is left
// out.
std::vector<Slot> buildSlots(const AppointmentType& t, const std::vector<Time>& starts,
                             const std::vector<bookedRange>& booked, const date::time_zone* zone) {
  std::vector<Slot> out;
  for (Time s : starts) {
    const Time e = s + std::chrono::minutes(t.DurationMinutes);
    const int64_t used = countOverlapping(booked, s, e, 0);
    if (used < t.MaxOverlap) out.push_back({s, e, localHHMM(zone, s), t.MaxOverlap - used});
  }
  return out;
}

// An open day can still return no slots, when notice or cutoff removes the starts or the bookings
// fill them; Closed stays false and the windows are still reported.
base::Result<SlotResult> ComputeSlots(foodbanks::FoodBank& fb, const AppointmentType& t, const std::string& date,
                                      Time now) {
  auto plan = planDay(fb, t, date, now);
  if (!plan) return base::Fail(plan.error());
  SlotResult r{.Date = date, .Closed = false, .Mode = t.SchedulingMode, .Windows = {}, .Slots = {}};
  if (plan->closed) {
    r.Closed = true;
    return r;
  }
  r.Windows = plan->windows;
  auto starts = filterSlotStartsByNotice(t, generateSlotStarts(t, plan->windows, plan->zone, plan->day), now,
                                         plan->isToday, plan->zone);
  // Nothing to count against, so the database read is skipped.
  if (starts.empty()) return r;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto booked = getBookedRangesForTypeDay(**db, fb.ID, t.ID, date);
  if (!booked) return base::Fail(booked.error());
  r.Slots = buildSlots(t, starts, *booked, plan->zone);
  return r;
}

// Shares planDay and the notice filter with ComputeSlots, so both accept the same starts. It
// doesn't look at existing bookings: a returned start may be full, and the caller must check
// capacity itself.
base::Result<std::vector<Time>> candidateStartsForBooking(foodbanks::FoodBank& fb, const AppointmentType& t,
                                                          const std::string& date, Time now) {
  auto plan = planDay(fb, t, date, now);
  if (!plan) return base::Fail(plan.error());
  if (plan->closed) return std::vector<Time>{};
  return filterSlotStartsByNotice(t, generateSlotStarts(t, plan->windows, plan->zone, plan->day), now, plan->isToday,
                                  plan->zone);
}

}  // namespace appointments
