// Independent tasks side by side: on a coroutine and off one they run at once (a task that waits for
// another's signal is released by it), never more than the width at a time nor more helpers than the
// process spares, all to the end even when one throws, and the first exception in list order comes
// back to the caller.
#include "base/run_all.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fiber.h"
#include "support/coroutine_loop.h"

namespace {

namespace fiber = base::fiber;
using namespace std::chrono_literals;
using Tasks = std::vector<std::move_only_function<void()>>;

// Runs fn on a coroutine of a loop of its own and waits for it.
void onCoroutine(std::move_only_function<void()> fn) {
  testsupport::CoroutineLoop loop;
  std::promise<void> done;
  loop.spawn([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// Off a coroutine, or on one.
template <class F>
void inBothPlaces(F check) {
  for (bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "on a coroutine" : "off a coroutine");
    if (coroutine) {
      onCoroutine([&] { check(); });
    } else {
      check();
    }
  }
}

TEST(RunAll, TasksRunAtOnce) {
  inBothPlaces([] {
    // The first waits for the second's signal: one after the other it would time out.
    fiber::Event second;
    bool released = false, ran = false;
    Tasks tasks;
    tasks.push_back([&] { released = second.WaitUntil(fiber::Clock::now() + 10s); });
    tasks.push_back([&] {
      ran = true;
      second.Notify();
    });
    fiber::RunAll(std::move(tasks), 2);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(released);
  });
}

TEST(RunAll, NoMoreThanTheWidthAtOnceAndAllToTheEnd) {
  inBothPlaces([] {
    std::mutex mu;
    int running = 0, most = 0;
    std::vector<int> done;
    Tasks tasks;
    for (int i = 0; i < 7; ++i) {
      tasks.push_back([&, i] {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
        }
        fiber::SleepFor(5ms);  // suspends the coroutine (or the thread) so that others start
        std::lock_guard lock(mu);
        --running;
        done.push_back(i);
      });
    }
    fiber::RunAll(std::move(tasks), 3);
    EXPECT_LE(most, 3);
    EXPECT_GE(most, 2);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  });
}

TEST(RunAll, WidthOneRunsHereInListOrder) {
  inBothPlaces([] {
    const auto here = std::this_thread::get_id();
    std::vector<int> order;
    bool sameThread = true;
    Tasks tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back([&, i] {
        sameThread = sameThread && std::this_thread::get_id() == here;
        order.push_back(i);
      });
    }
    fiber::RunAll(std::move(tasks), 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(sameThread);
    fiber::RunAll({}, 4);  // nothing to run
  });
}

TEST(RunAll, TheFirstFailureInListOrderComesBackAfterAllRan) {
  inBothPlaces([] {
    std::atomic<int> finished{0};
    Tasks tasks;
    tasks.push_back([&] {
      fiber::SleepFor(20ms);  // fails last in time, first in the list
      ++finished;
      throw std::runtime_error("first");
    });
    tasks.push_back([&] {
      ++finished;
      throw std::runtime_error("second");
    });
    tasks.push_back([&] { ++finished; });
    try {
      fiber::RunAll(std::move(tasks), 3);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(finished.load(), 3);
  });
}

// However wide the calls, the process lends no more helpers than its spares: two callers at once
// run beside at most that many helpers between them, and every task still runs.
TEST(RunAll, HelpersAreBoundedAcrossTheProcess) {
  std::mutex mu;
  size_t running = 0, most = 0, ran = 0;
  auto tasks = [&] {
    Tasks out;
    for (int i = 0; i < 30; ++i) {
      out.push_back([&] {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
        }
        fiber::SleepFor(5ms);
        std::lock_guard lock(mu);
        --running;
        ++ran;
      });
    }
    return out;
  };
  std::thread other([&] { fiber::RunAll(tasks(), 30); });
  fiber::RunAll(tasks(), 30);
  other.join();
  EXPECT_EQ(ran, 60u);
  EXPECT_LE(most, 2 + fiber::kRunAllSpareWorkers);
  EXPECT_GT(most, 2u);
  // All given back: a later call has its helpers again.
  most = 0;
  fiber::RunAll(tasks(), 30);
  EXPECT_GT(most, 1u);
  EXPECT_LE(most, 1 + fiber::kRunAllSpareWorkers);
}

}  // namespace
