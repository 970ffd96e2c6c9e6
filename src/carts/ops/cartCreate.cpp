// Cart creation and its per-member lock.
#include "carts/ops/cartCreate.h"
#include "base/fiber.h"

#include <thread>

#include <fmt/format.h>

#include "appointments/appointment.h"
#include "base/clock.h"
#include "base/random.h"
#include "carts/cartLimits.h"
#include "carts/cart_index.h"
#include "core/locks.h"
#include "core/redis.h"
#include "database/database.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "inventory/inventory.h"

namespace carts {

// Finds or creates a member's active cart: under a Redis lock keyed by food bank and member, it
// looks for an existing cart and builds a new one only when there is none. The lookup and the
// build run as a callback inside the lock, and the last step fills in history, item groups and
// limits, saves the cart and registers it as active. The lock is best effort: when it can't be
// had, creation goes ahead without it.
std::string cartCreationLockKey(int64_t fbID, int64_t memberID) {
  return fmt::format("foodbank:cartCreateLock:{}:{}", fbID, memberID);
}

// Runs fn once, with or without the lock; only a failure to generate the token returns without
// running it. One token serves every attempt and the release, so the release names the value this
// caller stored.
base::Status withCartCreationLock(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                  const std::function<base::Status()>& fn) {
  const std::string key = cartCreationLockKey(fbID, memberID);
  auto token = base::NewRandomUUID();
  if (!token) return base::Fail(token.error());
  bool taken = false;
  for (int attempt = 0; attempt < cartCreationLockAttempts; ++attempt) {
    auto lock = core::GetRedisLockWithValue(key, cartCreationLockTimeout, *token);
    // A key that vanished before its read-back is a lost try, not a failure of Redis.
    if (lock.err && !core::IsNil(*lock.err)) {
      logging::Error(ctx, "Error acquiring cart creation lock; proceeding without it", "error", *lock.err,
                     "foodbank_id", fbID, "member_id", memberID);
      break;
    }
    if (lock.value && !lock.err) {
      taken = true;
      break;
    }
    // Reached when this try did not get the lock; an error other than nil has already left the
    // loop, so no retries are spent on it.
    base::fiber::SleepFor(cartCreationLockRetryDelay);
  }
  if (!taken) {
    logging::Warn(ctx, "Proceeding with cart creation without the per-member lock", "foodbank_id", fbID, "member_id",
                  memberID);
    return fn();
  }
  base::Status result = fn();
  auto client = cartRedis();
  base::Status released = client ? core::ReleaseRedisLockWithValue(key, ctx, *client, *token)
                                 : base::Status(base::Fail(client.error()));
  // The cart may already exist by now, so a failed release is only logged and fn's own result
  // still goes back.
  if (!released) {
    logging::Error(ctx, "Error releasing cart creation lock", "error", released.error(), "foodbank_id", fbID,
                   "member_id", memberID);
  }
  return result;
}

base::Result<CreatedCart> createCartForMemberLinked(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                                    const appointments::Appointment* appointment) {
  CreatedCart out;
  auto st = withCartCreationLock(ctx, fbID, memberID, [&]() -> base::Status {
    // The lookup must run inside the lock: a second request that waited then finds the first one's
    // cart and returns its GUID with Created false.
    auto active = GetCartForMemeber(fbID, memberID);
    if (active) {
      out = CreatedCart{.GUID = *active, .Created = false};
      return {};
    }
    // Nil means no active cart. Any other error stops here, since creating after a failed lookup
    // could give the member a second cart.
    if (!core::IsNil(active.error())) return base::Fail(active.error());

    Cart cart;
    cart.MemberID = memberID;
    cart.Created = cart.LastUpdated = base::Now();
    cart.OnlineOrder = false;
    cart.Status = CartStatusShopping;
    if (appointment != nullptr) {
      cart.AppointmentID = appointment->ID;
      cart.AppointmentDayCode = appointment->DayCode;
    }
    // Must precede the family lookup, which reads FamilyID through cart.Member.
    if (auto loaded = cart.LoadMemeber(); !loaded) return loaded;
    auto family = families::getFamilyByID_DB(cart.Member->FamilyID);
    if (family) {
      cart.Member->Family = std::make_shared<families::Family>(std::move(*family));
    } else {
      logging::Error(ctx, "Error loading member family, creating cart", "error", family.error());
    }
    auto guid = finalizeNewCart(ctx, fbID, cart);
    if (!guid) return base::Fail(guid.error());
    out = CreatedCart{.GUID = *guid, .Created = true};
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> finalizeNewCart(const logging::Context& ctx, int64_t fbID, Cart& cart) {
  if (!cart.Member) return base::Fail("cart member must be loaded before finalizing");

  auto history = families::getSpecialItemHistoryForThisMonth(cart.Member->FamilyID);
  // No rows counts as an empty history; any other database error ends creation before the cart is
  // saved.
  if (!history && !history.error().Is(database::ErrNoRows.kind)) return base::Fail(history.error());
  cart.SpecialItemHistory = history ? std::move(*history) : std::vector<inventory::SpecialItemHistory>{};

  auto groups = inventory::getItemGroupsForFB_DB(fbID);
  if (!groups && !groups.error().Is(database::ErrNoRows.kind)) return base::Fail(groups.error());
  cart.ItemGroups = groups ? std::move(*groups) : std::vector<inventory::ItemGroup>{};

  // Takes a pointer to the groups held in the cart, so ItemGroups must be set first.
  auto limits = buildCartEffectiveLimits(ctx, fbID, cart.Member->Family.get(), &*cart.ItemGroups);
  if (!limits) {
    logging::Error(ctx, "Failed to resolve effective limits for new cart; continuing with static limits", "error",
                   limits.error(), "foodbank_id", fbID, "member_id", cart.MemberID);
    cart.EffectiveLimits.clear();
  } else {
    cart.EffectiveLimits = std::move(*limits);
    cart.applyEffectiveLimitsToItems();
  }

  auto guid = cart.SaveToRedis(fbID);
  if (!guid) return base::Fail(guid.error());
  // Set after the save, so the active entry can't name a cart whose save failed.
  setActiveCartForMember(fbID, cart.MemberID, *guid);
  return *guid;
}

}  // namespace carts
