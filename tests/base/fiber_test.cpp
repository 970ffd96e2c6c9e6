// The coroutine runtime on a loop of the test's own: suspension on timers, sockets, events and
// mutexes keeps the loop serving others; per-coroutine values stay apart; blocking work leaves
// the loop; the watchdog names a coroutine that holds its loop.
#include "base/fiber.h"
#include "base/cancel_scope.h"
#include "base/run_all.h"
#include "base/time_slice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/coroutine_loop.h"

namespace {

namespace asio = boost::asio;
namespace fiber = base::fiber;
using namespace std::chrono_literals;

// One loop on its own thread, bound for coroutines.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] {
      fiber::BindLoop(ioc_);
      id_ = std::this_thread::get_id();
      ioc_.run();
    });
  }
  ~Loop() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  void spawn(std::move_only_function<void()> fn, std::string label = "test") {
    asio::post(ioc_, [fn = std::move(fn), label = std::move(label)]() mutable {
      fiber::SpawnHere(std::move(fn), label);
    });
  }
  std::thread::id id() const { return id_; }

 private:
  asio::io_context& ioc_ = testsupport::processLongContext();
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::atomic<std::thread::id> id_{};
};

TEST(Fibers, SuspendedCoroutinesLetTheLoopServeOthers) {
  Loop loop;
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> done{0};
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  // The slow one starts first; a blocking sleep would make the others wait behind it.
  loop.spawn([&] {
    EXPECT_TRUE(fiber::OnFiber());
    fiber::SleepFor(120ms);
    note("slow");
    ++done;
  });
  loop.spawn([&] {
    fiber::SleepFor(10ms);
    note("fast");
    ++done;
  });
  loop.spawn([&] {
    note("none");
    ++done;
  });
  while (done < 3) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(order, (std::vector<std::string>{"none", "fast", "slow"}));
  EXPECT_FALSE(fiber::OnFiber());
}

