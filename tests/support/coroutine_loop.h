#pragma once
// An event loop on a thread of its own, bound for coroutines as the server's loops are.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/fiber.h"

namespace testsupport {

// An event loop's context that lasts as long as the process, as the server's loops do: a thread
// that wakes a coroutine of the loop (a blocking task ending, a pool handing over a connection) may
// still be inside its post to the loop when the coroutine has already run on and the test ended.
inline boost::asio::io_context& processLongContext() {
  static std::mutex mu;
  static auto* all = new std::vector<std::unique_ptr<boost::asio::io_context>>;  // reachable for good
  std::lock_guard lock(mu);
  return *all->emplace_back(std::make_unique<boost::asio::io_context>(1));
}

class CoroutineLoop {
 public:
  CoroutineLoop() : guard_(boost::asio::make_work_guard(ioc_)) {
    std::promise<int> bound;
    auto index = bound.get_future();
    thread_ = std::thread([this, &bound] {
      base::fiber::BindLoop(ioc_);
      bound.set_value(base::fiber::LoopIndex());
      ioc_.run();
    });
    index_ = index.get();
  }
  ~CoroutineLoop() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  CoroutineLoop(const CoroutineLoop&) = delete;
  CoroutineLoop& operator=(const CoroutineLoop&) = delete;

  // Starts fn as a coroutine on the loop; it runs up to its first suspension before the loop
  // takes up anything posted after it.
  void spawn(std::move_only_function<void()> fn) {
    boost::asio::post(ioc_, [fn = std::move(fn)]() mutable { base::fiber::SpawnHere(std::move(fn), "test"); });
  }
  // Returns once the loop has run everything posted before: a coroutine spawned before has
  // reached its first suspension (or ended).
  void sync() {
    std::promise<void> done;
    auto f = done.get_future();
    boost::asio::post(ioc_, [&done] { done.set_value(); });
    f.wait();
  }
  // base::fiber::LoopIndex() on this loop.
  int index() const { return index_; }

 private:
  boost::asio::io_context& ioc_ = processLongContext();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  int index_ = -1;
};

}  // namespace testsupport
