// The coroutine runtime: Boost.Context fibers resumed by their loop's handlers, readiness waits and
// timers on the loop (Asio), the pool for blocking work, per-coroutine values and the watchdog.
#include "base/fiber.h"

#include "base/time_slice.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
// Under ThreadSanitizer the coroutines are Boost.Context's ucontext fibers (the build defines
// BOOST_USE_UCONTEXT and BOOST_USE_TSAN for every file), which announce every switch to the
// sanitizer from inside the frame that makes it. Announcing around fcontext's resume() from here
// cannot be balanced: that call's frame would enter in the one fiber's context and leave in the
// other's, and the thread's record of its calls would run out of bounds.
#if defined(__SANITIZE_THREAD__)
#if !defined(BOOST_USE_UCONTEXT) || !defined(BOOST_USE_TSAN)
#error "a ThreadSanitizer build runs the coroutines on ucontext fibers that announce their switches"
#endif
#define FB_FIBER_TSAN 1
#endif
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
// The reactor itself, for the loops' readiness sets (FdPoller).
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define FB_FIBER_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include "base/processors.h"

#if FB_FIBER_TSAN
// The one out-of-line piece of the ucontext fibers, which Debian's libboost_context (built for
// fcontext) lacks: the thread's running record, at first the thread's own context.
namespace boost::context::detail {
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local const std::unique_ptr<fiber_activation_record> thread = std::make_unique<fiber_activation_record>();
  thread_local fiber_activation_record* running = thread.get();
  return running;
}
}  // namespace boost::context::detail
#endif

namespace base::fiber {

namespace asio = boost::asio;
namespace ctx = boost::context;

namespace {

// Handlers recurse through JSON, templates and regular expressions; the sanitizers' frames are
// several times larger. Stacks are mapped lazily, so an untouched megabyte costs nothing.
#if FB_FIBER_ASAN || FB_FIBER_TSAN
constexpr size_t kStackSize = 4u << 20;
#else
constexpr size_t kStackSize = 1u << 20;
#endif
// Stacks a loop keeps for its next coroutines instead of mapping new ones.
constexpr size_t kKeptStacks = 64;

struct LocalEntry {
  const void* key;
  void* value;
  void (*destroy)(void*);
};

struct LocalMap {
  std::vector<LocalEntry> entries;
  LocalMap() = default;
  LocalMap(const LocalMap&) = delete;
  LocalMap& operator=(const LocalMap&) = delete;
  ~LocalMap() { clear(); }
  void clear() {
    // Values may use other values while they go (a span ending logs); last made, first gone.
    while (!entries.empty()) {
      LocalEntry e = entries.back();
      entries.pop_back();
      e.destroy(e.value);
    }
  }
  void* find(const void* key, void* (*make)(), void (*destroy)(void*)) {
    for (auto& e : entries) {
      if (e.key == key) return e.value;
    }
    void* v = make();
    entries.push_back({key, v, destroy});
    return v;
  }
};

// What the watchdog sees of a loop.
struct LoopWatch {
  std::mutex mu;
  Clock::time_point enteredAt{};  // when the running coroutine was resumed; zero while none runs
  std::string label;
  bool reported = false;
};

struct WatchRegistry {
  std::mutex mu;
  std::vector<LoopWatch*> loops;
  std::atomic<bool> on{false};
  std::atomic<int64_t> limitMs{50};
  std::atomic<BlockedReport> report{nullptr};
};
WatchRegistry& watches() {
  static auto* w = new WatchRegistry;  // the loops and the watchdog outlive static destruction
  return *w;
}

struct AheadWakes;

struct ThreadLoop {
  asio::io_context* loop = nullptr;
  LoopWatch* watch = nullptr;
  AheadWakes* ahead = nullptr;
  int index = -1;
};
std::atomic<int> gNextLoopIndex{0};
thread_local ThreadLoop tlLoop;
thread_local detail::FiberState* tlCurrent = nullptr;
thread_local Clock::time_point tlResumedAt{};  // when the running coroutine was last resumed

// Stacks kept by this thread for reuse.
struct StackCache {
  std::vector<ctx::stack_context> kept;
  ~StackCache() {
    ctx::protected_fixedsize_stack alloc(kStackSize);
    for (auto& s : kept) alloc.deallocate(s);
  }
};
thread_local StackCache tlStacks;

class CachedStack {
 public:
  // Where the sanitizer's switch annotations learn the stack's extent.
  const void** bottom = nullptr;
  size_t* size = nullptr;

