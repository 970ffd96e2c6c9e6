/*
 * Parses five-field cron expressions into bit sets and finds the next minute that matches them in
 * a time zone. ParseCron splits the text and has parseField set one bit per allowed value;
 * NextCronTime then walks forward in real time, converts each candidate to local time and tests it
 * against those bits. Days and hours that cannot match are skipped whole. Schedules with a fixed
 * hour and minute get extra care when the clocks change: a skipped time runs right after the gap,
 * and a repeated one runs once.
 */
#include "helpers/cron.h"

#include <charconv>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace helpers {

namespace {

using namespace std::chrono;

// The bounds are inclusive and also give the span of "*"; the name serves the error messages.
struct FieldSpec {
  const char* name;
  int min;
  int max;
};

// from_chars stops at the first character that is no digit, so the end pointer must reach the end
// of the text: "5x" fails, as does a number too large for int.
base::Result<int> parseNumber(std::string_view text, const FieldSpec& f) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return base::Fail(fmt::format("{} field: \"{}\" is not a number", f.name, text));
  }
  if (v < f.min || v > f.max) {
    return base::Fail(fmt::format("{} field: {} is outside {}-{}", f.name, v, f.min, f.max));
  }
  return v;
}

// Sets the values of one field; `any` tells whether it was a bare "*".
template <size_t N>
base::Status parseField(std::string_view text, const FieldSpec& f, std::bitset<N>& out, bool& any) {
  any = text == "*";
  if (text.empty()) return base::Fail(fmt::format("{} field is empty", f.name));
  size_t pos = 0;
  // The <= gives a trailing comma one more round: "1," leaves pos at 2, the size, and the empty
  // item is refused.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return base::Fail(fmt::format("{} field: empty list item", f.name));
    int step = 1;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      // The lower bound of 1 matters, as a step of 0 would keep the loop below from ever
      // advancing.
      auto s = parseNumber(item.substr(slash + 1), FieldSpec{f.name, 1, f.max > 0 ? f.max + 1 : 1});
      if (!s) return base::Fail(s.error());
      step = *s;
      item = item.substr(0, slash);
    }
    int lo = f.min, hi = f.max;
    if (item != "*") {
      if (auto dash = item.find('-'); dash != std::string_view::npos) {
        auto a = parseNumber(item.substr(0, dash), f);
        if (!a) return base::Fail(a.error());
        auto b = parseNumber(item.substr(dash + 1), f);
        if (!b) return base::Fail(b.error());
        if (*b < *a) return base::Fail(fmt::format("{} field: range {} runs backwards", f.name, item));
        lo = *a;
        hi = *b;
      } else {
        auto a = parseNumber(item, f);
        if (!a) return base::Fail(a.error());
        lo = *a;
        hi = step > 1 ? f.max : *a;  // "5/15" runs from 5 to the end
      }
    }
    // "10-20/5" sets 10, 15 and 20. set() throws for a position of N or more, so a field's max
    // must stay below N.
    for (int v = lo; v <= hi; v += step) out.set(static_cast<size_t>(v));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return {};
}

// With a "*" in either day field, the other one decides. With both restricted, one match is
// enough: "0 0 13 * 5" runs on each 13th and also on each Friday.
bool dayMatches(const CronSchedule& s, unsigned dom, unsigned dow) {
  const bool domOK = s.daysOfMonth.test(dom);
  const bool dowOK = s.daysOfWeek.test(dow);
  if (s.dayOfMonthAny || s.dayOfWeekAny) return domOK && dowOK;
  return domOK || dowOK;
}

}  // namespace

// Runs of spaces and tabs separate fields, so no field is ever empty, and a blank expression fails
// with 0 fields found.
base::Result<CronSchedule> ParseCron(std::string_view expression) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < expression.size()) {
    while (pos < expression.size() && (expression[pos] == ' ' || expression[pos] == '\t')) ++pos;
    if (pos >= expression.size()) break;
    size_t end = pos;
    while (end < expression.size() && expression[end] != ' ' && expression[end] != '\t') ++end;
    fields.push_back(expression.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() != 5) {
    return base::Fail(fmt::format("expected exactly 5 fields, found {}: \"{}\"", fields.size(), expression));
  }
  CronSchedule s;
  bool any = false;
  s.fixedTime = fields[0].front() != '*' && fields[1].front() != '*';
  if (auto st = parseField(fields[0], {"minute", 0, 59}, s.minutes, any); !st) return base::Fail(st.error());
  if (auto st = parseField(fields[1], {"hour", 0, 23}, s.hours, any); !st) return base::Fail(st.error());
  if (auto st = parseField(fields[2], {"day of month", 1, 31}, s.daysOfMonth, s.dayOfMonthAny); !st) {
    return base::Fail(st.error());
  }
  if (auto st = parseField(fields[3], {"month", 1, 12}, s.months, any); !st) return base::Fail(st.error());
  // Sunday may be written as 0 or 7, so the field is parsed into eight bits and bit 7 is folded
  // onto 0: "5-7" becomes Friday, Saturday and Sunday.
  std::bitset<8> dow;
  if (auto st = parseField(fields[4], {"day of week", 0, 7}, dow, s.dayOfWeekAny); !st) return base::Fail(st.error());
  for (size_t i = 0; i < 7; ++i) s.daysOfWeek[i] = dow[i];
  if (dow[7]) s.daysOfWeek.set(0);
  return s;
}

