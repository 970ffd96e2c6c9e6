#pragma once
// The order a pool's waiters came and were served in, checked against the hand-off rule
// (base::HandOffQueue) as each service is logged: a waiter past the bound is served before every
// waiter that came after it; within the bound the releasing loop's own waiters come first, the
// longest of them first; otherwise the longest waiter. Waiters that came at the same time on the
// test's clock may be served in either order.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hand_off.h"

namespace testsupport {

class HandOffLog {
 public:
  using TimePoint = base::SteadyClock::time_point;

  // mostBound: the pool's (base::MaxHandOffBound). The bound then follows the holds the test
  // reports with held(), in the order the pool saw them, as the pool's own does.
  explicit HandOffLog(std::chrono::nanoseconds mostBound) : bound_(mostBound) {}

  // A connection was given back after being held for d, before the service it decides is logged.
  void held(std::chrono::nanoseconds d) { bound_.held(d); }

  void arrived(int id, int loop, TimePoint at) { waiting_.push_back({id, loop, at}); }

  // id got a connection released on loop releasedOn (-1: by a thread) at the time at.
  void served(int id, int releasedOn, TimePoint at) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    ASSERT_NE(it, waiting_.end()) << "waiter " << id << " served without waiting, or twice";
    const Waiting got = *it;
    waiting_.erase(it);
    ++served_;
    TimePoint first = got.at;
    bool ownThere = false;
    TimePoint firstOwn = TimePoint::max();
    for (const Waiting& w : waiting_) {
      first = std::min(first, w.at);
      if (releasedOn >= 0 && w.loop == releasedOn) {
        ownThere = true;
        firstOwn = std::min(firstOwn, w.at);
      }
    }
    if (releasedOn >= 0 && got.loop == releasedOn) {
      ownThere = true;
      firstOwn = std::min(firstOwn, got.at);
    }
    const std::string what = "service " + std::to_string(served_) + ", waiter " + std::to_string(id) +
                             " on loop " + std::to_string(got.loop) + ", released on " +
                             std::to_string(releasedOn);
    if (at - first > bound_.value()) {
      EXPECT_EQ(got.at, first) << what << ": a waiter past the bound goes before every later one";
      ++pastBound_;
    } else if (ownThere) {
      EXPECT_EQ(got.loop, releasedOn) << what << ": within the bound the releasing loop's own first";
      EXPECT_EQ(got.at, firstOwn) << what << ": the releasing loop's own, longest first";
      if (got.at != first) ++passedOver_;
    } else {
      EXPECT_EQ(got.at, first) << what << ": none on the releasing loop, so the longest";
    }
  }

  size_t waiting() const { return waiting_.size(); }
  // The bound as the holds reported so far set it.
  std::chrono::nanoseconds bound() const { return bound_.value(); }
  int servedCount() const { return served_; }
  // Services that went to the releasing loop's waiter over an earlier one elsewhere.
  int passedOver() const { return passedOver_; }
  // Services that went to the longest waiter because it was past the bound.
  int pastBound() const { return pastBound_; }

 private:
  struct Waiting {
    int id;
    int loop;
    TimePoint at;
  };
  base::HandOffBound bound_;
  std::vector<Waiting> waiting_;  // in arrival order
  int served_ = 0;
  int passedOver_ = 0;
  int pastBound_ = 0;
};

}  // namespace testsupport
