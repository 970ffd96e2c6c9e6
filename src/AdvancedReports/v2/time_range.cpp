/*
 * Turns a report period given as JSON into a start and an end instant. Decoding checks shapes
 * only: decodeTimeRange fills a TimeRange, and ResolveTimeRange later judges its mode, dates,
 * units and snaps. Fixed dates go through parseCalendarDate, offsets through applyOffset. Calendar
 * arithmetic happens on local wall-clock time, which fromLocal turns back into an instant, and a
 * null zone stands for UTC throughout.
 */
#include "AdvancedReports/v2/time_range.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/quote.h"

namespace AdvancedReportsV2 {

namespace {

using namespace std::chrono;
using LocalNs = date::local_time<nanoseconds>;

LocalNs toLocal(Instant t, const date::time_zone* zone) {
  if (zone == nullptr) return LocalNs{t.time_since_epoch()};
  return zone->to_local(t);
}

// A wall-clock time the zone skips takes the offset in force before the change (so it lands
// after the gap); one the zone repeats takes its earlier reading.
Instant fromLocal(LocalNs local, const date::time_zone* zone) {
  if (zone == nullptr) return Instant{local.time_since_epoch()};
  // The lookup takes whole seconds, but the offset is subtracted from the unrounded time, so
  // fractions survive. For a skipped or repeated time, info.first is the period before the change.
  // With an offset of +1h before a jump from 02:00 to 03:00, 02:30 becomes 01:30 UTC, which reads
  // as 03:30 locally.
  auto info = zone->get_info(date::floor<seconds>(local));
  return Instant{local.time_since_epoch() - duration_cast<nanoseconds>(info.first.offset)};
}

struct Civil {
  date::year_month_day ymd;
  nanoseconds timeOfDay;
};

Civil civilOf(LocalNs local) {
  // Floor rounds towards the past, so timeOfDay stays within 0 to 24 hours for dates before 1970
  // too.
  auto day = date::floor<date::days>(local);
  return Civil{date::year_month_day{day}, local - day};
}

// Calendar construction with overflow: day 31 of a 30-day month is the 1st of the next.
LocalNs civilToLocal(int year, int month, int day, nanoseconds tod) {
  // The month may lie outside 1 to 12, and whole years are carried. Month 14 of 2024 gives year
  // 2025 and m = 1, February. Month 0 gives m = -1, which the correction below turns into December
  // 2023.
  int y = year + (month - 1) / 12;
  int m = (month - 1) % 12;
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  auto first = date::local_days{date::year{y} / date::month{static_cast<unsigned>(m + 1)} / date::day{1}};
  return LocalNs{(first + date::days{day - 1}).time_since_epoch()} + tod;
}

// Period ends are inclusive and land on the whole second 23:59:59.
constexpr nanoseconds kLastSecond = hours{23} + minutes{59} + seconds{59};

base::Result<date::local_days> parseCalendarDate(std::string_view s) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  // The length test must come first: the index tests and the digits lambda read fixed positions
  // without checking bounds.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2)) {
    return base::Fail(fmt::format("{} is not a date of the form YYYY-MM-DD", base::Quoted(s)));
  }
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  if (m < 1 || m > 12) return base::Fail("month out of range");
  date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  // Unlike civilToLocal, a typed date does not roll over: 2023-02-29 is refused, not read as 1
  // March.
  if (!ymd.ok()) return base::Fail("day out of range");
  return date::local_days{ymd};
}

base::Result<ResolvedRange> resolveFixed(const TimeRange& r, const date::time_zone* zone) {
  auto start = parseCalendarDate(r.start);
  if (!start) return base::Fail(fmt::format("invalid start date {}: {}", base::Quoted(r.start), start.error().message));
  auto end = parseCalendarDate(r.end);
  if (!end) return base::Fail(fmt::format("invalid end date {}: {}", base::Quoted(r.end), end.error().message));
  ResolvedRange out;
  out.start = fromLocal(LocalNs{start->time_since_epoch()}, zone);
  // The end date counts in full, so the same date twice is a valid one-day range from 00:00:00 to
  // 23:59:59.
  out.end = fromLocal(LocalNs{end->time_since_epoch()} + kLastSecond, zone);
  if (!(out.start < out.end)) return base::Fail("start must be before end");
  return out;
}

