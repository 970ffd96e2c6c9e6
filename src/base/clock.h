#pragma once
// The one clock of the process. Everything that reads "now" reads it here, so that tests can set it
// (FB_TEST_CLOCK_OFFSET_SECONDS shifts it for the whole process; SetOffsetForTest shifts it in-process).
#include <chrono>
#include <cstdint>

namespace base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

TimePoint Now();
int64_t NowUnix();        // seconds
int64_t NowUnixMilli();   // milliseconds

void SetOffsetForTest(std::chrono::nanoseconds offset);
std::chrono::nanoseconds OffsetForTest();

}  // namespace base
