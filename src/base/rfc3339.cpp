/*
 * Turns times into RFC 3339 text and back. The string-returning formatters and the overload for an
 * instant reduce their input to calendar fields, nanoseconds and an offset, and the AppendRFC3339
 * overload for CivilTime does the writing. Parsing is one pass from left to right that checks the
 * shape as it goes and the calendar ranges at the end. No state is kept between calls.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

namespace base {

namespace {

// Fills n places from the right, padding with zeros: v = 7 with n = 2 gives "07". Digits that do
// not fit are dropped silently, so the caller checks the range first.
void putDigits(char* at, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendRFC3339(std::string& out, const CivilTime& t, int64_t nanos, std::chrono::seconds offset) {
  // Written digit by digit in the common case (a four-digit year, two-digit fields, a fraction
  // within the second, an offset under a hundred hours); anything else goes through fmt.
  const auto minutes = offset.count() / 60;
  const auto absMinutes = minutes < 0 ? -minutes : minutes;
  // The month to second fields are unsigned, so an upper bound is enough for them. The bounds also
  // keep the text inside buf: 19 characters, at most 10 for the fraction and 6 for the offset make
  // 35 of its 40.
  if (t.year >= 0 && t.year <= 9999 && t.month < 100 && t.day < 100 && t.hour < 100 && t.minute < 100 &&
      t.second < 100 && nanos >= 0 && nanos <= 999999999 && absMinutes / 60 < 100) {
    char buf[40];
    putDigits(buf, static_cast<unsigned>(t.year), 4);
    buf[4] = '-';
    putDigits(buf + 5, t.month, 2);
    buf[7] = '-';
    putDigits(buf + 8, t.day, 2);
    buf[10] = 'T';
    putDigits(buf + 11, t.hour, 2);
    buf[13] = ':';
    putDigits(buf + 14, t.minute, 2);
    buf[16] = ':';
    putDigits(buf + 17, t.second, 2);
    size_t n = 19;
    // Half a second is first written as ".500000000" (n = 29) and then trimmed to ".5" (n = 21).
    // As nanos is not zero, the trimming meets a non-zero digit before it can reach the point.
    if (nanos != 0) {
      buf[n] = '.';
      putDigits(buf + n + 1, static_cast<unsigned>(nanos), 9);
      n += 10;
      while (buf[n - 1] == '0') --n;
    }
    if (minutes == 0) {
      buf[n++] = 'Z';
    } else {
      buf[n] = minutes < 0 ? '-' : '+';
      putDigits(buf + n + 1, static_cast<unsigned>(absMinutes / 60), 2);
      buf[n + 3] = ':';
      putDigits(buf + n + 4, static_cast<unsigned>(absMinutes % 60), 2);
      n += 6;
    }
    out.append(buf, n);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                 t.minute, t.second);
  if (nanos != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // Offsets of odd seconds (old local mean times) show their whole minutes.
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", minutes < 0 ? '-' : '+', absMinutes / 60,
                 absMinutes % 60);
}

void AppendRFC3339(std::string& out, std::chrono::sys_seconds t, int64_t nanos, std::chrono::seconds offset) {
  using namespace std::chrono;
  const sys_seconds local = t + offset;
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
  // day -1 plus 86399 seconds, so 1969-12-31T23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  const CivilTime civil{.year = static_cast<int>(ymd.year()),
                        .month = static_cast<unsigned>(ymd.month()),
                        .day = static_cast<unsigned>(ymd.day()),
                        .hour = static_cast<unsigned>(hms.hours().count()),
                        .minute = static_cast<unsigned>(hms.minutes().count()),
                        .second = static_cast<unsigned>(hms.seconds().count())};
  AppendRFC3339(out, civil, nanos, offset);
}

std::string FormatRFC3339(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  std::string out;
  out.reserve(25);
  AppendRFC3339(out, t, 0, offset);
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // Rounding down keeps the remainder within 0-999999999: half a second before the epoch splits
  // into second -1 and 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::string out;
  out.reserve(35);
  AppendRFC3339(out, secs, (ns - secs).count(), offset);
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339Nano(std::string_view t) {
  using namespace std::chrono;
  size_t pos = 0;
  const auto digits = [&](size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char ch = t[pos + i];
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    pos += n;
    return true;
  };
  const auto expect = [&](char a, char b = 0) {
    if (pos >= t.size() || (t[pos] != a && (b == 0 || t[pos] != b))) return false;
    ++pos;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d) || !expect('T', 't') ||
      !digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, s)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the ninth are consumed but not counted. Shorter fractions are scaled up below:
      // ".5" reads 5, then eight multiplications by ten give 500000000.
      if (n < 9) nanos = nanos * 10 + (t[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (expect('Z', 'z')) {
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const int sign = t[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is accepted and carries over: 23:59:60 becomes midnight of the next day.
  if (pos != t.size() || !ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // The offset is taken away to reach UTC: 15:00:00+01:00 has offsetMinutes = 60 and gives
  // 14:00:00Z.
  const sys_seconds secs = sys_days(ymd) + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
  return time_point_cast<system_clock::duration>(secs + nanoseconds{nanos});
}

}  // namespace base
