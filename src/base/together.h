#pragma once
// Independent pieces of one request's work run side by side: each further piece on a coroutine of
// its own on the caller's loop, so that their statements wait on the database at the same time,
// each on a connection of its own, under the caller's cancellation. Off a coroutine (tests, start-up, the scheduler) they run one
// after the other, in order. A piece never waits for another, and the caller holds no pinned
// connection while they run: a pool whose connections all wait on pieces that need one more would
// stall.
#include <array>
#include <cstddef>
#include <exception>
#include <vector>

#include "base/cancel_scope.h"
#include "base/fiber.h"

namespace base::fiber {

// Runs first here and each of rest on a new coroutine, and returns once all have ended; an
// exception of any is thrown again then (the first piece's before the others').
template <class First, class... Rest>
void RunTogether(First&& first, Rest&&... rest) {
  if (!OnFiber()) {
    first();
    (rest(), ...);
    return;
  }
  constexpr size_t n = sizeof...(Rest);
  std::array<Event, n> done;
  std::array<std::exception_ptr, n> errors;
  size_t next = 0;
  const CancelFlag cancel = CurrentCancelFlag();
  auto start = [&](auto& piece) {
    const size_t k = next++;
    SpawnHere(
        [&piece, &done, &errors, &cancel, k] {
          CancelScope scope(cancel);
          try {
            piece();
          } catch (...) {
            errors[k] = std::current_exception();
          }
          done[k].Notify();
        },
        "together");
  };
  (start(rest), ...);
  std::exception_ptr own;
  try {
    first();
  } catch (...) {
    own = std::current_exception();
  }
  for (auto& d : done) d.WaitUntil(kNoDeadline);
  if (own) std::rethrow_exception(own);
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// piece(0) .. piece(n - 1), each but the first on a new coroutine, as RunTogether runs its pieces.
template <class F>
void RunTogetherEach(size_t n, F&& piece) {
  if (n == 0) return;
  if (!OnFiber()) {
    for (size_t i = 0; i < n; ++i) piece(i);
    return;
  }
  std::vector<Event> done(n - 1);
  std::vector<std::exception_ptr> errors(n - 1);
  const CancelFlag cancel = CurrentCancelFlag();
  for (size_t i = 1; i < n; ++i) {
    SpawnHere(
        [&piece, &done, &errors, &cancel, i] {
          CancelScope scope(cancel);
          try {
            piece(i);
          } catch (...) {
            errors[i - 1] = std::current_exception();
          }
          done[i - 1].Notify();
        },
        "together");
  }
  std::exception_ptr own;
  try {
    piece(size_t{0});
  } catch (...) {
    own = std::current_exception();
  }
  for (auto& d : done) d.WaitUntil(kNoDeadline);
  if (own) std::rethrow_exception(own);
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace base::fiber
