// The cart edit lock and the first-item stamp.
#include "carts/cart_locks.h"
#include "base/fiber.h"

#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "carts/cart.h"
#include "carts/cart_index.h"
#include "core/locks.h"
#include "core/redis.h"
#include "observability/logging/logging.h"

namespace carts {

// Takes, renews and releases a per-cart lock in Redis, where the stored value is the holder's id
// and the expiry bounds how long a lost holder can block others. Release and renewal compare that
// id first, so a caller whose lock has passed to another holder leaves it alone. The existence
// check and the first-item stamp take no lock themselves.
std::string cartLockKey(const std::string& guid) { return fmt::format("foodbank:cartLocks:{}", guid); }

base::Result<CartLockAttempt> tryAcquireCartLock(const std::string& guid, int64_t holderID,
                                                 std::chrono::milliseconds ttl) {
  const std::string key = cartLockKey(guid);
  CartLockAttempt out;
  for (int attempt = 0; attempt <= cartLockMaxRetries; ++attempt) {
    auto lock = core::GetRedisLockForUser(key, holderID, ttl);
    if (lock) {
      if (lock->taken) return CartLockAttempt{.acquired = true, .holder = holderID};
      out.holder = lock->holder;
    } else if (core::IsNil(lock.error())) {
      // The holder released it between our set and our read: free now, but this try failed.
      out.holder = 0;
    } else {
      return base::Fail(lock.error());
    }
    // Sleeps only between tries, so a lock that stays taken costs about 90 ms of waiting (3 x 30)
    // plus the Redis calls.
    if (attempt < cartLockMaxRetries) base::fiber::SleepFor(cartLockRetryDelay);
  }
  return out;
}

base::Status releaseCartLock(const std::string& guid, int64_t holderID) {
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  return core::ReleaseRedisLockWithValue(cartLockKey(guid), logging::Context::Background(), *client,
                                         std::to_string(holderID));
}

base::Result<bool> renewCartLock(const std::string& guid, int64_t holderID, std::chrono::milliseconds ttl) {
  // Redis runs a script atomically. As two commands, the lock could change hands between the
  // comparison and the new expiry, which would then land on another holder's lock. A missing key
  // reads as false in Lua and so also gives 0.
  static const core::Script renew(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
)lua");
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  auto r = renew.Run(**client, {cartLockKey(guid)}, {std::to_string(holderID), std::to_string(ttl.count())});
  if (!r) return base::Fail(r.error());
  return r->type == core::Reply::Type::Integer && r->integer == 1;
}

base::Result<bool> Cart::CheckIfLockedInRedis() const {
  // Without a GUID the key would be the bare prefix, which names no cart.
  if (CartGUID.empty()) return base::Fail("Cart GUID Not Set");
  return core::RedisCheckIfKeyExists(cartLockKey(CartGUID));
}

void markFirstItemAdded(Cart* cart, int64_t lineCount) {
  if (cart == nullptr || cart->FirstItemAddedAt || lineCount <= 0) return;
  cart->FirstItemAddedAt = base::Now();
}

}  // namespace carts
