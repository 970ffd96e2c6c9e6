/*
 * Picks the process's time zone once and converts between instants and wall-clock fields in it.
 * LocalZone publishes the chosen zone through an atomic pointer, so after the first call readers
 * take no lock; the mutex covers the choice itself and the ignored TZ text. The other conversions
 * all go through LocalZone, and FormatServerLocalTime builds on LocalTm.
 */
#include "base/local_time.h"

#include <date/date.h>
#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

namespace base {
namespace {

struct zoneChoice {
  const date::time_zone* zone = nullptr;
  std::string ignoredTZ;
};

const date::time_zone* zoneNamed(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    // locate_zone throws for a name it does not know; null lets chooseZone fall through to the
    // system's zone.
    return nullptr;
  }
}

zoneChoice chooseZone() {
  zoneChoice c;
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (const auto* z = zoneNamed(name)) {
      c.zone = z;
      return c;
    }
    // Kept as it was set, with a leading colon still on it.
    c.ignoredTZ = tz;
  }
  try {
    c.zone = date::current_zone();
  } catch (const std::exception&) {
    // No readable /etc/localtime: the C library reads the time as UTC then, and so does the server.
    c.zone = date::locate_zone("UTC");
  }
  return c;
}

std::mutex gLocalZoneMu;
std::atomic<const date::time_zone*> gLocalZone{nullptr};
std::string gLocalZoneIgnoredTZ;  // guarded by gLocalZoneMu

// Abbreviations kept for tm_zone, which outlives the call that filled it. A zone has a handful, and
// a thread mostly asks for the one it asked for last.
const char* internedAbbrev(const std::string& abbrev) {
  // The pointer stays good across calls because set nodes do not move and nothing is erased from
  // kept. A hit returns without taking the lock.
  thread_local const std::string* last = nullptr;
  if (last != nullptr && *last == abbrev) return last->c_str();
  static std::mutex mu;
  // Allocated and never freed, so a tm_zone still held while statics are destroyed at exit stays
  // readable.
  static auto* kept = new std::set<std::string>();
  std::lock_guard lock(mu);
  last = &*kept->insert(abbrev).first;
  return last->c_str();
}

}  // namespace

const date::time_zone* LocalZone() {
  if (const auto* z = gLocalZone.load(std::memory_order_acquire)) return z;
  std::lock_guard lock(gLocalZoneMu);
  // Another thread may have chosen the zone while this one waited for the lock.
  if (const auto* z = gLocalZone.load(std::memory_order_relaxed)) return z;
  zoneChoice c = chooseZone();  // a throw keeps nothing, so the next call tries again
  gLocalZoneIgnoredTZ = std::move(c.ignoredTZ);
  gLocalZone.store(c.zone, std::memory_order_release);
  return c.zone;
}

// LocalZone runs first, so that the choice has been made, and before the lock is taken, since it
// may lock the same non-recursive mutex itself.
std::string IgnoredTZ() {
  (void)LocalZone();
  std::lock_guard lock(gLocalZoneMu);
  return gLocalZoneIgnoredTZ;
}

void ResetLocalZoneForTest() {
  std::lock_guard lock(gLocalZoneMu);
  gLocalZoneIgnoredTZ.clear();
  gLocalZone.store(nullptr, std::memory_order_release);
}

std::chrono::seconds LocalOffset(int64_t unix) {
  return LocalZone()->get_info(std::chrono::sys_seconds{std::chrono::seconds{unix}}).offset;
}

std::tm LocalTm(int64_t unix) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix}};
  const date::sys_info info = LocalZone()->get_info(t);
  // The offset is added to the instant itself, so plain UTC calendar arithmetic on wall yields the
  // local fields.
  const sys_seconds wall = t + info.offset;
  // floor rounds towards the past, which keeps hms non-negative before 1970: a wall time of -1 s
  // is 31 December 1969, 23:59:59.
  const date::sys_days day = date::floor<date::days>(wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> hms{wall - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(date::weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - date::sys_days{ymd.year() / date::January / 1}).count());
  tm.tm_isdst = info.save != minutes{0} ? 1 : 0;
  tm.tm_gmtoff = static_cast<long>(info.offset.count());
  tm.tm_zone = internedAbbrev(info.abbrev);
  return tm;
}

int64_t LocalTmToUnix(const std::tm& tm) {
  using namespace std::chrono;
  // Year and month become one month count, so a month outside 0..11 carries into the year: tm_year
  // 124 with tm_mon -1 is 1487, which splits into 123 and month 12, December 2023.
  const int64_t months = static_cast<int64_t>(tm.tm_year) * 12 + tm.tm_mon;
  // Division truncates towards zero, so a negative count is rounded down by hand: -1 gives year -1
  // and month 12, December 1899.
  const int64_t yearsSince1900 = months >= 0 ? months / 12 : -((-months + 11) / 12);
  const auto month = static_cast<unsigned>(months - yearsSince1900 * 12) + 1;
  const date::local_days first{date::year(static_cast<int>(1900 + yearsSince1900)) / date::month(month) / 1};
  // Counting from the first of the month lets days, hours, minutes and seconds overflow or be
  // negative without a check.
  const date::local_seconds wall = first + date::days{tm.tm_mday - 1} + hours{tm.tm_hour} + minutes{tm.tm_min} +
                                   seconds{tm.tm_sec};
  const date::local_info info = LocalZone()->get_info(wall);
  // For a skipped time first is the period before the change, for a repeated one the earlier of
  // the two, so first serves all three cases.
  return (wall.time_since_epoch() - info.first.offset).count();
}

std::string FormatServerLocalTime(int64_t unix, const char* strftimeFormat) {
  const std::tm tm = LocalTm(unix);
  char buf[128];
  const size_t n = strftime(buf, sizeof buf, strftimeFormat, &tm);
  // strftime returns 0 when the text does not fit in buf, and the result is then empty.
  return std::string(buf, n);
}

}  // namespace base
