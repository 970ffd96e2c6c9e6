#include "base/run_all.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "base/fiber.h"

namespace base::fiber {

void RunAll(std::vector<std::move_only_function<void()>> tasks, size_t width, const std::string& label) {
  const size_t n = tasks.size();
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  // Each worker takes the next task not yet taken, so at most `width` run at any time.
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  const size_t workers = std::min(width, n);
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
    for (size_t w = 0; w < workers; ++w) done[w].WaitUntil(kNoDeadline);
  } else {
    std::vector<std::thread> helpers;
    helpers.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
    work();
    for (auto& t : helpers) t.join();
  }
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace base::fiber