  ctx::stack_context allocate() {
    auto& kept = tlStacks.kept;
    ctx::stack_context s;
    if (!kept.empty()) {
      s = kept.back();
      kept.pop_back();
#if FB_FIBER_ASAN
      // The last coroutine's frames may have left poisoned redzones behind.
      __asan_unpoison_memory_region(static_cast<char*>(s.sp) - s.size, s.size);
#endif
    } else {
      s = ctx::protected_fixedsize_stack(kStackSize).allocate();
    }
    if (bottom != nullptr) *bottom = static_cast<char*>(s.sp) - s.size;
    if (size != nullptr) *size = s.size;
    return s;
  }
  void deallocate(ctx::stack_context& s) {
    auto& kept = tlStacks.kept;
    if (kept.size() < kKeptStacks) {
      kept.push_back(s);
      return;
    }
    ctx::protected_fixedsize_stack(kStackSize).deallocate(s);
  }
};

}  // namespace

namespace detail {

struct FiberState : std::enable_shared_from_this<FiberState> {
  asio::io_context* loop = nullptr;
  AheadWakes* ahead = nullptr;  // its loop's wakes that go ahead of queued handlers
  ctx::fiber self;    // the coroutine, while it does not run
  ctx::fiber caller;  // the loop, while the coroutine runs
  std::move_only_function<void()> fn;
  std::string label;
  std::shared_ptr<FiberState> keep;  // alive until it has finished
  uint64_t seq = 0;                  // number of the current suspension
  bool suspended = false;
  bool finished = false;
  int wakeResult = 0;
  LocalMap locals;
#if FB_FIBER_ASAN
  void* fakeStack = nullptr;
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
#endif
};

}  // namespace detail

namespace {

using detail::FiberState;

// Wakes that go ahead of the handlers already queued on a loop (Event::NotifyAhead), in the order
// they were made. The loop takes them up each time one of its coroutines suspends or ends, which
// is between most of its handlers, and by a handler posted when the first one comes, for a loop
// that runs no coroutine meanwhile or sleeps. Made by BindLoop and never freed, since notifiers on
// other threads may still hold it; other threads add to it, only its loop takes from it.
struct AheadWakes {
  struct Wake {
    std::shared_ptr<FiberState> f;
    uint64_t seq = 0;
    int result = 0;
  };
  std::mutex mu;
  std::vector<Wake> wakes;
  std::atomic<bool> any{false};  // read without the lock on every suspension
};

// Every loop's, for good (reachable, so not a leak).
AheadWakes* newAheadWakes() {
  static std::mutex mu;
  static auto* all = new std::vector<std::unique_ptr<AheadWakes>>;
  std::lock_guard lock(mu);
  return all->emplace_back(std::make_unique<AheadWakes>()).get();
}

thread_local bool tlRunningAhead = false;

void resumeNow(const std::shared_ptr<FiberState>& f);

// Resumes the loop's wakes that go ahead, and those they make meanwhile, until none is left.
void runAhead() {
  AheadWakes* q = tlLoop.ahead;
  if (q == nullptr || tlRunningAhead || !q->any.load(std::memory_order_acquire)) return;
  tlRunningAhead = true;
  std::vector<AheadWakes::Wake> batch;
  for (;;) {
    {
      std::lock_guard lock(q->mu);
      if (q->wakes.empty()) {
        q->any.store(false, std::memory_order_relaxed);
        break;
      }
      batch.swap(q->wakes);
    }
    for (auto& w : batch) {
      if (!w.f->suspended || w.f->seq != w.seq) continue;
      w.f->wakeResult = w.result;
      resumeNow(w.f);
    }
    batch.clear();
  }
  tlRunningAhead = false;
}

void enterWatch(FiberState* f) {
  LoopWatch* w = tlLoop.watch;
  if (w == nullptr || !watches().on.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(w->mu);
  w->enteredAt = Clock::now();
  w->label = f->label;
  w->reported = false;
}

void leaveWatch() {
  LoopWatch* w = tlLoop.watch;
  if (w == nullptr || !watches().on.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(w->mu);
  w->enteredAt = {};
}

// Switches into the coroutine until it suspends or ends. Only a loop handler calls this (never a
// coroutine), on the coroutine's own loop.
void resumeNow(const std::shared_ptr<FiberState>& f) {
  std::shared_ptr<FiberState> hold = f;
  tlCurrent = f.get();
  tlResumedAt = Clock::now();
  enterWatch(f.get());
#if FB_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stackBottom, f->stackSize);
#endif
  f->self = std::move(f->self).resume();
#if FB_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  leaveWatch();
  tlCurrent = nullptr;
  if (f->finished) f->keep.reset();
  runAhead();
}

// From inside the coroutine: back to the loop until woken.
void suspend() {
  FiberState* f = tlCurrent;
  f->suspended = true;
#if FB_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f->fakeStack, f->callerBottom, f->callerSize);
#endif
  f->caller = std::move(f->caller).resume();
#if FB_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->callerBottom, &f->callerSize);
#endif
  f->suspended = false;
}

// Wakes the coroutine out of suspension seq with result. From a handler of its own loop (a timer, a
// socket wait) it resumes at once; otherwise the wake is queued on its loop, so that a notifier
// holding locks or in the middle of its own work is never entered by the coroutine.
void wake(const std::shared_ptr<FiberState>& f, uint64_t seq, int result, bool fromLoopHandler = false) {
  if (fromLoopHandler && tlCurrent == nullptr && tlLoop.loop == f->loop) {
    if (!f->suspended || f->seq != seq) return;
    f->wakeResult = result;
    return resumeNow(f);
  }
  asio::post(*f->loop, [f, seq, result] {
    if (!f->suspended || f->seq != seq) return;
    f->wakeResult = result;
    resumeNow(f);
  });
}

// A wake that goes ahead of the handlers queued on the coroutine's loop; made from anywhere but
// the coroutine itself, and always taken up by the loop later, never inside the notifier.
void wakeAhead(const std::shared_ptr<FiberState>& f, uint64_t seq, int result) {
  AheadWakes* q = f->ahead;
  if (q == nullptr) return wake(f, seq, result);
  bool first;
  {
    std::lock_guard lock(q->mu);
    first = q->wakes.empty();
    q->wakes.push_back({f, seq, result});
    q->any.store(true, std::memory_order_release);
  }
  // A coroutine of the same loop hands over before it suspends or ends, and the loop takes the
  // wakes up then. Otherwise the loop may run no coroutine before it would sleep: a handler of its
  // own takes them up.
  if (first && !(tlCurrent != nullptr && tlLoop.ahead == q)) asio::post(*f->loop, [] { runAhead(); });
}

std::shared_ptr<FiberState> current() {
  return tlCurrent == nullptr ? nullptr : tlCurrent->shared_from_this();
}

int pollWait(int fd, short events, TimePoint deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return 0;
      ms = static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    }
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    short got = static_cast<short>(p.revents & (POLLIN | POLLOUT));
    return got != 0 ? got : events;  // an error or hang-up: the next I/O call reports it
  }
}

// A timer that ends suspension seq with result 0 at the deadline (none for kNoDeadline).
struct DeadlineTimer {
  std::optional<asio::steady_timer> timer;
  DeadlineTimer(const std::shared_ptr<FiberState>& f, uint64_t seq, TimePoint deadline) {
    if (deadline == kNoDeadline) return;
    timer.emplace(*f->loop, deadline);
    timer->async_wait([f, seq](const boost::system::error_code& ec) {
      if (!ec) wake(f, seq, 0, true);
    });
  }
  ~DeadlineTimer() {
    if (timer) timer->cancel();
  }
};

// The time limits of one loop's store waits, on one timer: it is armed at the earliest limit and
// moved only when an earlier one comes. A timer per wait would cost each store call a timer
// queued and cancelled in the reactor (and the cancelled handler run), and often a system call to
// move the reactor's own timer; a wait that ends in time here only leaves an ordered table. Used
// on the loop's thread only.
class LoopDeadlines : public std::enable_shared_from_this<LoopDeadlines> {
 public:
  class Limit;

