#pragma once
// Header-only on "http/http.h", like recording_writer.h.
// A detachable answer as a browser's event stream sees it: the bytes written, flushes that can be
// held (a browser that stops reading), and a client that can go away.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"

namespace testsupport {

class StreamWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lk(mu_);
    if (!committed_) status_ = status;
  }
  void Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    committed_ = true;
    pending_.append(data);
  }
  void Flush() override {
    std::unique_lock lk(mu_);
    committed_ = true;
    ++flushes_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !held_ || gone_; });
    body_ += pending_;
    pending_.clear();
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lk(mu_);
    body_ += pending_;
    pending_.clear();
    ++closes_;
    cv_.notify_all();
  }
  int Status() const override {
    std::lock_guard lk(mu_);
    return status_;
  }
  bool Written() const override {
    std::lock_guard lk(mu_);
    return committed_;
  }
  size_t Size() const override {
    std::lock_guard lk(mu_);
    return body_.size();
  }
  bool ClientGone() const override {
    std::lock_guard lk(mu_);
    return gone_;
  }
  void OnClientGone(std::function<void()> f) override {
    std::unique_lock lk(mu_);
    if (gone_) {
      lk.unlock();
      f();
      return;
    }
    goneCallbacks_.push_back(std::move(f));
  }

  // The browser stops reading: the next flush waits until Release.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void Leave() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lk(mu_);
      gone_ = true;
      callbacks.swap(goneCallbacks_);
      cv_.notify_all();
    }
    for (auto& f : callbacks) f();
  }

  std::string Body() const {
    std::lock_guard lk(mu_);
    return body_;
  }
  int Closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  // Waits (at most a minute, a guard no loaded machine comes near) until the delivered body contains text.
  bool WaitFor(const std::string& text) { return waitUntil([&] { return body_.find(text) != std::string::npos; }); }
  bool WaitForFlushes(int n) { return waitUntil([&] { return flushes_ >= n; }); }
  bool WaitForClose() { return waitUntil([&] { return closes_ > 0; }); }

 private:
  template <class P>
  bool waitUntil(P pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), pred);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  http::Headers headers_;
  int status_ = 200;
  bool committed_ = false;
  bool held_ = false;
  bool gone_ = false;
  std::string pending_;
  std::string body_;
  int flushes_ = 0;
  int closes_ = 0;
  std::vector<std::function<void()>> goneCallbacks_;
};

}  // namespace testsupport
