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

// The most the bound can be: a tenth of the pool's wait limit (500 ms for the MariaDB pools' 5 s,
// 400 ms for Redis's 4 s), so that being passed over never costs a waiter its wait.
inline std::chrono::nanoseconds MaxHandOffBound(std::chrono::milliseconds waitLimit) { return waitLimit / 10; }

// The bound itself follows how long the pool's connections are held, from being taken to being
// given back: twelve holds, on their average over the last few dozen. Under load a loop's own
// waiters are then served first only while nobody elsewhere has waited more than about a dozen
// services of the pool (a few milliseconds), and a loop that holds no connection of its own waits
// about that long for one, not the most the bound can be. A bound much shorter than that would
// move nearly every connection to another loop, since at 64 requests queueing for ten connections
// a waiter's turn takes several holds by itself; the measured trade-off is in bench/README.md.
// Until the pool has given a connection back the bound is its most.
class HandOffBound {
 public:
  static constexpr int kHolds = 12;

  explicit HandOffBound(std::chrono::nanoseconds most) : most_(most) {}

  // A connection was given back after being held for d.
  void held(std::chrono::nanoseconds d);
  std::chrono::nanoseconds value() const;

 private:
  std::chrono::nanoseconds most_;
  std::chrono::nanoseconds average_{0};
  bool any_ = false;
};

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

  // mostBound: see MaxHandOffBound. clock null: the machine's steady clock; tests give one of their
  // own to age the waiters and time the holds.
  HandOffQueue(std::chrono::nanoseconds mostBound, const SteadyClock* clock)
      : bound_(mostBound), clock_(clock != nullptr ? clock : &RealSteadyClock()) {}
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  // The time on the queue's clock, which the pool times its holds by.
  SteadyClock::time_point now() const { return clock_->Now(); }
  // A connection was given back after being held for d (see HandOffBound).
  void held(std::chrono::nanoseconds d) { bound_.held(d); }
  std::chrono::nanoseconds bound() const { return bound_.value(); }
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

  HandOffBound bound_;
  const SteadyClock* clock_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  size_t size_ = 0;
  std::vector<LoopList> loops_;  // by loop index
};

}  // namespace base
