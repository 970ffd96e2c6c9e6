#include "core/nocache.h"

#include <array>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/local_time.h"

namespace core {
namespace {

constexpr std::array<std::string_view, 6> kConditionalRequestHeaders = {
    "ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since"};

// The Unix epoch as an HTTP-style date in the server's local zone, with the zone's abbreviation
// ("Thu, 01 Jan 1970 00:00:00 UTC"). Names are spelled out so the C locale does not matter.
std::string epochInLocalZone() {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = base::LocalTm(0);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_zone != nullptr ? tm.tm_zone : "UTC");
}

}  // namespace

http::HandlerFunc NoCache() {
  return [expires = epochInLocalZone()](http::Context& c) {
    for (std::string_view name : kConditionalRequestHeaders) c.Req().headers.Del(name);
    c.Header("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
    c.Header("Pragma", "no-cache");
    c.Header("X-Accel-Expires", "0");
    c.Header("Expires", expires);
  };
}

}  // namespace core