// Both ends are computed from the same `now`, not the end from the start. On 15 March 2024, one
// month back with snap "start" and one month back with snap "end" give 1 February 00:00:00 to 29
// February 23:59:59.
base::Result<ResolvedRange> resolveOffset(const TimeRange& r, const helpers::ZonedTime& now) {
  if (!r.startOffset) return base::Fail("start_offset is required for offset mode");
  if (!r.endOffset) return base::Fail("end_offset is required for offset mode");
  auto start = applyOffset(now, *r.startOffset);
  if (!start) return base::Fail(start.error().Wrap("start_offset: "));
  auto end = applyOffset(now, *r.endOffset);
  if (!end) return base::Fail(end.error().Wrap("end_offset: "));
  if (!(*start < *end)) return base::Fail("resolved start must be before resolved end");
  return ResolvedRange{*start, *end};
}

// A missing key and a null both read as an empty text, so callers cannot tell them from "".
// `where` is the prefix that places the key in the error text.
base::Result<std::string> optionalText(const nlohmann::ordered_json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(fmt::format("{}{} must be a string", where, key));
  return it->get<std::string>();
}

base::Result<std::optional<TimeRangeOffset>> decodeOffset(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<TimeRangeOffset>{};
  if (!it->is_object()) return base::Fail(fmt::format("{} must be an object", key));
  TimeRangeOffset o;
  const std::string where = std::string(key) + ".";
  if (auto v = it->find("value"); v != it->end() && !v->is_null()) {
    if (!v->is_number_integer()) return base::Fail(fmt::format("{}value must be an integer", where));
    // A number above INT64_MAX is held as unsigned and would turn negative in the conversion
    // below, so it is refused first.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return base::Fail(fmt::format("{}value is out of range", where));
    }
    o.value = v->get<int64_t>();
  }
  auto unit = optionalText(*it, "unit", where);
  if (!unit) return base::Fail(unit.error());
  auto snap = optionalText(*it, "snap", where);
  if (!snap) return base::Fail(snap.error());
  // Unit and snap are taken as written; applyOffset refuses unknown ones when the range is
  // resolved.
  o.unit = std::move(*unit);
  o.snap = std::move(*snap);
  return std::optional<TimeRangeOffset>(std::move(o));
}

}  // namespace

