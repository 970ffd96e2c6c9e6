#include "base/steady_clock.h"

namespace base {
namespace {

class Real final : public SteadyClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

const SteadyClock& RealSteadyClock() {
  static const Real clock;
  return clock;
}

SteadyClock::time_point ManualSteadyClock::Now() const {
  return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(nanos_.load())));
}

void ManualSteadyClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                  time_point deadline) const {
  if (Now() >= deadline) return;
  // The waiter's own notifications still wake it at once; a moved clock is seen at the next poll.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualSteadyClock::Advance(std::chrono::nanoseconds d) { nanos_.fetch_add(d.count()); }

}  // namespace base
