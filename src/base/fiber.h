#pragma once
// Stackful coroutines on single-threaded event loops. A request handler runs as a coroutine on the
// loop that serves its connection; a store call made on it waits for its socket by suspending the
// coroutine, so a waiting request holds no thread. The same calls made off a coroutine (the
// scheduler, start-up, tests, the pools for blocking work) simply block their thread, so callers
// are written the same way in both places.
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <string>
#include <type_traits>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace base::fiber {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

namespace detail {
struct FiberState;
}

// Makes loop the calling thread's loop; called once by the thread that runs it.
void BindLoop(boost::asio::io_context& loop);
// Whether the calling thread runs a bound loop.
bool HasLoop();
// Starts fn as a coroutine on the calling thread's loop; label names it in the watchdog's report.
// Runs it at once up to its first suspension unless called from a coroutine or asked to queue it
// (a caller in the middle of a library's callback that must not be entered again).
void SpawnHere(std::move_only_function<void()> fn, std::string label = {}, bool queued = false);
// Whether the caller runs on a coroutine.
bool OnFiber();

// Waits until fd is ready for events (POLLIN and/or POLLOUT) or the deadline passes: the ready
// events (POLLIN/POLLOUT, or both asked for when the kind is not known), 0 on time out, -1 when the
// wait itself failed (errno set). Suspends the coroutine, or polls off one.
int WaitFd(int fd, short events, TimePoint deadline);

// A descriptor kept in the readiness set of the loop it is waited on from, between waits: an owner
// that waits on it again and again from one loop (a pooled store connection) pays no system call
// to wait. Waited on from another loop, it moves to that loop's set. A wait returns as WaitFd's
// does, and may report readiness an earlier read already used up: the caller's next I/O call then
// finds nothing and it waits again. Off a coroutine the wait polls. Destroyed before its owner
// closes the descriptor; one coroutine waits on it at a time.
class KeptFd {
 public:
  explicit KeptFd(int fd) : fd_(fd) {}
  ~KeptFd();
  KeptFd(const KeptFd&) = delete;
  KeptFd& operator=(const KeptFd&) = delete;
  int Wait(short events, TimePoint deadline);
  int fd() const { return fd_; }
  // For a descriptor that another owner (a client library) has already closed: forgets it without
  // touching any readiness set. The kernel took the closed socket out of every set itself (no other
  // descriptor of it was open), and its number may already be someone else's, whose registration a
  // removal by number would take.
  void Abandon() { set_ = 0; }

 private:
  int fd_;
  uint64_t set_ = 0;  // the set it is in; 0 for none
};

// The calling thread's loop as a small number (the first loop bound is 0), or -1 off the loops.
int LoopIndex();

// How many times the waits above have added, armed, changed or removed a descriptor in a loop's
// readiness set (epoll_ctl) since the process started: what a kept descriptor saves.
uint64_t ReadinessSetChanges();

// Deliberate pauses: a timer on a coroutine, a sleep elsewhere.
void SleepUntil(TimePoint when);
void SleepFor(Clock::duration d);
// Tests: called on the pausing thread with the length of every pause SleepFor is asked for, before
// it pauses, so that a test counts and checks pauses instead of timing them (nullptr: none).
using PauseObserver = void (*)(Clock::duration);
void SetPauseObserverForTest(PauseObserver observer);

// A one-shot signal from one task to one waiter, either of which may be a coroutine or a thread.
// The waiter holds no thread while it waits on a coroutine, and no condition variable either way.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // True once notified; false when the deadline came first. One waiter; a wait that ran out may
  // be made again.
  bool WaitUntil(TimePoint deadline);
  void Notify();
  // Notify, with a coroutine waiter resumed ahead of the work already queued on its loop: for
  // handing over what other requests queue for (a pooled connection), so that its new holder
  // holds it no longer than its own work takes. Successive ones to one loop keep their order.
  void NotifyAhead();
  bool Notified();

 private:
  void notify(bool ahead);
  std::mutex mu_;  // held only for a few instructions, never across a suspension
  bool notified_ = false;
  std::shared_ptr<detail::FiberState> fiber_;
  uint64_t seq_ = 0;
  std::atomic<uint32_t> word_{0};  // the futex word of a thread waiter
};

// A mutex that may be held across a suspension: a coroutine waiting for it suspends, a thread
// blocks. Served in turn, the longest waiter first. Meets BasicLockable (std::lock_guard).
class Mutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<Event*> waiters_;
};

// Waiting for a state guarded by a std::mutex to change, coroutine-aware: the waiter suspends (or
// blocks, off coroutines) with the mutex released, and whoever changes the state under the mutex
// calls NotifyAll afterwards (with or without holding it).
class WaitQueue {
 public:
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) {
      Event ev;
      {
        std::lock_guard g(mu_);
        waiting_.push_back(&ev);
      }
      lock.unlock();
      ev.WaitUntil(kNoDeadline);  // removed from the list by the notifier
      lock.lock();
    }
  }
  void NotifyAll() {
    std::lock_guard g(mu_);
    for (Event* e : waiting_) e->Notify();
    waiting_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Event*> waiting_;
};

namespace detail {
void submitBlocking(std::move_only_function<void()> task);
void* localSlot(const void* key, void* (*make)(), void (*destroy)(void*));
}  // namespace detail

// Runs f on the bounded pool for work with no non-blocking form (outbound HTTP, SMTP, hashing,
// rendering, large file I/O) and waits for its result without holding the loop. Off a coroutine f
// runs right here.
template <class F>
std::invoke_result_t<F&> Blocking(F&& f) {
  using R = std::invoke_result_t<F&>;
  if (!OnFiber()) return f();
  std::exception_ptr err;
  Event done;
  if constexpr (std::is_void_v<R>) {
    detail::submitBlocking([&] {
      try {
        f();
      } catch (...) {
        err = std::current_exception();
      }
      done.Notify();
    });
    done.WaitUntil(kNoDeadline);
    if (err) std::rethrow_exception(err);
  } else {
    std::optional<R> out;
    detail::submitBlocking([&] {
      try {
        out.emplace(f());
      } catch (...) {
        err = std::current_exception();
      }
      done.Notify();
    });
    done.WaitUntil(kNoDeadline);
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
}

// A value per coroutine on a coroutine, per thread elsewhere: what a request keeps for itself
// while other requests run on the same thread (its span, its pinned connections). Declare one
// static instance per value.
template <class T>
class Local {
 public:
  T& get() {
    return *static_cast<T*>(detail::localSlot(
        this, []() -> void* { return new T(); }, [](void* p) { delete static_cast<T*>(p); }));
  }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }
};

// The blocked-loop check: a coroutine that runs longer than limit without suspending is reported
// (once per run) with its label and how long it had run so far. Off until called.
using BlockedReport = void (*)(const std::string& label, std::chrono::milliseconds ranFor);
void StartLoopWatchdog(std::chrono::milliseconds limit, BlockedReport report);

}  // namespace base::fiber
