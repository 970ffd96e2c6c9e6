#pragma once
// Waiting for what another thread or process does in its own time (a mail delivered, a task ended,
// a row written): `done` is polled until it holds. The guard only keeps a test whose event never
// comes from hanging; it is far beyond anything a loaded machine takes, so that no test depends
// on how fast the machine is.
#include <chrono>
#include <string_view>
#include <thread>

#include "base/background.h"

namespace testsupport {

inline constexpr std::chrono::seconds kEventGuard{60};

template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds every = std::chrono::milliseconds(20),
                std::chrono::milliseconds guard = kEventGuard) {
  for (const auto until = std::chrono::steady_clock::now() + guard;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

// Waits for the fire-and-forget tasks of this name that this process set off to end, so that a
// step which then changes the rows they read or write does not race them. True when none runs.
inline bool backgroundTasksEnded(std::string_view name) {
  return eventually([&] { return base::RunningTasks(name) == 0; });
}

}  // namespace testsupport