// A long pass that steps a time slice lets a coroutine of the same loop run within a few slices;
// one that does not step holds it to its end. Off a coroutine the steps cost nothing.
TEST(Fibers, ALongPassThatStepsItsSliceLetsTheLoopServeOthers) {
  for (bool sliced : {true, false}) {
    SCOPED_TRACE(sliced ? "sliced" : "unsliced");
    Loop loop;
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int64_t> waitedMs{-1};
    loop.spawn([&] {
      started = true;
      fiber::TimeSlice slice(2ms);
      const auto until = fiber::Clock::now() + 200ms;
      while (fiber::Clock::now() < until) {
        if (sliced) slice.Step();
      }
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    const auto posted = fiber::Clock::now();
    loop.spawn([&] {
      waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(fiber::Clock::now() - posted).count();
    });
    while (!finished || waitedMs < 0) std::this_thread::sleep_for(5ms);
    if (sliced) {
      EXPECT_LT(waitedMs, 100) << "the other coroutine waited for the whole pass";
    } else {
      EXPECT_GE(waitedMs, 150);
    }
  }
  fiber::TimeSlice off;
  for (int i = 0; i < 1000; ++i) off.Step();
  fiber::YieldIfRanFor(0ms);
  EXPECT_FALSE(fiber::OnFiber());
}

TEST(Fibers, SocketWaitsEndOnReadinessOrTheirDeadline) {
  Loop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<std::pair<int, int>> got;
  loop.spawn([&] {
    const int early = fiber::WaitFd(fds[0], POLLIN, fiber::Clock::now() + 30ms);  // nothing yet
    const int ready = fiber::WaitFd(fds[0], POLLIN, fiber::Clock::now() + 60s);
    got.set_value({early, ready});
  });
  loop.spawn([&] {
    fiber::SleepFor(80ms);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
  });
  auto [early, ready] = got.get_future().get();
  EXPECT_EQ(early, 0);
  EXPECT_EQ(ready, POLLIN);
  // The descriptor keeps the blocking mode it had: a pooled connection waited on by a coroutine
  // may next be read with a blocking call on a thread, which must wait rather than fail at once.
  EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::promise<int> wrote;
  loop.spawn([&] { wrote.set_value(fiber::WaitFd(fds[1], POLLOUT, fiber::Clock::now() + 60s)); });
  EXPECT_EQ(wrote.get_future().get(), POLLOUT);
  EXPECT_NE(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0) << "a non-blocking descriptor stays non-blocking";
  // Off a coroutine the same call polls.
  EXPECT_EQ(fiber::WaitFd(fds[0], POLLIN, fiber::Clock::now() + 60s), POLLIN);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The time limits of a loop's socket waits share one timer: each wait still ends at its own limit,
// never before it, in the order of the limits rather than of the waits; a wait that ends early on
// readiness, though its limit was the earliest, leaves the others' limits standing.
TEST(Fibers, SocketWaitsOnOneLoopEndAtTheirOwnLimits) {
  Loop loop;
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool written;
  };
  const std::vector<Case> cases = {
      {"ninety", 90ms, false}, {"thirty", 30ms, false}, {"sixty", 60ms, false}, {"ready", 15ms, true}};
  std::vector<std::array<int, 2>> pipes(cases.size());
  for (auto& p : pipes) ASSERT_EQ(::pipe(p.data()), 0);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::pair<int, std::chrono::milliseconds>> got(cases.size());
  std::atomic<size_t> done{0};
  for (size_t i = 0; i < cases.size(); ++i) {
    loop.spawn([&, i] {
      const auto start = fiber::Clock::now();
      const int r = fiber::WaitFd(pipes[i][0], POLLIN, start + cases[i].limit);
      got[i] = {r, std::chrono::duration_cast<std::chrono::milliseconds>(fiber::Clock::now() - start)};
      {
        std::lock_guard lock(mu);
        order.emplace_back(cases[i].name);
      }
      ++done;
    });
  }
  loop.spawn([&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].written) {
        ASSERT_EQ(::write(pipes[i][1], "x", 1), 1);
      }
    }
  });
  while (done < cases.size()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "thirty", "sixty", "ninety"}));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].written) {
      EXPECT_EQ(got[i].first, POLLIN);
    } else {
      EXPECT_EQ(got[i].first, 0);
      EXPECT_GE(got[i].second, cases[i].limit);
    }
  }
  for (auto& p : pipes) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// The loop's coroutines wait on descriptors that stay in one set of the loop's between waits: a
// wait that ran out leaves nothing behind for the next one, a closed descriptor's number reused
// for another pipe starts afresh, several waiters wake from one readiness report, two coroutines
// may wait on the same descriptor, and a hang-up wakes a reader.
TEST(Fibers, WaitsOnALoopsDescriptorsStaySoundAcrossReuse) {
  Loop loop;
  auto onLoop = [&](std::move_only_function<int()> fn) {
    std::promise<int> out;
    loop.spawn([&] { out.set_value(fn()); });
    return out.get_future().get();
  };
  int a[2];
  ASSERT_EQ(::pipe(a), 0);
  // Ran out, then ready: the second wait sees the byte written in between.
  EXPECT_EQ(onLoop([&] { return fiber::WaitFd(a[0], POLLIN, fiber::Clock::now() + 20ms); }), 0);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  EXPECT_EQ(onLoop([&] { return fiber::WaitFd(a[0], POLLIN, fiber::Clock::now() + 60s); }), POLLIN);
  // The same descriptor again, still readable: reported again.
  EXPECT_EQ(onLoop([&] { return fiber::WaitFd(a[0], POLLIN, fiber::Clock::now() + 60s); }), POLLIN);
  const int oldRead = a[0];
  ::close(a[0]);
  ::close(a[1]);
  // The number comes back for a new, empty pipe: nothing to report until it is written.
  int b[2];
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_EQ(b[0], oldRead) << "the test needs the lowest free numbers back";
  EXPECT_EQ(onLoop([&] { return fiber::WaitFd(b[0], POLLIN, fiber::Clock::now() + 30ms); }), 0);

  // Three coroutines: two on different pipes, one more on the first pipe; one write each wakes them.
  int c[2];
  ASSERT_EQ(::pipe(c), 0);
  std::atomic<int> woke{0};
  std::promise<void> all;
  auto waiter = [&](int fd) {
    return [&, fd] {
      if (fiber::WaitFd(fd, POLLIN, fiber::Clock::now() + 60s) == POLLIN && ++woke == 3) all.set_value();
    };
  };
  loop.spawn(waiter(b[0]));
  loop.spawn(waiter(c[0]));
  loop.spawn(waiter(b[0]));
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(::write(b[1], "y", 1), 1);
  ASSERT_EQ(::write(c[1], "z", 1), 1);
  EXPECT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(woke.load(), 3);

  // A hang-up wakes the reader.
  int d[2];
  ASSERT_EQ(::pipe(d), 0);
  std::promise<int> hung;
  loop.spawn([&] { hung.set_value(fiber::WaitFd(d[0], POLLIN, fiber::Clock::now() + 60s)); });
  std::this_thread::sleep_for(20ms);
  ::close(d[1]);
  EXPECT_EQ(hung.get_future().get(), POLLIN);
  for (int fd : {b[0], b[1], c[0], c[1], d[0]}) ::close(fd);
}