  explicit LoopDeadlines(asio::io_context& loop) : timer_(loop) {}

 private:
  struct Entry {
    FiberState* f;  // waiting on its own stack, where its limit is, until the entry is gone
    uint64_t seq;
    Limit* limit;
  };
  using Table = std::multimap<TimePoint, Entry>;

 public:
  // One wait's limit (none for kNoDeadline): in the table while the coroutine waits, taken out
  // when it goes on, whether woken, timed out or unwound.
  class Limit {
   public:
    Limit(LoopDeadlines& d, FiberState* f, uint64_t seq, TimePoint when) : d_(d) {
      if (when == kNoDeadline) return;
      it_ = d.due_.emplace(when, Entry{f, seq, this});
      queued_ = true;
      if (when < d.armedFor_) d.arm(when);
    }
    ~Limit() {
      if (queued_) d_.due_.erase(it_);
    }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

   private:
    friend class LoopDeadlines;
    LoopDeadlines& d_;
    Table::iterator it_;
    bool queued_ = false;
  };

 private:
  void arm(TimePoint when) {
    armedFor_ = when;
    timer_.expires_at(when);  // a wait armed earlier ends as cancelled
    timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto d = self.lock()) d->fire();
    });
  }
  // Ends the waits whose limit has come; each resumes at once, as from a timer of its own.
  void fire() {
    armedFor_ = TimePoint::max();
    const TimePoint now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      const Entry e = due_.begin()->second;
      e.limit->queued_ = false;
      due_.erase(due_.begin());
      wake(e.f->shared_from_this(), e.seq, 0, true);
    }
    if (!due_.empty() && due_.begin()->first < armedFor_) arm(due_.begin()->first);
  }

  asio::steady_timer timer_;
  Table due_;
  TimePoint armedFor_ = TimePoint::max();
};

