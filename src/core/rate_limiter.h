#pragma once
// The global per-address rate limiter of the public listener.
#include <cstdint>
#include <mutex>

#include "http/http.h"

namespace core {

struct GlobalRateLimiterEnv {
  double rpm = 60;
  double buffer = -1;  // -1 when unset or unparsable
};

// Reads OstrevanGlobalRPM and OstrevanGlobalBuffer.
GlobalRateLimiterEnv GetGlobalRateLimiterEnvDetails();

class RateLimiter {
 public:
  // secondsPerLeak = 60 / rpm; the bucket size is rpm, or the buffer when it is above 0.
  void Configure(const GlobalRateLimiterEnv& env);
  // Reconciles the configuration with the values the instances share through Redis.
  void VerifyWithRedis();
  double SecondsPerLeak() const;
  double CallLimit() const;
  // Drops up to maxRemovals idle address buckets.
  void Prune(int maxRemovals);

 private:
  mutable std::mutex mu_;
  double secondsPerLeak_ = 1;
  double callLimit_ = 60;
};

RateLimiter& GlobalRateLimiter();

http::HandlerFunc GlobalRateLimiterMiddleware();

}  // namespace core
