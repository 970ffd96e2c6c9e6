#pragma once
// A pool's idle connections, each kept in the list of the loop that gave it back, so that a loop
// takes back one whose socket is in its own readiness set already.
#include <cstddef>
#include <utility>
#include <vector>

#include "base/fiber.h"

namespace base {

// T: an owning handle (a unique_ptr) whose empty value means none. Not locked: the pool's lock
// guards it.
template <class T>
class IdleByLoop {
 public:
  size_t size() const { return count_; }

  // An idle one: the calling loop's own, the one it gave back last; else, unless the pool may still
  // open one (mayOpen), the one another loop (or a thread) gave back last; empty when there is none
  // to take. A new connection joins this loop's readiness set once for good, where taking another
  // loop's would move it between the two sets now and again each time it goes back.
  T take(bool mayOpen) {
    if (count_ == 0) return T{};
    const size_t own = ownIndex();
    if (own < lists_.size() && !lists_[own].empty()) return takeFrom(lists_[own]);
    if (mayOpen) return T{};
    for (auto& list : lists_) {
      if (!list.empty()) return takeFrom(list);
    }
    return T{};
  }

  // Back to the list of the calling loop (or of the threads).
  void put(T c) {
    const size_t own = ownIndex();
    if (own >= lists_.size()) lists_.resize(own + 1);
    lists_[own].push_back(std::move(c));
    ++count_;
  }

  // Every idle one, taken out.
  std::vector<T> takeAll() {
    std::vector<T> all;
    all.reserve(count_);
    for (auto& list : lists_) {
      for (auto& c : list) all.push_back(std::move(c));
      list.clear();
    }
    count_ = 0;
    return all;
  }

 private:
  // By loop: index LoopIndex() + 1, and 0 for threads.
  static size_t ownIndex() { return static_cast<size_t>(fiber::LoopIndex() + 1); }

  T takeFrom(std::vector<T>& list) {
    T c = std::move(list.back());
    list.pop_back();
    --count_;
    return c;
  }

  std::vector<std::vector<T>> lists_;
  size_t count_ = 0;
};

}  // namespace base
