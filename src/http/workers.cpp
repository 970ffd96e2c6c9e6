// The worker pool that runs request handlers. Handlers may block on MySQL and Redis for a long
// time, so they never run on the socket I/O threads.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "http/http.h"
#include "http/threads_impl.h"

namespace http {
namespace {

int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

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

class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }

  void submit(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        logging::Error(logging::Context::Background(), "worker task failed", "error", e.what());
      } catch (...) {
        logging::Error(logging::Context::Background(), "worker task failed", "error",
                       "unknown exception");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

WorkerPool& pool() {
  // Lives until the process ends: handlers may still run while static destructors do.
  static WorkerPool* p = [] {
    auto& s = settings();
    std::lock_guard lock(s.mu);
    s.started = true;
    int n = s.workerThreads > 0 ? s.workerThreads : std::max(8, 4 * cores());
    return new WorkerPool(n);
  }();
  return *p;
}

}  // namespace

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

void RunOnWorker(std::function<void()> f) { pool().submit(std::move(f)); }

namespace internal {

int ioThreadCount() {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  s.started = true;
  return s.ioThreads > 0 ? s.ioThreads : cores();
}

void submitToWorkers(std::move_only_function<void()> task) { pool().submit(std::move(task)); }

}  // namespace internal
}  // namespace http
