// Where request handlers run: as coroutines on the socket I/O loops (the default), where a store
// call suspends its handler instead of blocking the loop, or on the worker pool when the threads
// model is chosen, whose handlers block on MySQL and Redis and so never run on the I/O threads.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fiber.h"
#include "base/processors.h"
#include "http/http.h"
#include "http/threads_impl.h"

namespace http {
namespace {

int cores() { return base::ProcessorsAvailable(); }

struct ThreadSettings {
  std::mutex mu;
  int ioThreads = 0;
  int workerThreads = 0;
  bool started = false;
};

ThreadSettings& settings() {
  static ThreadSettings s;
  return s;
}

TaskPool& pool() {
  // Lives until the process ends: handlers may still run while static destructors do.
  static TaskPool* p = [] {
    auto& s = settings();
    std::lock_guard lock(s.mu);
    s.started = true;
    int n = s.workerThreads > 0 ? s.workerThreads : std::max(8, 4 * cores());
    return new TaskPool("http worker", n);
  }();
  return *p;
}

// A large body leaves free memory behind (the parsed JSON of it too); glibc keeps it unless asked.
constexpr size_t kLargeBodyBytes = 1u << 20;
// Blocks this large are mapped on their own and unmapped when freed. Without a fixed threshold
// glibc raises it to the size of the last such block freed, and then keeps every later body in
// its arenas.
constexpr int kMapOwnBlocksFrom = 1 << 20;
// Free memory an arena keeps at its top instead of giving it back to the kernel. At glibc's default
// (128 KiB, fixed once the threshold above is set) every answer of a few hundred kilobytes was
// returned when freed and faulted back in page by page by the next one, which cost more than
// rendering it. Large bodies still give theirs back through releaseMemoryAfter.
constexpr int kKeepFreeTopUpTo = 16 << 20;
// What all the arenas keep (one per busy thread, up to eight per processor, each its free top and
// the free chunks inside it) adds up after a load, or after clients that made the server hold
// their answers, to far more than the live heap; nothing a request frees shows in the resident
// size until it is trimmed. So a thread of its own trims every kTrimEvery, outside the loops and
// the requests, unless the process is already at the least a trim ever left it (within
// kTrimSlack): one trim per period at most, each costing a walk of the arenas' free lists.
constexpr auto kTrimEvery = std::chrono::seconds(5);
constexpr size_t kTrimSlack = 1u << 20;
// malloc_trim gives back the free pages inside every arena, but not the free top of a thread's own
// arena: glibc shrinks that only from a free in the arena itself, and only once the top is past the
// trim threshold, which stays high so that answers reuse it. The loops' arenas, where the requests
// allocate, so kept their largest top after a load. For a trim the threshold is lowered to
// kTrimTopsTo, and each loop frees a block of kNudgeBytes (enough for glibc to look at its top)
// so that its arena gives its top back; then the threshold goes back up. Under load this costs
// each loop, once per trim, the page faults of growing its top again.
constexpr int kTrimTopsTo = 128 << 10;
constexpr size_t kNudgeBytes = 64u << 10;
// How long a trim waits for the loops before it puts the threshold back (a loop still busy then
// frees its block later, under the high threshold: its top stays until the next trim).
constexpr auto kNudgeWait = std::chrono::seconds(1);

size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void trimArenas() {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  mallopt(M_TRIM_THRESHOLD, kTrimTopsTo);
  {
    std::lock_guard lock(pending->mu);
    pending->left = internal::postToEveryLoop([pending] {
      // volatile: the block is really taken from this thread's arena and freed into it.
      void* volatile block = std::malloc(kNudgeBytes);
      std::free(block);
      std::lock_guard lock(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait_for(lock, kNudgeWait, [&] { return pending->left == 0; });
  }
  mallopt(M_TRIM_THRESHOLD, kKeepFreeTopUpTo);
  malloc_trim(0);
}

void trimOnATimer() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
  size_t least = residentBytes();
  for (;;) {
    std::this_thread::sleep_for(kTrimEvery);
    const size_t before = residentBytes();
    if (before == 0) return;  // no /proc: nothing to go by
    if (before < least + kTrimSlack) {
      least = std::min(least, before);
      continue;
    }
    trimArenas();
    least = std::min(least, residentBytes());
  }
}

}  // namespace

struct TaskPool::Impl {
  std::string name;
  bool background = false;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> tasks;
  std::vector<std::thread> threads;

  void run() {
    if (background) {
      // Linux gives each thread its own nice value: the pool's work yields to the request
      // workers when both want the processors.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    }
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return !tasks.empty(); });
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        logging::Error(logging::Context::Background(), "worker task failed", "pool", name, "error", e.what());
      } catch (...) {
        logging::Error(logging::Context::Background(), "worker task failed", "pool", name, "error",
                       "unknown exception");
      }
    }
  }
};

