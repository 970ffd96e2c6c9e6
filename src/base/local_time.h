#pragma once
// The process's own zone, the one the server's clock reads in where no food bank's zone applies
// (log times, the server's calendar month and day, some file names and titles). Everything that
// means that zone reads it here: date::current_zone() alone ignores TZ, and the C library's
// localtime reads TZ its own way.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace date {
class time_zone;
}

namespace base {

// TZ when it is set and names a zone (":Area/City" as well), else the system's (/etc/localtime),
// else UTC. Read on first use and kept; never null. Throws only when the tz database itself cannot
// be read.
const date::time_zone* LocalZone();
// TZ as set when it names no zone, so that LocalZone passed over it; empty otherwise.
std::string IgnoredTZ();
// For tests that change TZ: the next LocalZone reads it again.
void ResetLocalZoneForTest();

// LocalZone's offset from UTC at the instant.
std::chrono::seconds LocalOffset(int64_t unix);
// The instant's calendar fields in LocalZone, with tm_wday, tm_yday, tm_isdst, tm_gmtoff and
// tm_zone (the zone's abbreviation, valid for the life of the process) set.
std::tm LocalTm(int64_t unix);
// The instant whose wall clock in LocalZone is tm's, fields outside their ranges carried over as
// mktime does (31 February is 3 March); tm_isdst, tm_wday and tm_yday are not read. A wall-clock
// time that a change of offset skips takes the offset before it; a repeated one its first reading.
int64_t LocalTmToUnix(const std::tm& tm);

// The instant through strftime in LocalZone (%Z is the zone's abbreviation, %z its offset).
std::string FormatServerLocalTime(int64_t unix, const char* strftimeFormat);

}  // namespace base