// A kept descriptor stays in its loop's set between waits: each step below is one wait on a pipe's
// read end, from the loop named, after the writes named, and what the wait must return. A report
// that came while nobody waited is not lost, readiness already used up costs at most one early
// return, a move to another loop's set and back loses nothing, and a hang-up wakes the reader.
TEST(Fibers, KeptDescriptorsReportAcrossWaitsAndLoops) {
  Loop first;
  Loop second;
  auto on = [](Loop& loop, std::move_only_function<int()> fn) {
    std::promise<int> out;
    loop.spawn([&] { out.set_value(fn()); });
    return out.get_future().get();
  };
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto drain = [&] {
    char buf[64];
    ASSERT_EQ(::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK), 0);
    while (::read(p[0], buf, sizeof buf) > 0) {
    }
  };
  {
    fiber::KeptFd kept(p[0]);
    struct Step {
      const char* what;
      Loop* loop;
      int writes;       // bytes written before the wait
      bool readAfter;   // the pipe is emptied after the wait
      std::chrono::milliseconds limit;
      int want;
    };
    const Step steps[] = {
        {"nothing written: runs out", &first, 0, false, 30ms, 0},
        {"written before the wait", &first, 1, true, 60s, POLLIN},
        {"emptied since: runs out", &first, 0, false, 30ms, 0},
        {"written while nobody waits, then waited on", &first, 1, true, 60s, POLLIN},
        {"on the second loop: moved, written", &second, 1, true, 60s, POLLIN},
        {"on the second loop, emptied: runs out", &second, 0, false, 30ms, 0},
        {"back on the first loop, written", &first, 1, false, 60s, POLLIN},
        {"still unread: reported again after the earlier report is used", &first, 1, true, 60s, POLLIN},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.what);
      for (int i = 0; i < st.writes; ++i) ASSERT_EQ(::write(p[1], "x", 1), 1);
      if (std::string_view(st.what).starts_with("written while")) std::this_thread::sleep_for(20ms);
      int got = on(*st.loop, [&] { return kept.Wait(POLLIN, fiber::Clock::now() + st.limit); });
      if (st.want == 0 && got == POLLIN) {
        // An early return for readiness an earlier read used up: the next wait is the real one.
        got = on(*st.loop, [&] { return kept.Wait(POLLIN, fiber::Clock::now() + st.limit); });
      }
      EXPECT_EQ(got, st.want);
      if (st.readAfter) drain();
    }
    // A waiter on one loop is woken by a write made while it waits.
    std::promise<int> woken;
    second.spawn([&] { woken.set_value(kept.Wait(POLLIN, fiber::Clock::now() + 60s)); });
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(::write(p[1], "y", 1), 1);
    EXPECT_EQ(woken.get_future().get(), POLLIN);
    drain();
    // A hang-up wakes the reader.
    std::promise<int> hung;
    second.spawn([&] {
      int rc = kept.Wait(POLLIN, fiber::Clock::now() + 60s);
      hung.set_value(rc);
    });
    std::this_thread::sleep_for(30ms);
    ::close(p[1]);
    EXPECT_EQ(hung.get_future().get(), POLLIN);
    // Off a coroutine the wait polls.
    EXPECT_EQ(kept.Wait(POLLIN, fiber::Clock::now() + 60s), POLLIN);
  }
  const int oldRead = p[0];
  ::close(p[0]);
  // Its number reused for a new, empty pipe waited on the one-shot way on the same loop: nothing to
  // report until written.
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  ASSERT_EQ(q[0], oldRead) << "the test needs the lowest free numbers back";
  EXPECT_EQ(on(second, [&] { return fiber::WaitFd(q[0], POLLIN, fiber::Clock::now() + 30ms); }), 0);
  ASSERT_EQ(::write(q[1], "z", 1), 1);
  EXPECT_EQ(on(second, [&] { return fiber::WaitFd(q[0], POLLIN, fiber::Clock::now() + 60s); }), POLLIN);
  ::close(q[0]);
  ::close(q[1]);
}

