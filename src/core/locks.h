#pragma once
// Cluster-wide locks on Redis. Each lock is one key with a time to live, so that a lock whose
// holder died frees itself. Three kinds:
//  - value lock: the key holds the caller's holder value; released only by that holder;
//  - holder lock: the key holds the holder's id in decimal; the caller learns who holds it;
//  - numbered lock: the key holds a random number per attempt; "0" or absent means free.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/redis.h"
#include "observability/logging/logging.h"

namespace core {

// SET key holder NX with the time to live, then GET key (process-wide client). The value is true
// only when this call set the key and it holds the holder value. When the SET fails: false and the
// error; when the GET fails: whether the SET wrote the key, and the error (such a lock is left to
// expire). A time to live that is not positive is refused: a lock must free itself.
Partial<bool> GetRedisLockWithValue(const std::string& key, std::chrono::milliseconds ttl,
                                    const std::string& holder);

// Deletes the key when it still holds the holder value, in one server-side step; finding nothing
// to delete is no error.
base::Status ReleaseRedisLockWithValue(const std::string& key, const logging::Context& ctx,
                                       const std::shared_ptr<RedisClient>& client, const std::string& holder);

struct HolderLock {
  bool taken = false;  // this call set the key
  int64_t holder = 0;  // the holder id now stored (this caller's when taken; 0: no holder)
};

// SET key holderID NX with the time to live (process-wide client). Taken: {true, holderID}.
// Otherwise the stored holder ({false, 0} for a stored "0"); a stored text that is not a decimal
// integer is an error, and so is a key that vanished before it could be read (the nil error).
// Callers compare the holder with their own id to learn whether they already hold the lock; the
// time to live is never renewed.
base::Result<HolderLock> GetRedisLockForUser(const std::string& key, int64_t holderID,
                                             std::chrono::milliseconds ttl);

// Numbered lock on the caller's client: taken when the key is absent or holds 0; the test and the
// write of this attempt's number are one server-side step. A stored non-zero number: false (with
// wait: the key is read again every 5 ms until it holds 0; an error of such a read, the nil error
// included, ends the call). A stored text that is not a decimal integer is an error.
base::Result<bool> GetRedisLock(const std::string& key, const logging::Context& ctx,
                                const std::shared_ptr<RedisClient>& client, bool wait,
                                std::chrono::milliseconds ttl);

// With del: DEL key. Without: SET key "0" with 10 seconds to live, so that a numbered lock reads
// as free at once and the key goes 10 seconds later. The holder is not compared.
base::Status ReleaseRedisLock(const std::string& key, const logging::Context& ctx,
                              const std::shared_ptr<RedisClient>& client, bool del);

// Releases a lock when the scope that took it ends, on every path (also when the work throws); a
// failed release is logged by the release itself and otherwise ignored, as the lock expires.
class RedisLockGuard {
 public:
  // A value lock: ReleaseRedisLockWithValue with the holder, in the background context.
  RedisLockGuard(std::string key, std::shared_ptr<RedisClient> client, std::string holder);
  // A numbered lock: ReleaseRedisLock (with del: DEL, otherwise "0").
  RedisLockGuard(std::string key, const logging::Context& ctx, std::shared_ptr<RedisClient> client, bool del);
  RedisLockGuard(const RedisLockGuard&) = delete;
  RedisLockGuard& operator=(const RedisLockGuard&) = delete;
  ~RedisLockGuard();

 private:
  std::string key_;
  logging::Context ctx_;
  std::shared_ptr<RedisClient> client_;
  std::optional<std::string> holder_;  // set for a value lock
  bool del_ = false;
};

}  // namespace core
