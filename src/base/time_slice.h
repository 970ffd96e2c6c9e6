#pragma once
// Long passes over big lists on a coroutine (reading a large result, writing a large answer): they
// let the event loop serve the others every few milliseconds rather than hold it to the end.
#include <chrono>
#include <cstdint>

#include "base/fiber.h"

namespace base::fiber {

inline constexpr Clock::duration kDefaultSlice = std::chrono::milliseconds(5);

// Lets the loop run what is ready once the running coroutine has run `slice` since it was last
// resumed. Elsewhere, or within its slice, it returns at once.
void YieldIfRanFor(Clock::duration slice = kDefaultSlice);

// The same for a loop that calls it per row or per item: the clock is read every 64th step only.
class TimeSlice {
 public:
  explicit TimeSlice(Clock::duration slice = kDefaultSlice) : slice_(slice) {}
  void Step() {
    if ((++steps_ & 63U) == 0) YieldIfRanFor(slice_);
  }

 private:
  Clock::duration slice_;
  uint32_t steps_ = 0;
};

}  // namespace base::fiber