TEST(Fibers, EventsWakeCoroutinesAndThreadsAcrossThreads) {
  Loop loop;
  // A coroutine waits on `first` for 20 ms, then on `second` (within `limit`, or without one), which
  // this thread notifies once the first wait has run out: what the two waits returned.
  auto twoWaits = [&](fiber::Event& first, fiber::Event& second, std::optional<std::chrono::milliseconds> limit) {
    std::promise<std::pair<bool, bool>> got;
    std::atomic<bool> firstDone{false};
    loop.spawn([&] {
      const bool a = first.WaitUntil(fiber::Clock::now() + 20ms);
      firstDone = true;
      const bool b = second.WaitUntil(limit ? fiber::Clock::now() + *limit : fiber::kNoDeadline);
      got.set_value({a, b});
    });
    while (!firstDone) std::this_thread::sleep_for(1ms);
    second.Notify();
    return got.get_future().get();
  };
  fiber::Event toFiber;
  fiber::Event never;
  auto [timedOut, woken] = twoWaits(never, toFiber, 10min);
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(woken);

  fiber::Event toThread;
  loop.spawn([&] { toThread.Notify(); });
  EXPECT_TRUE(toThread.WaitUntil(fiber::Clock::now() + 60s));
  fiber::Event idle;
  EXPECT_FALSE(idle.WaitUntil(fiber::Clock::now() + 10ms));

  // A wait that ran out may be made again, and the later notification ends it, on a thread and on
  // a coroutine (a pool's waiter served just as its wait ran out waits for its wake so).
  fiber::Event late;
  EXPECT_FALSE(late.WaitUntil(fiber::Clock::now() + 10ms));
  std::thread notifier([&] {
    std::this_thread::sleep_for(30ms);
    late.Notify();
  });
  EXPECT_TRUE(late.WaitUntil(fiber::kNoDeadline));
  notifier.join();
  fiber::Event lateOnFiber;
  auto [firstWait, secondWait] = twoWaits(lateOnFiber, lateOnFiber, std::nullopt);
  EXPECT_FALSE(firstWait);
  EXPECT_TRUE(secondWait);
}