TaskPool::TaskPool(std::string name, int threads, bool background) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->background = background;
  for (int i = 0; i < std::max(1, threads); ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
}

// Pools live until the process ends (their threads are never joined).
TaskPool::~TaskPool() {
  for (auto& t : impl_->threads) t.detach();
  (void)impl_.release();
}

TaskPool& WholeListPool() {
  // Lives until the process ends, as the workers do.
  static auto* p = new TaskPool("whole list", std::max(4, cores()), true);
  return *p;
}

void TaskPool::Submit(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->cv.notify_one();
}

void ConfigureThreads(int ioThreads, int workerThreads) {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  if (s.started) {
    logging::Warn(logging::Context::Background(),
                  "http threads already started; ConfigureThreads ignored");
    return;
  }
  s.ioThreads = ioThreads;
  s.workerThreads = workerThreads;
}

void RunOnWorker(std::function<void()> f) { pool().Submit(std::move(f)); }

namespace internal {

int ioThreadCount() {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  s.started = true;
  return s.ioThreads > 0 ? s.ioThreads : cores();
}

void submitToWorkers(std::move_only_function<void()> task) { pool().Submit(std::move(task)); }

bool handlersOnCoroutines() {
  static const bool on = [] {
    const char* v = std::getenv("FB_SERVING_MODEL");
    return v == nullptr || std::string_view(v) != "threads";
  }();
  return on;
}

void submitFor(const RouteTraits& traits, std::move_only_function<void()> task, std::string label, bool queued) {
  if (traits.pool != nullptr) return traits.pool->Submit(std::move(task));
  if (handlersOnCoroutines() && base::fiber::HasLoop()) {
    return base::fiber::SpawnHere(std::move(task), std::move(label), queued);
  }
  pool().Submit(std::move(task));
}

void loopStarted(boost::asio::io_context& loop) { base::fiber::BindLoop(loop); }

void startLoopWatchdogFromEnv() {
  const char* v = std::getenv("FB_LOOP_WATCHDOG_MS");
  if (v == nullptr || *v == '\0') return;
  const long ms = std::strtol(v, nullptr, 10);
  if (ms <= 0) return;
  base::fiber::StartLoopWatchdog(std::chrono::milliseconds(ms), [](const std::string& label, std::chrono::milliseconds ran) {
    logging::Error(logging::Context::Background(), "http loop blocked", "request", label, "ms",
                   static_cast<int64_t>(ran.count()));
  });
}

void mapLargeBlocksApart() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kMapOwnBlocksFrom);
    mallopt(M_TRIM_THRESHOLD, kKeepFreeTopUpTo);
    std::thread(trimOnATimer).detach();
  });
}

// One trim at a time; a request that ends during a trim has it run once more, so the last of a
// burst is always followed by one.
void releaseMemoryAfter(size_t bodyBytes) {
  if (bodyBytes < kLargeBodyBytes) return;
  static std::atomic<bool> busy{false};
  static std::atomic<bool> pending{false};
  pending.store(true);
  for (;;) {
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true)) return;
    pending.store(false);
    malloc_trim(0);
    busy.store(false);
    if (!pending.load()) return;
  }
}

}  // namespace internal
}  // namespace http
