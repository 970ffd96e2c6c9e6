#pragma once
// The global per-address rate limiter of the public listener: a leaky bucket per client address whose
// fill lives in Redis, so that every instance counts a client's requests together.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/http.h"

namespace core {

struct Reply;

struct GlobalRateLimiterEnv {
  double rpm = 60;
  double buffer = -1;  // -1 when unset or unparsable
};

// Reads OstrevanGlobalRPM and OstrevanGlobalBuffer.
GlobalRateLimiterEnv GetGlobalRateLimiterEnvDetails();

// Keys shared by every instance; their names must not change.
inline constexpr std::string_view kRateLimiterKeyPrefix = "foodbank:ratelimiter:";
inline constexpr std::string_view kRateLimiterLeakTimeKeyPrefix = "foodbank:ratelimiter:leak:key:";
inline constexpr std::string_view kRateLimiterLeakLockKeyPrefix = "foodbank:ratelimiter:leak:last:";
inline constexpr std::string_view kRateLimiterSecondsPerLeakKey = "foodbank:ratelimiter:secondsPerLeak";
inline constexpr std::string_view kRateLimiterGlobalLimitKey = "foodbank:ratelimiter:globalLimit";

// One client address as seen by this instance. The bucket itself is the Redis state; this only
// remembers the keys and when this instance last leaked it.
class RateLimmitedRequestTracker {
 public:
  RateLimmitedRequestTracker(const std::string& address, base::TimePoint now);

  // Adds 1 to the bucket; true when the fill is still within the shared limit. Fails open. When the
  // shared limit has vanished from Redis it is written back as seedLimit (seconds per leak as
  // seedSecondsPerLeak) before the comparison. With readAheadCommand, that command rides in the same
  // round trip and its reply lands in readAhead (left empty when the round trip failed).
  bool RequestReceived(double seedLimit, double seedSecondsPerLeak,
                       const std::vector<std::string>* readAheadCommand = nullptr,
                       std::optional<Reply>* readAhead = nullptr);
  // Drains the bucket by the time since its last leak, under the cross-instance leak lock.
  void Leak(double secondsPerLeak);
  // The bucket fill; the Redis nil error when the bucket is gone.
  base::Result<double> GetCurrentCount() const;

  // Atomically claims a leak when more than minGap passed since the last local one.
  bool ClaimLeak(base::TimePoint now, std::chrono::nanoseconds minGap);
  void MarkUsed(base::TimePoint now);
  base::TimePoint LastUsed() const;

  const std::string redisKey;
  const std::string leakKey;
  const std::string leakLockKey;

 private:
  std::atomic<int64_t> localLeakNs_;
  std::atomic<int64_t> lastUsedNs_;
};

class RateLimiter {
 public:
  // secondsPerLeak = 60 / rpm; the bucket size is rpm, or the buffer when it is above 0.
  void Configure(const GlobalRateLimiterEnv& env);
  // Reconciles the configuration with the values the instances share through Redis: the first
  // instance's settings win. Errors are logged and the local values stay.
  void VerifyWithRedis();
  base::Status VerifyBuffer();
  base::Status VerifySecondsPerLeak();

  double SecondsPerLeak() const;
  double CallLimit() const;
  // The shared seconds per leak, read back from Redis at most every 30 seconds.
  double GetSecondsPerLeak();

  // True to let a request of this client address through. readAheadCommand and readAhead as for the
  // tracker.
  bool RequestReceived(const std::string& address, const std::vector<std::string>* readAheadCommand = nullptr,
                       std::optional<Reply>* readAhead = nullptr);
  // Leaks every known bucket and forgets the drained ones (all of them when maxRemovals is 0 or
  // less); returns how many were forgotten. Redis is called outside callLock, so requests never
  // wait for a pass.
  size_t Prune(int maxRemovals);

  size_t TrackedAddresses() const;
  // Tests only: forget every tracker and the seconds-per-leak read time.
  void ResetForTest();

 private:
  mutable std::shared_mutex callLock_;
  std::unordered_map<std::string, std::shared_ptr<RateLimmitedRequestTracker>> calls_;

  mutable std::mutex settingsMu_;
  double secondsPerLeak_ = 1;
  double callLimit_ = 60;
  base::TimePoint lastSecondsPerLeakCheck_{};
  std::atomic<bool> refreshingSecondsPerLeak_{false};
};

RateLimiter& GlobalRateLimiter();

// The scheduler's prune job: forgets every drained tracker of GlobalRateLimiter, so that memory stays
// bounded however many addresses call. Returns how many were forgotten.
size_t PruneGlobalRateLimiter();

// A Redis command that a later step of the request will send, one that changes nothing (a GET of
// the key it will read, a PING), or nothing. The limiter sends that command in its own round trip,
// and the step takes the reply from the request (RequestReadAhead) instead of asking Redis again.
// Set once while the routes are built.
using ReadAheadFunc = std::function<std::optional<std::vector<std::string>>(const http::Context&)>;
void SetRequestReadAhead(ReadAheadFunc commandFor);

// The reply the limiter's round trip brought for command, or nullptr when this request has none for
// that command (no read-ahead, or its round trip failed).
const Reply* RequestReadAhead(const http::Context& c, const std::vector<std::string>& command);

// 429 with no body when the client address is over its limit.
http::HandlerFunc GlobalRateLimiterMiddleware();

}  // namespace core
