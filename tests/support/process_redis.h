#pragma once
// Points the process-wide Redis client at one of the test servers for the life of a fixture, and
// puts the Redis settings back afterwards.
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/redis.h"

namespace testsupport {

inline std::string RandomHex() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

inline std::optional<std::string> EnvValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Puts the listed environment variables back as they were.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline const std::vector<std::string> kRedisEnv = {"redisAddr", "redisClusterAddrs", "redisUser",
                                                   "redisPass", "redisDB",           "skipTLS"};

class ProcessRedis {
 public:
  const std::vector<std::string> kNames = {"redisAddr", "redisClusterAddrs", "redisUser", "redisPass",
                                           "redisDB",   "skipTLS"};
  ProcessRedis() {
    for (const auto& n : kNames) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~ProcessRedis() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
    core::ResetRedisForTest();
  }
  ProcessRedis(const ProcessRedis&) = delete;
  ProcessRedis& operator=(const ProcessRedis&) = delete;

  // cluster: the cluster or the single node; nullopt: no server at all. False when the chosen
  // test server is not configured.
  bool Use(std::optional<bool> cluster) {
    auto single = EnvValue("redisAddr");
    auto clusterAddrs = EnvValue("FB_TEST_REDIS_CLUSTER_ADDRS");
    for (const auto& n : kNames) unsetenv(n.c_str());
    setenv("skipTLS", "true", 1);
    core::ResetRedisForTest();
    if (!cluster) return true;
    if (*cluster) {
      if (!clusterAddrs) return false;
      setenv("redisClusterAddrs", clusterAddrs->c_str(), 1);
    } else {
      if (!single) return false;
      setenv("redisAddr", single->c_str(), 1);
    }
    core::ResetRedisForTest();
    return core::GetRedis() != nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
