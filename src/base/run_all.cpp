/*
 * Runs a list of tasks on a few workers that draw from one shared counter, on coroutines or
 * threads depending on the caller. Extra workers come out of a process-wide budget, taken before
 * the start and given back after all workers have ended.
 */
#include "base/run_all.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "base/cancel_scope.h"
#include "base/fiber.h"

namespace base::fiber {

namespace {

std::atomic<size_t> gSpare{kRunAllSpareWorkers};

// Up to `want` of the spare helpers, without waiting: none left means the caller runs alone.
size_t takeSpare(size_t want) {
  size_t have = gSpare.load(std::memory_order_relaxed);
  while (have > 0) {
    const size_t take = std::min(want, have);
    if (gSpare.compare_exchange_weak(have, have - take, std::memory_order_acq_rel)) return take;
  }
  return 0;
}

}  // namespace

void RunAll(std::vector<std::move_only_function<void()>> tasks, size_t width, const std::string& label) {
  const size_t n = tasks.size();
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  const CancelFlag cancel = CurrentCancelFlag();
  // Each worker takes the next task not yet taken, so at most `width` run at any time.
  auto work = [&] {
    CancelScope scope(cancel);
    // The atomic increment hands each index to one worker, so the slots of tasks and errors need
    // no lock.
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  // With width 4 and 8 tasks this asks for 3 helpers; if 2 are left, 3 workers share the 8 tasks.
  const size_t helpers = std::min(width, n) > 1 ? takeSpare(std::min(width, n) - 1) : 0;
  const size_t workers = 1 + helpers;
  if (workers <= 1) {
    work();
  } else if (OnFiber()) {
    auto done = std::make_unique<Event[]>(workers);
    for (size_t w = 0; w < workers; ++w) {
      SpawnHere([&work, ev = &done[w]] {
        work();
        ev->Notify();
      }, label);
    }
    // The coroutines refer to locals of this frame, so it must outlive them all.
    for (size_t w = 0; w < workers; ++w) done[w].WaitUntil(kNoDeadline);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t w = 0; w < helpers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
  gSpare.fetch_add(helpers, std::memory_order_acq_rel);
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace base::fiber