// ---- the pool for blocking work ---------------------------------------------------------------

struct BlockingPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> tasks;

  BlockingPool() {
    const int n = std::max(8, 4 * ProcessorsAvailable());
    for (int i = 0; i < n; ++i) {
      std::thread([this] {
        for (;;) {
          std::move_only_function<void()> task;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return !tasks.empty(); });
            task = std::move(tasks.front());
            tasks.pop_front();
          }
          task();  // Blocking's wrapper catches everything
        }
      }).detach();
    }
  }
};

BlockingPool& blockingPool() {
  static auto* p = new BlockingPool;  // its threads run until the process ends
  return *p;
}

// ---- readiness waits ---------------------------------------------------------------------------

// The loops' readiness sets by number, so that a kept descriptor moving to another loop can leave
// the set it was in from there; a set leaves before it is closed.
struct SetRegistry {
  std::mutex mu;
  std::unordered_map<uint64_t, int> sets;  // number -> epoll descriptor
  uint64_t next = 1;
};
SetRegistry& setRegistry() {
  static auto* r = new SetRegistry;  // loops and their sets outlive static destruction
  return *r;
}

std::atomic<uint64_t> gSetChanges{0};

// Every change the runtime makes to a readiness set goes through here, so that it is counted.
int changeSet(int ep, int op, int fd, epoll_event* ev) {
  gSetChanges.fetch_add(1, std::memory_order_relaxed);
  return ::epoll_ctl(ep, op, fd, ev);
}

void leaveSet(uint64_t set, int fd) {
  auto& r = setRegistry();
  std::lock_guard lock(r.mu);
  if (auto it = r.sets.find(set); it != r.sets.end()) (void)changeSet(it->second, EPOLL_CTL_DEL, fd, nullptr);
}

// Readiness waits of one loop's coroutines on an epoll set of the loop's own, itself in the loop's
// reactor. A descriptor stays in the set between waits, armed for one report at a time
// (EPOLLONESHOT), so a wait costs one epoll_ctl instead of registering with the loop and leaving it
// again, and the descriptor's mode is never touched. One drain of the set wakes every coroutine
// whose descriptor reported. A descriptor closed by its owner leaves the set by itself; a number
// reused for another socket is then simply added again.
//
// A kept descriptor (KeptFd) stays armed instead, edge-triggered for reading and writing: a report
// that finds no waiter, or more than its waiter asked for, is remembered for the next wait on it.
//
// The set is in the loop's reactor for the loop's life, edge-triggered, with an operation that
// never completes: each report the set gets schedules a drain. A wait the reactor completes (as
// Asio's own waits do) would have to be armed again after every drain, and the reactor arms a wait
// that finds its queue empty with an epoll_ctl of its own.
struct FdPoller;

