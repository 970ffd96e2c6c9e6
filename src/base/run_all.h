#pragma once
// Independent reads of one answer run side by side: each task waits for its own store calls (on a
// connection of its own) while the others wait for theirs, so the answer costs its slowest read
// rather than the sum of them all.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace base::fiber {

// The helpers all RunAll calls of the process may have beside their callers at any one time: a burst
// of requests that each fan out runs its remaining tasks in the caller's own turn instead of taking
// every pooled connection (each running task holds one).
inline constexpr size_t kRunAllSpareWorkers = 10;

// Runs every task, at most `width` at once (fewer while the process's spare helpers are taken), and
// returns once all have finished. On a coroutine the
// tasks run on coroutines of their own on the caller's loop; off one (a pool for blocking work,
// start-up, tests) on threads of their own beside the caller's, which takes its share. With width
// 1 or a single task they run here, one after the other, in list order. A task that throws does
// not stop the others; the first exception in list order is rethrown once all have finished.
void RunAll(std::vector<std::move_only_function<void()>> tasks, size_t width, const std::string& label = "run-all");

}  // namespace base::fiber
