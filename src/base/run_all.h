#pragma once
// Independent reads of one answer run side by side: each task waits for its own store calls (on a
// connection of its own) while the others wait for theirs, so the answer costs its slowest read
// rather than the sum of them all.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/fiber.h"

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
// The tasks serve the caller's request: each runs under the caller's cancellation. The caller holds
// no pinned connection while they run: a pool whose connections all wait on tasks that need one
// more would stall.
void RunAll(std::vector<std::move_only_function<void()>> tasks, size_t width, const std::string& label = "run-all");

// A handful of independent reads of one request, all at once on a coroutine (RunAll as wide as there
// are pieces, on coroutines of the caller's loop, so that pieces may fill one map between them);
// off a coroutine one after the other, in order.
template <class... Pieces>
void RunTogether(Pieces&&... pieces) {
  if (!OnFiber()) {
    (pieces(), ...);
    return;
  }
  std::vector<std::move_only_function<void()>> tasks;
  tasks.reserve(sizeof...(Pieces));
  (tasks.emplace_back(std::forward<Pieces>(pieces)), ...);
  RunAll(std::move(tasks), sizeof...(Pieces), "together");
}

// piece(0) .. piece(n - 1), as RunTogether runs its pieces.
template <class Piece>
void RunTogetherEach(size_t n, Piece&& piece) {
  if (!OnFiber()) {
    for (size_t i = 0; i < n; ++i) piece(i);
    return;
  }
  std::vector<std::move_only_function<void()>> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) tasks.emplace_back([&piece, i] { piece(i); });
  RunAll(std::move(tasks), n, "together");
}

}  // namespace base::fiber