struct SetReports : asio::detail::reactor_op {
  FdPoller* poller;
  explicit SetReports(FdPoller* p) : reactor_op(boost::system::error_code(), &perform, &complete), poller(p) {}
  static status perform(reactor_op* op);
  // Called only to destroy it (the set leaving the reactor, or the reactor shutting down).
  static void complete(void* owner, asio::detail::operation* op, const boost::system::error_code&, std::size_t) {
    if (owner == nullptr) delete static_cast<SetReports*>(op);
  }
};

struct FdPoller {
  struct Waiter {
    std::shared_ptr<FiberState> f;
    uint64_t seq = 0;
    short asked = 0;
    bool kept = false;
  };
  asio::io_context* loop = nullptr;
  uint64_t id = 0;  // its number in the registry
  int ep = -1;
  asio::detail::reactor* reactor = nullptr;
  asio::detail::reactor::per_descriptor_data inReactor = nullptr;
  bool broken = false;  // the loop could not wait on the set
  std::unordered_map<int, Waiter> waiting;  // descriptor -> the coroutine waiting on it
  std::unordered_set<int> inSet;             // descriptors last known to be in the set, armed once
  std::unordered_map<int, short> kept;       // kept descriptors -> readiness reported to no waiter yet
  std::shared_ptr<LoopDeadlines> deadlines;  // the time limits of the waits above

  explicit FdPoller(asio::io_context& l) : loop(&l), deadlines(std::make_shared<LoopDeadlines>(l)) {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    reactor = &asio::use_service<asio::detail::reactor>(l);
    reactor->init_task();
    if (reactor->register_internal_descriptor(asio::detail::reactor::read_op, ep, inReactor, new SetReports(this)) != 0) {
      // The loop cannot wait on the set: waits go through the loop's own registration.
      broken = true;
    }
    auto& r = setRegistry();
    std::lock_guard lock(r.mu);
    id = r.next++;
    r.sets.emplace(id, ep);
  }
  ~FdPoller() {
    if (ep < 0) return;
    {
      auto& r = setRegistry();
      std::lock_guard lock(r.mu);
      r.sets.erase(id);
    }
    if (inReactor != nullptr) {
      reactor->deregister_internal_descriptor(ep, inReactor);
      reactor->cleanup_descriptor_data(inReactor);
    }
    ::close(ep);
  }
  FdPoller(const FdPoller&) = delete;
  FdPoller& operator=(const FdPoller&) = delete;

  // The set has reports (on the loop, from its reactor's handler for it). They are taken up at
  // once, and the coroutines they wake go ahead of the handlers queued on the loop: each holds a
  // store connection that others may be waiting for, and a drain posted behind the queue would make
  // the reply wait out the queue a second time. The coroutines are resumed by the loop afterwards
  // (Event::NotifyAhead's queue), never inside the reactor's call.
  void reported() { drain(); }

  // Arms fd for one report of events; false with errno set when the set refuses it.
  bool watch(int fd, short events) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    if (events & POLLIN) ev.events |= EPOLLIN;
    if (events & POLLOUT) ev.events |= EPOLLOUT;
    ev.data.fd = fd;
    const bool known = inSet.contains(fd);
    int rc = changeSet(ep, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc < 0 && errno == (known ? ENOENT : EEXIST)) {
      rc = changeSet(ep, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    }
    if (rc < 0) {
      inSet.erase(fd);
      return false;
    }
    inSet.insert(fd);
    return true;
  }

  void forget(int fd) {
    (void)changeSet(ep, EPOLL_CTL_DEL, fd, nullptr);
    inSet.erase(fd);
  }

  // Takes fd into the set for good, leaving the set `from` it was kept in; false with errno set
  // when the set refuses it. Adding it reports what it is ready for now, so nothing remembered
  // from an earlier stay here counts.
  bool keep(int fd, uint64_t from) {
    if (from != 0) leaveSet(from, fd);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    int rc = changeSet(ep, EPOLL_CTL_ADD, fd, &ev);
    if (rc < 0 && errno == EEXIST) rc = changeSet(ep, EPOLL_CTL_MOD, fd, &ev);  // armed once before
    if (rc < 0) return false;
    inSet.erase(fd);
    kept[fd] = 0;
    return true;
  }

