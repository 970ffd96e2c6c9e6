// Whom a released connection goes to: the releasing loop's own waiter within the bound, the
// longest waiter past it, on a clock the test moves itself; and the bound, which follows the
// pool's hold times.
#include "base/hand_off.h"

#include <algorithm>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hand_off_log.h"

namespace {

using namespace std::chrono_literals;
using base::HandOffQueue;
// The bound of these tests' queues; the steps below move the clock in milliseconds against it.
constexpr std::chrono::nanoseconds kBound = 2ms;

struct Waiter : HandOffQueue::Entry {
  std::string name;
  int id = 0;
  int onLoop = -1;
  bool served = false;
};

TEST(HandOff, ReleasingLoopFirstWithinTheBoundLongestPastIt) {
  // Each step: "+name@loop" queues a waiter (loop -1: a thread), "~ms" moves the clock on,
  // "-name" takes a waiter out (its wait ran out), ">loop=name" releases on loop (-1: a thread)
  // and names who must get it ("none" for nobody).
  struct Case {
    const char* what;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"the releasing loop's waiter, though another came first",
       {"+b1@1", "+a1@0", ">0=a1", ">0=b1", ">0=none"}},
      {"the releasing loop's own in the order they came", {"+a1@0", "+b1@1", "+a2@0", ">0=a1", ">0=a2", ">0=b1"}},
      {"none on the releasing loop: the longest", {"+b1@1", "+c1@2", ">0=b1", ">3=c1"}},
      {"past the bound the longest, over the releasing loop's own",
       {"+b1@1", "~3", "+a1@0", ">0=b1", ">0=a1"}},
      {"at the bound exactly, not yet past it", {"+b1@1", "+a1@0", "~2", ">0=a1", ">0=b1"}},
      {"past the bound in the order they came, then the loop's own again",
       {"+b1@1", "+c1@2", "+a1@0", "~3", "+a2@0", ">0=b1", ">0=c1", ">0=a1", ">0=a2"}},
      {"a waiter that came after the one past the bound waits its turn",
       {"+b1@1", "~1", "+b2@1", "+a1@0", "~1.5", ">0=b1", ">0=a1", "~1", ">0=b2"}},
      {"a thread's release: the longest", {"+b1@1", "+a1@0", ">-1=b1"}},
      {"threads are nobody's loop", {"+t1@-1", "+t2@-1", "+a1@0", ">-1=t1", ">0=a1", ">0=t2"}},
      {"a waiter that stopped waiting is passed over", {"+b1@1", "+a1@0", "+a2@0", "-a1", ">0=a2", "-b1", ">0=none"}},
      {"a loop not seen before", {"+b1@1", ">7=b1", "+h1@7", ">7=h1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualSteadyClock clock;
    HandOffQueue q(kBound, &clock);
    std::deque<Waiter> waiters;
    auto find = [&](const std::string& name) -> Waiter* {
      for (auto& w : waiters) {
        if (w.name == name) return &w;
      }
      return nullptr;
    };
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step);
      const char op = step[0];
      const std::string rest = step.substr(1);
      if (op == '+') {
        const auto at = rest.find('@');
        auto& w = waiters.emplace_back();
        w.name = rest.substr(0, at);
        q.push(w, std::stoi(rest.substr(at + 1)));
      } else if (op == '~') {
        const std::chrono::duration<double, std::milli> by(std::stod(rest));
        clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(by));
      } else if (op == '-') {
        ASSERT_NE(find(rest), nullptr);
        q.erase(*find(rest));
      } else {
        const auto eq = rest.find('=');
        auto* got = static_cast<Waiter*>(q.popForRelease(std::stoi(rest.substr(0, eq))));
        EXPECT_EQ(got != nullptr ? got->name : "none", rest.substr(eq + 1));
      }
    }
  }
}

// A thousand waiters over four loops (and some threads) arriving and being served in a random
// order of events, the clock moving between events; one loop never releases. Every service is
// checked against the rule as it comes, and everyone is served once.
TEST(HandOff, AThousandWaitersAreAllServedAndNoneWaitsPastTheBoundBehindALaterOne) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    base::ManualSteadyClock clock;
    HandOffQueue q(kBound, &clock);
    std::deque<Waiter> all;
    testsupport::HandOffLog log(kBound);
    auto release = [&](int loop) {
      auto* got = static_cast<Waiter*>(q.popForRelease(loop));
      if (got == nullptr) {
        EXPECT_EQ(log.waiting(), 0u);
        return;
      }
      got->served = true;
      log.served(got->id, loop, clock.Now());
    };
    int queued = 0;
    while (queued < 1000 || !q.empty()) {
      const int r = static_cast<int>(rng() % 100);
      if (queued < 1000 && (r < 45 || q.empty())) {
        auto& w = all.emplace_back();
        w.id = queued++;
        w.onLoop = static_cast<int>(rng() % 5) - 1;  // -1 now and then: a thread
        q.push(w, w.onLoop);
        log.arrived(w.id, w.onLoop, clock.Now());
      } else if (r < 90) {
        release(static_cast<int>(rng() % 4) - 1);  // a thread or loops 0-2, never loop 3
      } else {
        clock.Advance(std::chrono::microseconds(rng() % 1500));
      }
      // Releases come more often from loops that have waiters, as a loop's own requests give back
      // what they hold; loop 3 never releases, so its waiters are served only by the other rules.
      if (r % 7 == 0 && !all.empty() && all.back().onLoop != 3) release(all.back().onLoop);
    }
    EXPECT_EQ(log.servedCount(), 1000);
    EXPECT_EQ(log.waiting(), 0u);
    for (const auto& w : all) EXPECT_TRUE(w.served);
    // Both sides of the rule came up.
    EXPECT_GT(log.passedOver(), 0);
    EXPECT_GT(log.pastBound(), 0);
  }
}

