#pragma once
// The waiters of a pool (store connections) and which of them a released connection goes to.
//
// A connection given back goes to a waiter on the releasing loop when there is one: that waiter is
// resumed by the same thread once the releasing coroutine suspends, with no other thread woken,
// and the connection stays in the readiness set of the loop it is already in. That is unless some
// waiter has waited longer than the bound; then the longest waiter gets it (and it gets one too
// when the releasing loop has no waiter). So fairness is bounded,
// not strict: a waiter past the bound is served before every waiter that came after it, and none
// starves, a waiter on a loop that never releases included.
#include <chrono>
#include <cstddef>
#include <vector>

#include "base/steady_clock.h"

namespace base {

// The bound: a tenth of the pool's wait limit (500 ms for the MariaDB pools' 5 s, 400 ms for
// Redis's 4 s), so that being passed over never costs a waiter its wait. A bound of a couple of
// milliseconds would not hold the rule's purpose under load: at 64 requests queueing for ten
// connections a waiter's turn takes several milliseconds by itself, so nearly every connection
// would go to the longest waiter, on another loop, and move to that loop's readiness set.
inline std::chrono::nanoseconds HandOffBound(std::chrono::milliseconds waitLimit) { return waitLimit / 10; }

class HandOffQueue {
 public:
  // A waiter, on its own stack; it stays queued until it is taken out (served) or erased.
  struct Entry {
   private:
    friend class HandOffQueue;
    int loop = -1;
    SteadyClock::time_point since{};
    Entry* prev = nullptr;  // in arrival order
    Entry* next = nullptr;
    Entry* loopPrev = nullptr;  // in arrival order among its loop's
    Entry* loopNext = nullptr;
    bool queued = false;
  };

  // bound: see HandOffBound. clock null: the machine's steady clock; tests give one of their own
  // to age the waiters.
  HandOffQueue(std::chrono::nanoseconds bound, const SteadyClock* clock)
      : bound_(bound), clock_(clock != nullptr ? clock : &RealSteadyClock()) {}
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }

  // Queues e as the newest waiter, waiting on loop (fiber::LoopIndex(), -1 for a thread), from now.
  void push(Entry& e, int loop);
  // Takes e out (a waiter that stops waiting); nothing when it is not queued.
  void erase(Entry& e);
  // The longest waiter, taken out; null when none waits.
  Entry* popLongest();
  // Whom a connection released on loop (-1: by a thread) goes to, taken out: the longest waiter if
  // it has waited past the bound, else the longest waiter on that loop, else the longest.
  Entry* popForRelease(int loop);

 private:
  struct LoopList {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };
  void unlink(Entry& e);

  const std::chrono::nanoseconds bound_;
  const SteadyClock* clock_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  size_t size_ = 0;
  std::vector<LoopList> loops_;  // by loop index
};

}  // namespace base