  // Wakes the coroutines whose descriptors reported, ahead of the loop's queued handlers. They are
  // taken out of the table first: a woken coroutine may wait again before the next drain.
  void drain() {
    std::vector<std::pair<Waiter, short>> ready;
    epoll_event evs[64];
    for (;;) {
      const int n = ::epoll_wait(ep, evs, 64, 0);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        const uint32_t got = evs[i].events;
        short seen = 0;
        if (got & EPOLLIN) seen |= POLLIN;
        if (got & EPOLLOUT) seen |= POLLOUT;
        // An error or hang-up: the next I/O call reports it, whatever it waits for.
        if (got & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) seen |= POLLIN | POLLOUT;
        auto it = waiting.find(fd);
        if (it == waiting.end()) {
          if (auto k = kept.find(fd); k != kept.end()) k->second = static_cast<short>(k->second | seen);
          continue;
        }
        const short asked = it->second.asked;
        short result = static_cast<short>(seen & asked);
        if (it->second.kept) {
          // The rest is remembered; a report of only the rest leaves the waiter waiting.
          if (auto k = kept.find(fd); k != kept.end()) k->second = static_cast<short>(k->second | (seen & ~asked));
          if (result == 0) continue;
        } else if (result == 0) {
          result = asked;
        }
        ready.emplace_back(std::move(it->second), result);
        waiting.erase(it);
      }
      if (n < 64) break;
    }
    for (auto& [w, result] : ready) wakeAhead(w.f, w.seq, result);
  }
};

SetReports::status SetReports::perform(reactor_op* op) {
  static_cast<SetReports*>(op)->poller->reported();
  return not_done;
}

thread_local std::unique_ptr<FdPoller> tlPoller;

FdPoller& loopPoller() {
  if (!tlPoller || tlPoller->loop != tlLoop.loop) tlPoller = std::make_unique<FdPoller>(*tlLoop.loop);
  return *tlPoller;
}

// The wait through the loop's own registration, for the rare case the poller cannot take: a
// second coroutine of the same loop waiting on a descriptor another one waits on, or a loop whose
// set could not be made. Waiting through Asio switches the descriptor to non-blocking mode, which
// it would keep; the mode it had is put back afterwards.
int waitFdOnLoop(const std::shared_ptr<FiberState>& f, int fd, short events, TimePoint deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  asio::posix::stream_descriptor sd(*f->loop);
  boost::system::error_code ec;
  sd.assign(fd, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  const uint64_t seq = ++f->seq;
  if (events & POLLIN) {
    sd.async_wait(asio::posix::stream_descriptor::wait_read, [f, seq](const boost::system::error_code& e) {
      if (e != asio::error::operation_aborted) wake(f, seq, POLLIN, true);
    });
  }
  if (events & POLLOUT) {
    sd.async_wait(asio::posix::stream_descriptor::wait_write, [f, seq](const boost::system::error_code& e) {
      if (e != asio::error::operation_aborted) wake(f, seq, POLLOUT, true);
    });
  }
  int result;
  {
    DeadlineTimer timer(f, seq, deadline);
    suspend();
    result = f->wakeResult;
  }
  (void)sd.release();  // the descriptor stays its owner's; the pending waits end as cancelled
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags);
  return result;
}

thread_local LocalMap tlLocals;

}  // namespace

// ---- the public calls ---------------------------------------------------------------------------

void BindLoop(asio::io_context& loop) {
  tlLoop.loop = &loop;
  tlLoop.index = gNextLoopIndex.fetch_add(1, std::memory_order_relaxed);
  auto* w = new LoopWatch;  // lives as long as the loop's thread, which runs until the process ends
  tlLoop.watch = w;
  tlLoop.ahead = newAheadWakes();
  auto& reg = watches();
  std::lock_guard lock(reg.mu);
  reg.loops.push_back(w);
}

bool HasLoop() { return tlLoop.loop != nullptr; }

int LoopIndex() { return tlLoop.loop != nullptr ? tlLoop.index : -1; }

