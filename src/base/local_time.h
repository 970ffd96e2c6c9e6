#pragma once
// Times shown in the process's own zone (TZ, else the system's), as some file names and titles are.
#include <cstdint>
#include <string>

namespace base {

// The instant through strftime in the process's zone.
std::string FormatServerLocalTime(int64_t unix, const char* strftimeFormat);

}  // namespace base
