#pragma once
// The pauses (base::fiber::SleepFor) the constructing thread asks for while a PauseLog lives: what a
// test checks instead of timing a wait, which a loaded machine stretches.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fiber.h"

namespace testsupport {

class PauseLog {
 public:
  using Pauses = std::vector<base::fiber::Clock::duration>;

  PauseLog() {
    std::lock_guard lock(mu());
    log().clear();
    owner() = std::this_thread::get_id();
    base::fiber::SetPauseObserverForTest([](base::fiber::Clock::duration d) {
      std::lock_guard lock(mu());
      if (std::this_thread::get_id() == owner()) log().push_back(d);
    });
  }
  ~PauseLog() { base::fiber::SetPauseObserverForTest(nullptr); }
  PauseLog(const PauseLog&) = delete;
  PauseLog& operator=(const PauseLog&) = delete;

  Pauses taken() const {
    std::lock_guard lock(mu());
    return log();
  }
  base::fiber::Clock::duration total() const {
    base::fiber::Clock::duration sum{};
    for (auto d : taken()) sum += d;
    return sum;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static Pauses& log() {
    static Pauses v;
    return v;
  }
  static std::thread::id& owner() {
    static std::thread::id id;
    return id;
  }
};

}  // namespace testsupport
