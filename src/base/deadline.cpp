#include "base/deadline.h"

#include "base/fiber.h"

namespace base {

Status Deadline::Sleep(Clock::duration d) const {
  // Short slices, so that a cancellation from another task is noticed soon.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  const auto until = Clock::now() + d;
  while (true) {
    if (auto e = Err()) return std::unexpected(*e);
    const auto now = Clock::now();
    if (now >= until) return {};
    auto step = std::min<Clock::duration>(until - now, kSlice);
    if (HasLimit()) step = std::min(step, std::max<Clock::duration>(at_ - now, Clock::duration::zero()));
    fiber::SleepFor(step);
  }
}

}  // namespace base
