#pragma once
// A value lock held as a lease: a time to live that a thread of the holder's renews while it
// works, so that a holder that dies (killed, stopped) frees the lock within one time to live, and
// a waiter never waits long on a dead holder. Released when the object goes.
//
// The holder asks Held() before each step of what the lease guards and stops once it is false: a
// renewal that found the key gone or another's, or no renewal that succeeded within the time to
// live (counted from when the last good one was sent), means another holder may have the lock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/steady_clock.h"
#include "core/redis.h"

namespace core {

class RedisLease {
 public:
  // Renewed every third of ttl, so that one renewal that fails (or answers only after the Redis
  // client's time limit) still leaves the next one time to land.
  RedisLease(std::string key, std::string holder, std::chrono::milliseconds ttl,
             const base::SteadyClock& clock = base::RealSteadyClock());
  ~RedisLease();
  RedisLease(const RedisLease&) = delete;
  RedisLease& operator=(const RedisLease&) = delete;

  // One attempt to take the lock (GetRedisLockWithValue of core/locks.h); once taken it is renewed
  // until the lease goes or is lost.
  Partial<bool> TryTake();
  // Whether the lock is still provably this holder's; false before it is taken, and for good once
  // it is lost.
  bool Held();
  const std::string& Key() const { return key_; }

 private:
  void renew();

  std::string key_;
  std::string holder_;
  std::chrono::milliseconds ttl_;
  std::chrono::milliseconds renewEvery_;
  const base::SteadyClock& clock_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool ending_ = false;
  bool taken_ = false;
  bool lost_ = false;
  bool takenByAnother_ = false;  // a renewal found the key gone or holding another value
  // The time to live runs from when the take or renewal that set it was sent: the server may have
  // applied it at any moment after that.
  base::SteadyClock::time_point heldUntil_{};
  std::thread renewer_;
};

}  // namespace core
