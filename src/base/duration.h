#pragma once
// Durations as the logs and audit messages write them: hours, minutes and seconds with their unit
// letters and leading zero units left out (2m5s, 1h0m3s, 1.52s), and below a second in ms, µs or ns.
#include <chrono>
#include <string>

namespace base {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
