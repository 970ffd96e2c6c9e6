#pragma once
// The server-side scripts (EVALSHA, or EVAL after NOSCRIPT) that this process's Redis client
// finished while one lives, each with its error text (empty when it succeeded): how a test waits
// for a renewal that runs on a thread of its own to come back before it moves on.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/redis.h"
#include "support/eventually.h"

namespace testsupport {

class ScriptRuns {
 public:
  ScriptRuns() {
    core::SetRedisCommandObserver([this](const core::RedisCommandEvent& e) {
      if (e.name != "evalsha" && e.name != "eval") return;
      if (e.err != nullptr && e.err->message.starts_with("NOSCRIPT")) return;  // sent again as EVAL
      std::lock_guard lock(mu_);
      errors_.push_back(e.err != nullptr ? e.err->message : std::string());
    });
  }
  ~ScriptRuns() { core::SetRedisCommandObserver(nullptr); }
  ScriptRuns(const ScriptRuns&) = delete;
  ScriptRuns& operator=(const ScriptRuns&) = delete;

  // The error text of the n-th run (from 1) once it has finished; nullopt when it never comes.
  std::optional<std::string> Await(size_t n) {
    std::optional<std::string> out;
    eventually([&] {
      std::lock_guard lock(mu_);
      if (errors_.size() >= n) out = errors_[n - 1];
      return out.has_value();
    });
    return out;
  }

  // Waits for the n-th run (from 1) that failed; false when it never comes.
  bool AwaitFailed(size_t n) {
    return eventually([&] {
      std::lock_guard lock(mu_);
      size_t failed = 0;
      for (const auto& e : errors_) failed += e.empty() ? 0 : 1;
      return failed >= n;
    });
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return errors_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
};

}  // namespace testsupport
