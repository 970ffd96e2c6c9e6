#pragma once
// The edit lock every change of one cart runs under, from any instance: one key per cart holding
// the holder's id, set only if absent with a time to live, released by compare-and-delete. Not
// re-entrant: a second take by the same holder fails like any other.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace carts {

struct Cart;

// The holder of work without a volunteer (the internal ordering API, the family-tag push).
inline constexpr int64_t CART_LOCK_SYSTEM_HOLDER = -1;
inline constexpr int cartLockMaxRetries = 3;  // after the first try
inline constexpr std::chrono::milliseconds cartLockRetryDelay{30};

// "foodbank:cartLocks:GUID" (no food bank in the key).
std::string cartLockKey(const std::string& guid);

struct CartLockAttempt {
  bool acquired = false;
  int64_t holder = 0;  // the caller's id when acquired, else the holder read by the last try
};

// Up to four tries 30 ms apart. A Redis error ends the attempt with that error; a key that vanished
// between the set and its read-back counts as a failed try (holder 0).
base::Result<CartLockAttempt> tryAcquireCartLock(const std::string& guid, int64_t holderID,
                                                 std::chrono::milliseconds ttl);
// Deletes the lock only while it still holds the holder's id.
base::Status releaseCartLock(const std::string& guid, int64_t holderID);
// Gives the lock a new time to live only while it still holds the holder's id; false when it does
// not (taken over, or expired).
base::Result<bool> renewCartLock(const std::string& guid, int64_t holderID, std::chrono::milliseconds ttl);

// Releases a taken cart lock when the scope ends, on every path.
class CartLockRelease {
 public:
  CartLockRelease(std::string guid, int64_t holderID) : guid_(std::move(guid)), holder_(holderID) {}
  CartLockRelease(const CartLockRelease&) = delete;
  CartLockRelease& operator=(const CartLockRelease&) = delete;
  ~CartLockRelease() { (void)releaseCartLock(guid_, holder_); }

 private:
  std::string guid_;
  int64_t holder_;
};

// Stamps FirstItemAddedAt once, when the cart (if any) first holds a line; lineCount is the number
// of lines after the caller's change.
void markFirstItemAdded(Cart* cart, int64_t lineCount);

}  // namespace carts