uint64_t ReadinessSetChanges() { return gSetChanges.load(std::memory_order_relaxed); }

bool OnFiber() { return tlCurrent != nullptr; }

void SpawnHere(std::move_only_function<void()> fn, std::string label, bool queued) {
  auto f = std::make_shared<FiberState>();
  f->loop = tlLoop.loop;
  f->ahead = tlLoop.ahead;
  f->fn = std::move(fn);
  f->label = std::move(label);
  f->keep = f;
  FiberState* raw = f.get();
  CachedStack stack;
#if FB_FIBER_ASAN
  stack.bottom = &raw->stackBottom;
  stack.size = &raw->stackSize;
#endif
  f->self = ctx::fiber(std::allocator_arg, stack, [raw](ctx::fiber&& caller) {
#if FB_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &raw->callerBottom, &raw->callerSize);
#endif
    raw->caller = std::move(caller);
    try {
      raw->fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "coroutine %s failed: %s\n", raw->label.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "coroutine %s failed\n", raw->label.c_str());
    }
    raw->fn = nullptr;  // its captures end on their own stack
    raw->locals.clear();
    raw->finished = true;
#if FB_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, raw->callerBottom, raw->callerSize);
#endif
    return std::move(raw->caller);
  });
  if (tlCurrent == nullptr && !queued) {
    resumeNow(f);
  } else {
    asio::post(*f->loop, [f] { resumeNow(f); });
  }
}

namespace {

// Suspends f until the poller reports fd (armed by the caller) or the deadline passes.
int awaitReport(FdPoller& poller, const std::shared_ptr<FiberState>& f, int fd, short events, TimePoint deadline,
                bool kept) {
  const uint64_t seq = ++f->seq;
  poller.waiting.emplace(fd, FdPoller::Waiter{f, seq, events, kept});
  int result;
  {
    LoopDeadlines::Limit limit(*poller.deadlines, f.get(), seq, deadline);
    suspend();
    result = f->wakeResult;
  }
  if (auto it = poller.waiting.find(fd); it != poller.waiting.end() && it->second.seq == seq) {
    // Ended by its deadline. A one-shot arming must not report to a later waiter what it was made
    // for this one; a kept descriptor remembers later reports anyway.
    poller.waiting.erase(it);
    if (!kept) poller.forget(fd);
  }
  return result;
}

}  // namespace

int WaitFd(int fd, short events, TimePoint deadline) {
  auto f = current();
  if (!f) return pollWait(fd, events, deadline);
  if (deadline != kNoDeadline && deadline <= Clock::now()) return 0;
  FdPoller& poller = loopPoller();
  if (poller.ep < 0 || poller.broken || poller.waiting.contains(fd)) return waitFdOnLoop(f, fd, events, deadline);
  if (!poller.watch(fd, events)) return -1;
  return awaitReport(poller, f, fd, events, deadline, false);
}

KeptFd::~KeptFd() {
  if (set_ != 0) leaveSet(set_, fd_);
}

int KeptFd::Wait(short events, TimePoint deadline) {
  auto f = current();
  if (!f) return pollWait(fd_, events, deadline);
  if (deadline != kNoDeadline && deadline <= Clock::now()) return 0;
  FdPoller& poller = loopPoller();
  if (poller.ep < 0 || poller.broken || poller.waiting.contains(fd_)) return waitFdOnLoop(f, fd_, events, deadline);
  if (set_ != poller.id) {
    const uint64_t from = std::exchange(set_, 0);
    if (!poller.keep(fd_, from)) return -1;
    set_ = poller.id;
  }
  // Readiness reported since the last wait on this loop: the caller tries its I/O at once.
  short& pending = poller.kept[fd_];
  if (const short have = static_cast<short>(pending & events); have != 0) {
    pending = static_cast<short>(pending & ~have);
    return have;
  }
  return awaitReport(poller, f, fd_, events, deadline, true);
}

void SleepUntil(TimePoint when) {
  auto f = current();
  if (!f) {
    std::this_thread::sleep_until(when);
    return;
  }
  const uint64_t seq = ++f->seq;
  DeadlineTimer timer(f, seq, when);
  suspend();
}