const date::time_zone* zoneOrUTC(std::string_view name) {
  if (name.empty() || name == "UTC") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

nlohmann::ordered_json timeRangeJSON(const TimeRange& r) {
  auto offsetJSON = [](const TimeRangeOffset& o) {
    nlohmann::ordered_json j{{"value", o.value}, {"unit", o.unit}};
    if (!o.snap.empty()) j["snap"] = o.snap;
    return j;
  };
  nlohmann::ordered_json j{{"mode", r.mode}};
  if (!r.start.empty()) j["start"] = r.start;
  if (!r.end.empty()) j["end"] = r.end;
  if (r.startOffset) j["start_offset"] = offsetJSON(*r.startOffset);
  if (r.endOffset) j["end_offset"] = offsetJSON(*r.endOffset);
  return j;
}

base::Result<TimeRange> decodeTimeRange(const nlohmann::ordered_json& j) {
  TimeRange r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Fail(fmt::format("time range must be an object, not {}", j.type_name()));
  auto mode = optionalText(j, "mode", "");
  if (!mode) return base::Fail(mode.error());
  auto start = optionalText(j, "start", "");
  if (!start) return base::Fail(start.error());
  auto end = optionalText(j, "end", "");
  if (!end) return base::Fail(end.error());
  auto so = decodeOffset(j, "start_offset");
  if (!so) return base::Fail(so.error());
  auto eo = decodeOffset(j, "end_offset");
  if (!eo) return base::Fail(eo.error());
  // The range is filled only once the fields have decoded, so a failure never yields a partly read
  // one.
  r.mode = std::move(*mode);
  r.start = std::move(*start);
  r.end = std::move(*end);
  r.startOffset = std::move(*so);
  r.endOffset = std::move(*eo);
  return r;
}

base::Result<TimeRange> decodeTimeRangeText(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before the value is used.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("time range is not valid JSON");
  return decodeTimeRange(j);
}

Instant lastDayOfMonth(const helpers::ZonedTime& t) {
  auto c = civilOf(toLocal(t.instant, t.zone));
  // In December this asks for month 13, which civilToLocal carries into January of the next year;
  // one day back is then 31 December.
  auto firstOfNext = civilToLocal(static_cast<int>(c.ymd.year()), static_cast<int>(static_cast<unsigned>(c.ymd.month())) + 1,
                                  1, nanoseconds{0});
  return fromLocal(firstOfNext - date::days{1} + kLastSecond, t.zone);
}

base::Result<Instant> applyOffset(const helpers::ZonedTime& t, const TimeRangeOffset& off) {
  const auto local = toLocal(t.instant, t.zone);
  const auto c = civilOf(local);
  const int y = static_cast<int>(c.ymd.year());
  const int m = static_cast<int>(static_cast<unsigned>(c.ymd.month()));
  const int d = static_cast<int>(static_cast<unsigned>(c.ymd.day()));
  Instant shifted;
  if (off.unit == "day") {
    // Days are added to the wall clock, so 09:00 stays 09:00 across a clock change, even if that
    // day has 23 or 25 hours.
    shifted = fromLocal(local + date::days{off.value}, t.zone);
  } else if (off.unit == "month") {
    // The day of the month is kept and may overflow: 31 January 2024 plus one month asks for 31
    // February and lands on 2 March.
    shifted = fromLocal(civilToLocal(y, m + static_cast<int>(off.value), d, c.timeOfDay), t.zone);
  } else if (off.unit == "year") {
    shifted = fromLocal(civilToLocal(y + static_cast<int>(off.value), m, d, c.timeOfDay), t.zone);
  } else if (off.unit == "hour") {
    // Hours are elapsed time, added to the instant itself, so the wall clock may move by more or
    // less across a clock change.
    shifted = t.instant + hours{off.value};
  } else {
    return base::Fail(fmt::format("unknown unit: {}", base::Quoted(off.unit)));
  }
  if (off.snap.empty()) return shifted;
  if (off.snap != "start" && off.snap != "end") {
    return base::Fail(fmt::format("unknown snap value: {}", base::Quoted(off.snap)));
  }
  const bool toEnd = off.snap == "end";
  // Snapping starts from the shifted time, read again in the zone, so it picks the period the
  // shift landed in. The unit also names the period to snap to.
  const auto s = civilOf(toLocal(shifted, t.zone));
  const int sy = static_cast<int>(s.ymd.year());
  const int sm = static_cast<int>(static_cast<unsigned>(s.ymd.month()));
  const int sd = static_cast<int>(static_cast<unsigned>(s.ymd.day()));
  LocalNs snapped;
  if (off.unit == "hour") {
    auto hour = floor<hours>(s.timeOfDay);
    // With the unit "hour", 14:37 snaps to 14:00:00 or 14:59:59.
    snapped = civilToLocal(sy, sm, sd, hour + (toEnd ? minutes{59} + seconds{59} : nanoseconds{0}));
  } else if (off.unit == "day") {
    snapped = civilToLocal(sy, sm, sd, toEnd ? kLastSecond : nanoseconds{0});
  } else if (off.unit == "month") {
    snapped = toEnd ? civilToLocal(sy, sm + 1, 1, nanoseconds{0}) - date::days{1} + kLastSecond
                    : civilToLocal(sy, sm, 1, nanoseconds{0});
  } else {
    // Only "year" can get here, since unknown units were refused above.
    snapped = toEnd ? civilToLocal(sy, 12, 31, kLastSecond) : civilToLocal(sy, 1, 1, nanoseconds{0});
  }
  return fromLocal(snapped, t.zone);
}

base::Result<ResolvedRange> ResolveTimeRange(const TimeRange& r, const helpers::ZonedTime& now) {
  // Fixed dates need only the zone of `now`; its instant plays no part.
  if (r.mode == "fixed") return resolveFixed(r, now.zone);
  if (r.mode == "offset") return resolveOffset(r, now);
  return base::Fail(fmt::format("unknown time range mode: {}", base::Quoted(r.mode)));
}

}  // namespace AdvancedReportsV2
