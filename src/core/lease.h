#pragma once
// A value lock held as a lease: a short time to live that a thread of the holder's renews while it
// works, so that a holder that dies (killed, stopped) frees the lock within one time to live, and
// a waiter never waits long on a dead holder. Released when the object goes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/redis.h"

namespace core {

class RedisLease {
 public:
  RedisLease(std::string key, std::string holder, std::chrono::milliseconds ttl);
  ~RedisLease();
  RedisLease(const RedisLease&) = delete;
  RedisLease& operator=(const RedisLease&) = delete;

  // One attempt to take the lock (GetRedisLockWithValue of core/locks.h); once taken it is renewed
  // every third of its time to live until the lease goes.
  Partial<bool> TryTake();
  const std::string& Key() const { return key_; }

 private:
  void renew();

  std::string key_;
  std::string holder_;
  std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool ending_ = false;
  bool held_ = false;
  std::thread renewer_;
};

}  // namespace core