void YieldIfRanFor(Clock::duration slice) {
  if (tlCurrent == nullptr) return;
  const auto now = Clock::now();
  if (now - tlResumedAt < slice) return;
  SleepUntil(now);  // a timer already due: the loop runs what is ready, then this coroutine again
}

namespace {
std::atomic<PauseObserver> gPauseObserver{nullptr};
}  // namespace

void SetPauseObserverForTest(PauseObserver observer) { gPauseObserver.store(observer, std::memory_order_release); }

void SleepFor(Clock::duration d) {
  if (PauseObserver observe = gPauseObserver.load(std::memory_order_acquire)) observe(d);
  SleepUntil(Clock::now() + d);
}

bool Event::WaitUntil(TimePoint deadline) {
  if (auto f = current()) {
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      if (notified_) return true;
      seq = ++f->seq;
      fiber_ = f;
      seq_ = seq;
    }
    {
      DeadlineTimer timer(f, seq, deadline);
      suspend();
    }
    std::lock_guard lock(mu_);
    fiber_.reset();
    return notified_;
  }
  // The word goes from 0 to 2 while a thread may sleep on it, so that a notifier knows to wake it.
  uint32_t expected = 0;
  word_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
  while (word_.load(std::memory_order_acquire) != 1) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != kNoDeadline) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tsp = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 2, tsp, nullptr, 0);
  }
  std::lock_guard lock(mu_);
  return notified_;
}

void Event::Notify() { notify(false); }

void Event::NotifyAhead() { notify(true); }

void Event::notify(bool ahead) {
  std::shared_ptr<detail::FiberState> f;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (notified_) return;
    notified_ = true;
    f = std::move(fiber_);
    seq = seq_;
    // Only a thread that may be asleep on the word is woken: a coroutine waiter, or none yet, costs
    // no system call.
    if (word_.exchange(1, std::memory_order_acq_rel) == 2) {
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
  // The waiter may end (and the event go) as soon as the lock is released; the wake works on copies,
  // and the coroutine's loop takes it up without the notifier holding anything.
  if (!f) return;
  if (ahead) {
    wakeAhead(f, seq, 1);
  } else {
    wake(f, seq, 1);
  }
}

bool Event::Notified() {
  std::lock_guard lock(mu_);
  return notified_;
}

void Mutex::lock() {
  std::unique_lock lock(mu_);
  if (!locked_) {
    locked_ = true;
    return;
  }
  Event turn;
  waiters_.push_back(&turn);
  lock.unlock();
  turn.WaitUntil(kNoDeadline);  // the unlocking holder hands the mutex over, still locked
}

void Mutex::unlock() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Event* next = waiters_.front();
  waiters_.pop_front();
  next->Notify();
}

namespace detail {

void submitBlocking(std::move_only_function<void()> task) {
  auto& p = blockingPool();
  {
    std::lock_guard lock(p.mu);
    p.tasks.push_back(std::move(task));
  }
  p.cv.notify_one();
}

void* localSlot(const void* key, void* (*make)(), void (*destroy)(void*)) {
  LocalMap& m = tlCurrent != nullptr ? tlCurrent->locals : tlLocals;
  return m.find(key, make, destroy);
}

}  // namespace detail

void StartLoopWatchdog(std::chrono::milliseconds limit, BlockedReport report) {
  auto& reg = watches();
  // A later call sets the limit and the report of the running check.
  reg.limitMs.store(limit.count());
  reg.report.store(report);
  if (reg.on.exchange(true)) return;
  std::thread([] {
    auto& r = watches();
    for (;;) {
      const std::chrono::milliseconds limit(r.limitMs.load());
      const BlockedReport report = r.report.load();
      std::this_thread::sleep_for(std::max(limit / 5, std::chrono::milliseconds(1)));
      std::vector<LoopWatch*> loops;
      {
        std::lock_guard lock(r.mu);
        loops = r.loops;
      }
      const auto now = Clock::now();
      for (LoopWatch* w : loops) {
        std::string label;
        std::chrono::milliseconds ran{};
        {
          std::lock_guard lock(w->mu);
          if (w->enteredAt == Clock::time_point{} || w->reported) continue;
          ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - w->enteredAt);
          if (ran < limit) continue;
          w->reported = true;
          label = w->label;
        }
        report(label, ran);
      }
    }
  }).detach();
}

}  // namespace base::fiber
