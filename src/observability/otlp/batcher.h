#pragma once
// A queue drained by one background thread in batches: after the schedule delay, or at once when
// a full batch waits. Items beyond the queue's size are dropped, so a slow collector never blocks
// the code that produces telemetry.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "observability/otlp/otlp.h"

namespace otlp {

inline base::Error DeadlineExceeded() { return base::Error("context deadline exceeded", "deadline"); }

template <class T>
class Batcher {
 public:
  using ExportFn = std::function<base::Status(Deadline, std::vector<T>)>;

  Batcher(BatchSettings settings, ExportFn exportFn)
      : settings_(settings), export_(std::move(exportFn)), thread_([this] { run(); }) {}
  // Without a Shutdown (the process is ending) whatever is queued is dropped, not sent.
  ~Batcher() { (void)Shutdown(std::chrono::steady_clock::now()); }
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  void Add(T item) {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= settings_.maxQueueSize) return;
    queue_.push_back(std::move(item));
    if (queue_.size() >= settings_.maxExportBatchSize) cv_.notify_all();
  }

  // Exports everything queued, then stops; later Adds are dropped. The deadline bounds the
  // remaining exports; passing it gives the deadline error.
  base::Status Shutdown(Deadline deadline) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return {};
      stopping_ = true;
      shutdownDeadline_ = deadline;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    return shutdownResult_;
  }

 private:
  std::vector<T> takeBatch() {
    size_t n = std::min(queue_.size(), settings_.maxExportBatchSize);
    std::vector<T> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      auto wake = std::chrono::steady_clock::now() + settings_.scheduleDelay;
      cv_.wait_until(lk, wake, [&] { return stopping_ || queue_.size() >= settings_.maxExportBatchSize; });
      if (stopping_) break;
      while (!queue_.empty() && !stopping_) {
        auto batch = takeBatch();
        lk.unlock();
        if (auto st = export_(std::chrono::steady_clock::now() + settings_.exportTimeout, std::move(batch)); !st) {
          ReportError(st.error());
        }
        lk.lock();
        if (queue_.size() < settings_.maxExportBatchSize) break;
      }
    }
    // Drain within the shutdown's deadline.
    while (!queue_.empty()) {
      auto deadline = std::min(shutdownDeadline_, std::chrono::steady_clock::now() + settings_.exportTimeout);
      if (std::chrono::steady_clock::now() >= shutdownDeadline_) {
        queue_.clear();
        shutdownResult_ = std::unexpected(DeadlineExceeded());
        break;
      }
      auto batch = takeBatch();
      lk.unlock();
      auto st = export_(deadline, std::move(batch));
      lk.lock();
      if (!st) shutdownResult_ = st;
    }
  }

  const BatchSettings settings_;
  ExportFn export_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool stopping_ = false;
  Deadline shutdownDeadline_{};
  base::Status shutdownResult_;
  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace otlp
