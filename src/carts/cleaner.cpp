// The periodic cart cleaner: it never deletes a cart, it lowers the key's life to 5 seconds and lets
// Redis remove it.
#include "carts/cleaner.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "base/duration.h"
#include "carts/cart.h"
#include "carts/cart_checked_out.h"
#include "carts/cart_telemetry.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace carts {
namespace {

// Walks the active food banks, takes a lock for one food bank at a time, lists the Redis keys
// under its cart prefix and judges each key by itself. A cart qualifies when it was submitted, or
// when it is an abandoned, confirmed duplicate; online orders up to the ready-for-pickup status
// are left alone before either test. A key that can't be read or updated is skipped, so one bad
// key doesn't end the pass, and one failing food bank doesn't end the run. Removals are recorded
// only after the call that lowers the key's expiry succeeded.
constexpr std::chrono::seconds kCleanerLockTTL{600};
constexpr std::chrono::seconds kCleanedCartTTL{5};

std::string cleanerLockKey(int64_t fbID) { return fmt::format("foodbank:cartLock:{}", fbID); }

// Measured on the steady clock, so a change of the system time during a pass can't distort the
// logged duration.
std::string elapsedSince(std::chrono::steady_clock::time_point start) {
  return base::FormatDuration(std::chrono::steady_clock::now() - start);
}

// Cleans one key; true when it counts as cleaned.
bool cleanKey(int64_t fbID, const std::string& key, const std::shared_ptr<core::RedisClient>& client) {
  const auto& ctx = logging::Context::Background();
  auto got = core::RedisGetObject<Cart>(key, ctx, client);
  if (!got.ok()) {
    // The index keys share the prefix: the sets have the wrong type, a member hint is a bare GUID.
    FB_PLAIN("Error getting cart, skipping. Error {}", got.err->message);
    return false;
  }
  Cart& cart = got.value;
  if (cart.IsDeleted()) return false;
  // This must come before the Submitted test: an online order that is submitted but not yet past
  // ready for pickup would otherwise be given the 5-second life.
  if (cart.OnlineOrder && cart.Status <= CartStatusReadyForPickup) return false;

  if (cart.Submitted) {
    if (auto st = core::RedisChangeExpireTimeIfGreaterThenTarget(key, kCleanedCartTTL); !st) {
      FB_PLAIN("Error updating expire time for cart. Error {}\nSkipping.", st.error().message);
      return false;
    }
    recordCartRemovalWithShopper(ctx, kRemovalCleanerSubmitted, fbID, &cart, cart.CartGUID, 0, std::nullopt);
    return true;
  }

  if (!cart.Member) {
    // Every writer stores the member with the cart; without one there is no household to compare.
    FB_PLAIN("Cart {} carries no member, skipping", cart.CartGUID);
    return false;
  }
  auto dup = checkForDuplicateCart(fbID, cart.Member->FamilyID, cart);
  if (!dup) {
    FB_PLAIN("Error checking for duplicate cart. Error {}\nSkipping", dup.error().message);
    return false;
  }
  // All three conditions must hold: a confirmed match, a first-item time and abandonment. A cart
  // without FirstItemAddedAt is therefore kept, even as a confirmed duplicate.
  if (dup->confidence != ConfirmedDuplicate || !cart.FirstItemAddedAt || !cart.IsCartAbandoned()) return false;
  if (auto st = core::RedisChangeExpireTimeIfGreaterThenTarget(key, kCleanedCartTTL); !st) {
    FB_PLAIN("Error updating expire time for cart. Error {}\nSkipping", st.error().message);
    return false;
  }
  recordCartRemovalWithShopper(ctx, kRemovalCleanerDuplicate, fbID, &cart, cart.CartGUID, 0, std::nullopt);
  // Rounded to the nearest second for the message: 90.6 seconds since the last update becomes 91.
  const auto since = std::chrono::round<std::chrono::seconds>(base::Now() - cart.LastUpdated);
  const size_t lines = cart.Items ? cart.Items->size() : 0;
  const std::string message =
      fmt::format("Cleaned abandoned duplicate cart for member {}: {} item(s) in cart, {} since last update",
                  cart.MemberID, lines, base::FormatDuration(since));
  // The expiry is already lowered here, so a failed audit write is only logged and the cart still
  // counts as cleaned.
  if (auto st = auditLog::RecordActionWithRefs(message, "CART_CLEANUP", 0, fbID, "", nullptr, {{"member", cart.MemberID}});
      !st) {
    FB_PLAIN("Error writing cart-cleanup audit log for fb {} member {}. Error {}", fbID, cart.MemberID,
             st.error().message);
  }
  return true;
}

}  // namespace

base::Result<int> cleanExistingCartsThatHaveBeenProcessedForFB(int64_t fbID) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t serverID = core::MyServerDetails().ID;
  const std::string lockKey = cleanerLockKey(fbID);
  auto lock = core::GetRedisLockForUser(lockKey, serverID, kCleanerLockTTL);
  if (!lock) return base::Fail(lock.error());
  // Returning before the guard below exists leaves the other holder's lock untouched.
  if (!lock->taken) {
    FB_PLAIN("Server {} is cleaning carts for foodbank {}", lock->holder, fbID);
    return 0;
  }
  auto client = core::GetRedis();
  // Released on every way out, and only while it still holds this instance's id.
  core::RedisLockGuard release(lockKey, client, std::to_string(serverID));

  // Doubled braces print as literal ones, so food bank 7 gives foodbank:{carts:7}:*. The lock key
  // foodbank:cartLock:7 lies outside this pattern.
  auto keys = core::RedisGetKeysMatchingPattern(fmt::format("foodbank:{{carts:{}}}:*", fbID),
                                                logging::Context::Background());
  if (!keys.ok()) return base::Fail(*keys.err);
  FB_PLAIN("Found {} carts to clean for fb {}", keys.value.size(), fbID);
  int cleaned = 0;
  for (const auto& key : keys.value) {
    if (cleanKey(fbID, key, client)) ++cleaned;
  }
  FB_PLAIN("Done cleaning carts for FB: {}, Cleaned {} carts in {}", fbID, cleaned, elapsedSince(start));
  return cleaned;
}

base::Result<int> cleanAllExistingCarts() {
  const auto start = std::chrono::steady_clock::now();
  auto fbs = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!fbs) return base::Fail(fbs.error());
  int foodbanksCleaned = 0;
  int total = 0;
  for (const auto& fb : *fbs) {
    // A food bank whose lock is held elsewhere returns 0, not an error, so it still adds to
    // foodbanksCleaned.
    auto n = cleanExistingCartsThatHaveBeenProcessedForFB(fb.ID);
    if (!n) {
      FB_PLAIN("Error cleanign carts for FB. Error {}", n.error().message);
      continue;
    }
    ++foodbanksCleaned;
    total += *n;
  }
  FB_PLAIN("Done cleaning all carts for {} foodbanks. Cleaned a total of {} carts in {}", foodbanksCleaned, total,
           elapsedSince(start));
  return total;
}

}  // namespace carts
