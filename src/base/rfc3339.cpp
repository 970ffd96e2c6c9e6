#include "base/rfc3339.h"

#include <fmt/format.h>

namespace base {

void AppendRFC3339(std::string& out, const CivilTime& t, int64_t nanos, std::chrono::seconds offset) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                 t.minute, t.second);
  if (nanos != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // Offsets of odd seconds (old local mean times) show their whole minutes.
  const auto minutes = offset.count() / 60;
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  const auto abs = minutes < 0 ? -minutes : minutes;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
}

void AppendRFC3339(std::string& out, std::chrono::sys_seconds t, int64_t nanos, std::chrono::seconds offset) {
  using namespace std::chrono;
  const sys_seconds local = t + offset;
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
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::string out;
  out.reserve(35);
  AppendRFC3339(out, secs, (ns - secs).count(), offset);
  return out;
}

}  // namespace base