TEST(HandOff, TheBoundIsADozenRecentHoldsAtMostATenthOfTheWaitLimit) {
  constexpr std::chrono::nanoseconds kMost = 500ms;
  struct Case {
    const char* what;
    std::vector<std::chrono::nanoseconds> holds;
    std::chrono::nanoseconds bound;
  };
  const std::vector<Case> cases = {
      {"no connection given back yet: the most", {}, kMost},
      {"one hold", {100us}, 1200us},
      {"steady holds", std::vector<std::chrono::nanoseconds>(50, 250us), 3ms},
      // Averaged over the last few dozen: one long hold moves it by a sixteenth of the difference.
      {"a long hold among short ones", {100us, 100us, 1700us}, 12 * 200us},
      {"long holds: never past the most", {2s, 1s}, kMost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::HandOffBound bound(kMost);
    for (auto h : c.holds) bound.held(h);
    EXPECT_EQ(bound.value(), c.bound);
  }

  // In the queue: once the holds are known, a waiter elsewhere that has waited a dozen holds goes
  // before the releasing loop's own.
  base::ManualSteadyClock clock;
  HandOffQueue q(kMost, &clock);
  Waiter other, own, own2;
  q.push(other, 1);
  clock.Advance(1ms);
  q.push(own, 0);
  q.push(own2, 0);
  EXPECT_EQ(q.popForRelease(0), &own) << "the most bound: 1 ms is within it";
  q.held(100us);  // the bound is now 1.2 ms
  EXPECT_EQ(q.popForRelease(0), &own2) << "1 ms is within 1.2 ms";
  q.push(own, 0);
  clock.Advance(300us);
  EXPECT_EQ(q.popForRelease(0), &other) << "1.3 ms is past 1.2 ms";
  EXPECT_EQ(q.popForRelease(0), &own);
}

// The shape of a loaded server with more loops than connections: 16 loops with 4 requests each
// and 10 connections; every request holds a connection for 200 us, then comes back for another
// within 100 us. A loop that holds a connection nearly always has a waiter of its own when it
// gives it back, so with the bound at its most the loops without one wait for all of it. With the
// bound following the holds, every service still follows the rule, and the slowest wait is a few
// milliseconds: the bound and the turns of those past it at the same time.
TEST(HandOff, SixteenLoopsOnTenConnectionsWaitAboutTheBoundNotItsMost) {
  constexpr int kLoops = 16, kPerLoop = 4, kConnections = 10;
  constexpr std::chrono::nanoseconds kHold = 200us, kMost = 500ms;
  struct Outcome {
    std::chrono::nanoseconds slowest{0};  // the longest wait
    std::chrono::nanoseconds bound{0};    // as it stands at the end
    int pastBound = 0;                    // services that went to a waiter past the bound
  };
  // timeHolds: the queue hears how long each connection was held, as the pools tell theirs.
  auto run = [&](bool timeHolds) {
    base::ManualSteadyClock clock;
    HandOffQueue q(kMost, &clock);
    testsupport::HandOffLog log(kMost);
    std::mt19937 rng(7);
    std::vector<Waiter> requests(kLoops * kPerLoop);  // never resized: the queue holds their addresses
    // Events on the test's clock: a request asking for a connection, or giving its one back.
    struct Event {
      std::chrono::nanoseconds at;
      size_t request;
      bool release;
      bool operator>(const Event& o) const { return at > o.at; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    for (size_t i = 0; i < requests.size(); ++i) {
      requests[i].onLoop = static_cast<int>(i) % kLoops;
      events.push({std::chrono::nanoseconds(rng() % 100000), i, false});
    }
    std::vector<base::SteadyClock::time_point> since(requests.size());
    int free = kConnections, turns = 0;
    Outcome out;
    const auto start = clock.Now();
    auto now = [&] { return clock.Now() - start; };
    while (!events.empty() && events.top().at < 1s) {
      const Event e = events.top();
      events.pop();
      clock.Advance(e.at - now());
      Waiter& r = requests[e.request];
      if (!e.release) {
        if (free > 0) {
          --free;
          events.push({now() + kHold, e.request, true});
        } else {
          r.id = turns++;
          since[e.request] = clock.Now();
          log.arrived(r.id, r.onLoop, clock.Now());
          q.push(r, r.onLoop);
        }
        continue;
      }
      if (timeHolds) {
        q.held(kHold);
        log.held(kHold);
      }
      events.push({now() + std::chrono::nanoseconds(rng() % 100000), e.request, false});
      auto* next = static_cast<Waiter*>(q.popForRelease(r.onLoop));
      if (next == nullptr) {
        ++free;
        continue;
      }
      log.served(next->id, r.onLoop, clock.Now());
      const size_t n = static_cast<size_t>(next - &requests[0]);
      out.slowest = std::max(out.slowest, clock.Now() - since[n]);
      events.push({now() + kHold, n, true});
    }
    out.bound = q.bound();
    out.pastBound = log.pastBound();
    return out;
  };

  const Outcome most = run(false);
  EXPECT_EQ(most.bound, kMost);
  EXPECT_GE(most.slowest, kMost) << "the loops without a connection wait for the whole bound";

  const Outcome timed = run(true);
  EXPECT_EQ(timed.bound, base::HandOffBound::kHolds * kHold);
  EXPECT_GT(timed.pastBound, 0);
  EXPECT_LE(timed.slowest, 2 * timed.bound);
}

}  // namespace