// A wake made ahead (a pooled connection handed over) resumes its coroutine before the wakes
// already queued on its loop, whether made on the loop or on another thread while the loop is
// busy; a plain one takes its turn behind them. Several ahead keep their own order.
TEST(Fibers, WakesAheadGoBeforeTheLoopsQueuedWork) {
  struct Case {
    const char* name;
    bool fromThread;  // notified from another thread while a coroutine holds the loop
    int ahead;        // how many of the last waiters are notified ahead
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain, on the loop", false, 0, {"q0", "q1", "q2", "w0", "w1"}},
      {"ahead, on the loop", false, 2, {"w0", "w1", "q0", "q1", "q2"}},
      {"plain, from a thread", true, 0, {"q0", "q1", "q2", "w0", "w1"}},
      {"one ahead, from a thread", true, 1, {"w1", "q0", "q1", "q2", "w0"}},
      {"ahead, from a thread", true, 2, {"w0", "w1", "q0", "q1", "q2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    std::mutex mu;
    std::vector<std::string> order;
    fiber::Event events[5];  // q0 q1 q2 w0 w1, notified in this order
    const char* names[5] = {"q0", "q1", "q2", "w0", "w1"};
    for (int i = 0; i < 5; ++i) {
      loop.spawn([&, i] {
        ASSERT_TRUE(events[i].WaitUntil(fiber::Clock::now() + 10s));
        std::lock_guard lock(mu);
        order.emplace_back(names[i]);
      });
    }
    auto notifyAll = [&] {
      for (int i = 0; i < 5; ++i) {
        if (i >= 5 - c.ahead) {
          events[i].NotifyAhead();
        } else {
          events[i].Notify();
        }
      }
    };
    std::atomic<bool> busy{false};
    std::atomic<bool> go{false};
    if (c.fromThread) {
      loop.spawn([&] {
        busy = true;
        while (!go) std::this_thread::yield();  // holds the loop while the wakes come in
      });
      while (!busy) std::this_thread::sleep_for(1ms);
      notifyAll();
      go = true;
    } else {
      loop.spawn(notifyAll);
    }
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu);
        if (order.size() == 5) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(order, c.want);
  }
}

TEST(Fibers, AMutexHeldAcrossASuspensionQueuesTheOthersInTurn) {
  Loop loop;
  fiber::Mutex m;
  std::mutex notesMu;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    loop.spawn([&, i] {
      std::lock_guard hold(m);
      {
        std::lock_guard lock(notesMu);
        order.push_back(i);
      }
      fiber::SleepFor(15ms);
      ++done;
    });
  }
  // A thread takes its turn too, once the first holds the mutex.
  for (;;) {
    {
      std::lock_guard lock(notesMu);
      if (!order.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard hold(m);
    std::lock_guard lock(notesMu);
    order.push_back(9);
  }
  while (done < 3) std::this_thread::sleep_for(5ms);
  // The coroutines in the order they asked, the thread among them wherever it came in.
  std::vector<int> coroutines;
  for (int v : order) {
    if (v != 9) coroutines.push_back(v);
  }
  EXPECT_EQ(coroutines, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), 0);
}

TEST(Fibers, LocalValuesArePerCoroutine) {
  static fiber::Local<int> value;
  Loop loop;
  std::promise<std::vector<int>> got;
  std::vector<int> seen(2);
  std::atomic<int> done{0};
  *value = 7;  // this thread's own
  for (int i = 0; i < 2; ++i) {
    loop.spawn([&, i] {
      EXPECT_EQ(*value, 0);
      *value = 100 + i;
      fiber::SleepFor(20ms);  // the other runs and sets its own meanwhile
      seen[i] = *value;
      ++done;
    });
  }
  while (done < 2) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(seen, (std::vector<int>{100, 101}));
  EXPECT_EQ(*value, 7);
}

TEST(Fibers, BlockingWorkRunsOffTheLoopWhileItServesOthers) {
  Loop loop;
  std::promise<std::thread::id> ranOn;
  std::atomic<bool> otherRan{false};
  std::atomic<bool> sawOther{false};
  loop.spawn([&] {
    // The blocking work ends once the loop has run the other coroutine (a loop held by it never
    // would: the guard then ends it, and the check below fails).
    auto id = fiber::Blocking([&] {
      for (auto until = std::chrono::steady_clock::now() + 60s; !otherRan && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      return std::this_thread::get_id();
    });
    sawOther = otherRan.load();
    ranOn.set_value(id);
  });
  loop.spawn([&] { otherRan = true; });
  auto id = ranOn.get_future().get();
  EXPECT_NE(id, loop.id());
  EXPECT_TRUE(sawOther);
  // An exception comes back to the caller.
  std::promise<std::string> what;
  loop.spawn([&] {
    try {
      fiber::Blocking([]() -> int { throw std::runtime_error("boom"); });
      what.set_value("none");
    } catch (const std::exception& e) {
      what.set_value(e.what());
    }
  });
  EXPECT_EQ(what.get_future().get(), "boom");
}

// Pieces run together are all under way at once on a coroutine (each waits for the next one's
// signal, which one after the other would never give), all have ended when the call returns, and
// an exception of one comes back to the caller; off a coroutine they run one after the other.
TEST(Fibers, PiecesRunTogetherOverlapOnACoroutineAndInTurnOffOne) {
  Loop loop;
  std::promise<std::pair<std::vector<int>, std::string>> got;
  loop.spawn([&] {
    std::array<fiber::Event, 3> signals;
    std::vector<int> ended;
    // Each piece signals the one before it and waits for its own signal from the one after it.
    auto piece = [&](int i) {
      if (i > 0) signals[i - 1].Notify();
      if (i < 2 && !signals[i].WaitUntil(fiber::Clock::now() + 10s)) ended.push_back(-1);
      fiber::SleepFor(std::chrono::milliseconds(5 * (2 - i)));
      ended.push_back(i);
    };
    fiber::RunTogether([&] { piece(0); }, [&] { piece(1); }, [&] { piece(2); });
    // The pieces serve the caller's request: its cancellation is theirs.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    {
      base::CancelScope scope(flag);
      fiber::RunTogether([] {}, [&] { ended.push_back(base::CurrentCancellation() ? 10 : -10); });
      fiber::RunTogetherEach(2, [&](size_t) { ended.push_back(base::CurrentCancellation() ? 20 : -20); });
    }
    std::string what;
    try {
      fiber::RunTogether([] { fiber::SleepFor(1ms); }, [] { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      what = e.what();
    }
    got.set_value({ended, what});
  });
  auto [ended, what] = got.get_future().get();
  // The last piece ends first (it waits the least), none timed out; then the cancelled pieces.
  EXPECT_EQ(ended, (std::vector<int>{2, 1, 0, 10, 20, 20}));
  EXPECT_EQ(what, "boom");

  std::vector<int> order;
  fiber::RunTogether([&] { order.push_back(0); }, [&] { order.push_back(1); }, [&] { order.push_back(2); });
  fiber::RunTogetherEach(2, [&](size_t i) { order.push_back(static_cast<int>(10 + i)); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10, 11}));
  auto offFlag = std::make_shared<std::atomic<bool>>(true);
  std::array<bool, 2> cancelled{};
  {
    base::CancelScope scope(offFlag);
    fiber::RunTogetherEach(2, [&](size_t i) { cancelled[i] = base::CurrentCancellation().has_value(); });
  }
  EXPECT_EQ(cancelled, (std::array<bool, 2>{true, true}));
}

std::mutex gReportsMu;
std::vector<std::pair<std::string, int64_t>> gReports;

TEST(Fibers, TheWatchdogNamesACoroutineThatHoldsItsLoop) {
  fiber::StartLoopWatchdog(50ms, [](const std::string& label, std::chrono::milliseconds ran) {
    std::lock_guard lock(gReportsMu);
    gReports.emplace_back(label, ran.count());
  });
  Loop loop;
  std::atomic<int> done{0};
  loop.spawn([&] {
    fiber::SleepFor(200ms);  // suspended: not blocking
    ++done;
  }, "GET /patient");
  loop.spawn([&] {
    std::this_thread::sleep_for(150ms);  // holds the loop
    ++done;
  }, "GET /blocking");
  while (done < 2) std::this_thread::sleep_for(5ms);
  std::lock_guard lock(gReportsMu);
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].first, "GET /blocking");
  EXPECT_GE(gReports[0].second, 50);
}

}  // namespace