// The result is a whole minute strictly later than after, even if after itself matches. A null
// zone means UTC.
base::Result<sys_seconds> NextCronTime(const CronSchedule& s, sys_time<nanoseconds> after,
                                       const date::time_zone* zone) {
  auto toLocal = [&](sys_seconds t) {
    return zone == nullptr ? date::local_seconds{t.time_since_epoch()} : zone->to_local(t);
  };
  auto matchesDay = [&](date::local_days day) {
    const date::year_month_day ymd{day};
    return s.months.test(static_cast<unsigned>(ymd.month())) &&
           dayMatches(s, static_cast<unsigned>(ymd.day()), date::weekday{day}.c_encoding());
  };
  auto matchesLocal = [&](date::local_seconds local) {
    const auto day = date::floor<date::days>(local);
    const auto tod = local - day;
    const auto h = duration_cast<hours>(tod);
    const auto m = duration_cast<minutes>(tod - h);
    return matchesDay(day) && s.hours.test(static_cast<size_t>(h.count())) &&
           s.minutes.test(static_cast<size_t>(m.count()));
  };
  // Only fixed-time schedules treat the clock's changes apart.
  const bool clockChanges = zone != nullptr && s.fixedTime;
  // A hop ahead stops at a change that skips wall-clock time, whose first minute may have to run
  // what the gap skipped.
  auto hopTo = [&](sys_seconds t, sys_seconds next) {
    if (!clockChanges) return next;
    const auto info = zone->get_info(t);
    if (info.end > t && info.end < next && zone->get_info(info.end).offset > info.offset) return info.end;
    return next;
  };
  // Whether t is the first minute after a gap in which the schedule matches a skipped time.
  auto matchesSkipped = [&](sys_seconds t) {
    const auto info = zone->get_info(t);
    // Only the first instant of an offset period can follow a gap. Where clocks go back, gap is
    // negative and the loop below does not run.
    if (info.begin != t) return false;
    const auto before = zone->get_info(t - seconds{1});
    const auto gap = info.offset - before.offset;
    // The skipped times are counted from the old offset. If 02:00 jumps to 03:00, this is 02:00
    // and the loop covers 02:00 to 02:59, so "30 2 * * *" runs at 03:00.
    const date::local_seconds from{(t + before.offset).time_since_epoch()};
    for (auto local = from; local < from + gap; local += minutes{1}) {
      if (matchesLocal(local)) return true;
    }
    return false;
  };
  // Whether t reads a wall-clock time that the zone repeats, for the second time.
  auto secondReading = [&](sys_seconds t, date::local_seconds local) {
    const auto info = zone->get_info(local);
    // first.offset belongs to the earlier reading, so a t that differs from the instant it gives
    // is the later one.
    return info.result == date::local_info::ambiguous &&
           t != sys_seconds{(local - info.first.offset).time_since_epoch()};
  };

  // Walk elapsed minutes; skip whole days and hours that cannot match.
  sys_seconds t = floor<minutes>(floor<seconds>(after)) + minutes{1};
  // Bounds the walk to 1830 days; a date such as 30 February would otherwise keep it going
  // forever.
  const sys_seconds limit = t + date::days{5 * 366};
  while (t < limit) {
    // Comes before the day and hour tests because the minute after a gap need not match itself:
    // 03:00 is not in hour 2.
    if (clockChanges && matchesSkipped(t)) return t;
    const auto local = toLocal(t);
    const auto day = date::floor<date::days>(local);
    const auto tod = local - day;
    const auto h = duration_cast<hours>(tod);
    const auto m = duration_cast<minutes>(tod - h);
    if (!matchesDay(day)) {
      const auto nextDay = day + date::days{1};
      sys_seconds next{nextDay.time_since_epoch()};
      if (zone != nullptr) next = sys_seconds{nextDay.time_since_epoch() - zone->get_info(nextDay).first.offset};
      // Goes to the next local midnight, or on by a single minute if that is not ahead of t, so
      // the walk always advances.
      t = next > t ? hopTo(t, next) : t + minutes{1};
      continue;
    }
    if (!s.hours.test(static_cast<size_t>(h.count()))) {
      // Moves to the next full hour: at 10:20 it adds 40 minutes.
      t = hopTo(t, t + minutes{60 - m.count()});
      continue;
    }
    if (!s.minutes.test(static_cast<size_t>(m.count())) || (clockChanges && secondReading(t, local))) {
      t += minutes{1};
      continue;
    }
    return t;
  }
  return base::Fail("the expression matches no time within five years");
}

}  // namespace helpers
