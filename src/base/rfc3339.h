#pragma once
// Date-times in the form of RFC 3339, as clients and log readers receive them:
// 2025-03-01T14:00:00Z, 2025-03-01T15:00:00+01:00, 2025-03-01T14:00:00.5Z.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Calendar fields as they stand, whether or not they name a real date (a database's zero date).
struct CivilTime {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The fields, then the offset in whole minutes ("Z" when that is zero). With nanos (0-999999999)
// not zero, a fraction follows the seconds, trailing zeros dropped.
void AppendRFC3339(std::string& out, const CivilTime& t, int64_t nanos = 0,
                   std::chrono::seconds offset = std::chrono::seconds{0});

// The calendar time at t plus offset, written as above.
void AppendRFC3339(std::string& out, std::chrono::sys_seconds t, int64_t nanos = 0,
                   std::chrono::seconds offset = std::chrono::seconds{0});

// Whole seconds.
std::string FormatRFC3339(std::chrono::sys_seconds t, std::chrono::seconds offset = std::chrono::seconds{0});
inline std::string FormatRFC3339Unix(int64_t unix) {
  return FormatRFC3339(std::chrono::sys_seconds{std::chrono::seconds{unix}});
}
// With the fraction of the second, up to nanoseconds.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t,
                              std::chrono::seconds offset = std::chrono::seconds{0});

// The inverse of the writers above: date, 'T', time, an optional fraction of up to nine digits,
// then 'Z' or an offset of hours and minutes.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339Nano(std::string_view text);

}  // namespace base
