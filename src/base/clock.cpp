/*
 * Adds one process-wide atomic offset to the system clock, so a change through SetOffsetForTest
 * shows in each later reading on any thread.
 */
#include "base/clock.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace base {
namespace {

std::chrono::nanoseconds initialOffset() {
  const char* v = std::getenv("FB_TEST_CLOCK_OFFSET_SECONDS");
  if (v == nullptr || *v == '\0') return std::chrono::nanoseconds{0};
  try {
    return std::chrono::seconds{std::stoll(v)};
  } catch (...) {
    // Text that is not a number, or one too large for stoll, gives no shift instead of stopping
    // the process.
    return std::chrono::nanoseconds{0};
  }
}

std::atomic<int64_t>& offsetNanos() {
  // The environment is read once, at the first use; changing the variable later has no effect.
  static std::atomic<int64_t> v{initialOffset().count()};
  return v;
}

}  // namespace

TimePoint Now() {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::nanoseconds{offsetNanos().load(std::memory_order_relaxed)});
}

int64_t NowUnix() {
  // The cast drops the fraction: 1999 ms after the epoch is second 1.
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

int64_t NowUnixMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

void SetOffsetForTest(std::chrono::nanoseconds offset) {
  offsetNanos().store(offset.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds OffsetForTest() {
  return std::chrono::nanoseconds{offsetNanos().load(std::memory_order_relaxed)};
}

}  // namespace base
