#pragma once
// Monotonic time for periodic work (scheduler timers, stream heartbeats). The process runs on the
// steady clock; tests drive a ManualSteadyClock so that no test waits for a period to pass.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point Now() const = 0;
  // Waits on cv (lock held) until it is notified or Now() reaches deadline. May return early, so
  // the caller checks its condition again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         time_point deadline) const = 0;
};

// The steady clock of the machine.
const SteadyClock& RealSteadyClock();

// A clock that moves only when told to.
class ManualSteadyClock final : public SteadyClock {
 public:
  time_point Now() const override;
  // Waiters notice the new time within a millisecond.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override;
  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> nanos_{0};
};

}  // namespace base
