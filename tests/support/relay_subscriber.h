#pragma once
// The messages of the display relay channel for one food bank, collected on a thread of their own,
// as the outside display relay would receive them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "core/relay.h"

namespace testsupport {

// Messages of the channel for one food bank, collected on a thread of their own.
class RelaySubscriber {
 public:
  explicit RelaySubscriber(int64_t fb) : fb_(fb) {
    auto sub = core::GetRedis()->Subscribe({std::string(core::kSlideshowRelayChannel)});
    EXPECT_TRUE(sub);
    if (sub) sub_ = std::move(*sub);
    reader_ = std::thread([this] {
      while (sub_ && !stop_) {
        auto m = sub_->Receive();
        if (!m) {
          if (stop_) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(m->payload, nullptr, false);
        if (!j.is_object() || j.value("fbID", int64_t{0}) != fb_) continue;
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(j));
        cv_.notify_all();
      }
    });
    // Subscribe returns once the node has confirmed the subscription: what is published from now
    // on reaches it.
  }
  ~RelaySubscriber() {
    stop_ = true;
    if (sub_) sub_->Close();
    if (reader_.joinable()) reader_.join();
  }
  // The n-th message, waiting up to the time (by default a limit no loaded machine comes near).
  std::optional<nlohmann::ordered_json> wait(size_t n,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
    if (messages_.size() < n) return std::nullopt;
    return messages_[n - 1];
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  int64_t fb_;
  std::unique_ptr<core::RedisSubscription> sub_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> messages_;
};

}  // namespace testsupport
