// The family-tag push into open carts.
#include "carts/cartFamilyTagPush.h"
#include "base/fiber.h"

#include <thread>

#include <fmt/format.h>

#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/cart_index.h"
#include "carts/cart_locks.h"
#include "core/redis.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "families/family.h"

namespace carts {
namespace {

// Brings the tags stored in a food bank's open carts into line with their households' current
// tags. The listing serves to find which GUIDs belong to which household; each cart is then
// locked, read again and written only when its tags differ. One tag snapshot is loaded per
// household and shared by its carts. A failed index read or listing ends the push, while a later
// failure is logged and costs only the households or carts it touches.
constexpr std::string_view kTagPushModule = "familyTags";

}  // namespace

// Order counts: the same two tags swapped compare as different, which leads to a write and an
// event.
bool sameCartFamilyTags(const std::vector<tags::CartFamilyTag>& a, const std::vector<tags::CartFamilyTag>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].TagID != b[i].TagID || a[i].Name != b[i].Name || a[i].Color != b[i].Color || a[i].Value != b[i].Value) {
      return false;
    }
  }
  return true;
}

void refreshFamilyTagsOnOpenCarts(const logging::Context& ctx, int64_t fbID, const std::vector<int64_t>& familyIDs) {
  std::set<int64_t> ids;
  for (int64_t id : familyIDs) {
    // Ids of zero or below are dropped and repeats collapse: 7, 7, 0, -1 leaves just 7.
    if (id > 0) ids.insert(id);
  }
  // An empty set is not the same as no filter: it would match no household, yet still pay for the
  // index read and the listing.
  if (ids.empty()) return;
  pushFamilyTagsToOpenCarts(ctx, fbID, ids);
}

void refreshFamilyTagsOnOpenCartsForFoodbank(const logging::Context& ctx, int64_t fbID) {
  pushFamilyTagsToOpenCarts(ctx, fbID, std::nullopt);
}

void pushFamilyTagsToOpenCarts(const logging::Context& ctx, int64_t fbID, const std::optional<std::set<int64_t>>& filter) {
  // A food bank without open carts costs this one read.
  auto ids = GetCartIDsForFoodbank(fbID);
  if (!ids) {
    // A nil reply means there is no index to read, so the push ends without an error in the log.
    if (!core::IsNil(ids.error())) {
      logging::Error(ctx, "Cart tag push: error reading cart index", "module", kTagPushModule, "foodbank_id", fbID, "error",
                     ids.error());
    }
    return;
  }
  if (ids->empty()) return;
  // The listing fails as a whole, so one undecodable cart leaves every cart of the food bank with
  // its old tags.
  auto carts = GetCartsForFoodbankNew(fbID);
  if (!carts) {
    logging::Error(ctx, "Cart tag push: error loading open carts", "module", kTagPushModule, "foodbank_id", fbID, "error",
                   carts.error());
    return;
  }
  for (const auto& [familyID, guids] : indexOpenCartsByFamily(ctx, fbID, *carts)) {
    // The filter can only be applied here, because a cart's household may be known only after the
    // grouping has resolved its member.
    if (filter && !filter->contains(familyID)) continue;
    auto snapshot = tags::getCartFamilyTagSnapshot_DB(familyID);
    if (!snapshot) {
      logging::Error(ctx, "Cart tag push: error loading family tag snapshot", "module", kTagPushModule, "foodbank_id", fbID,
                     "family_id", familyID, "error", snapshot.error());
      continue;
    }
    for (const auto& guid : guids) pushFamilyTagsToCart(ctx, fbID, familyID, guid, *snapshot);
  }
}

// Works in two passes: carts whose loaded member names a household are grouped at once, the others
// are collected by member id and resolved together. A cart with household 9 loaded and a cart that
// only knows member 5 of household 9 end up in the same list.
std::map<int64_t, std::vector<std::string>> indexOpenCartsByFamily(const logging::Context& ctx, int64_t fbID,
                                                                   const std::vector<Cart>& carts) {
  std::map<int64_t, std::vector<std::string>> byFamily;
  std::map<int64_t, std::vector<std::string>> byMember;
  for (const auto& cart : carts) {
    if (cart.CartGUID.empty()) continue;
    // A loaded member with household 0 falls through to the lookup by MemberID.
    if (cart.Member && cart.Member->FamilyID != 0) {
      byFamily[cart.Member->FamilyID].push_back(cart.CartGUID);
    } else if (cart.MemberID != 0) {
      byMember[cart.MemberID].push_back(cart.CartGUID);
    } else {
      logging::Debug(ctx, "Cart tag push: skipping cart with no resolvable member", "module", kTagPushModule, "foodbank_id",
                     fbID, "cart_guid", cart.CartGUID);
    }
  }
  if (byMember.empty()) return byFamily;
  std::vector<int64_t> memberIDs;
  for (const auto& [id, _] : byMember) memberIDs.push_back(id);
  auto families = resolveFamilyIDsForMembers_DB(memberIDs);
  if (!families) {
    logging::Error(ctx, "Cart tag push: error resolving cart members to families", "module", kTagPushModule, "foodbank_id",
                   fbID, "error", families.error());
    // The carts grouped in the first pass are still refreshed; only those waiting for the lookup
    // are lost.
    return byFamily;
  }
  for (const auto& [memberID, guids] : byMember) {
    auto it = families->find(memberID);
    // Covers both a member without a row and one whose household is NULL, which the query method
    // stores as 0.
    if (it == families->end() || it->second == 0) {
      logging::Debug(ctx, "Cart tag push: skipping cart with unresolvable family", "module", kTagPushModule, "foodbank_id",
                     fbID, "member_id", memberID);
      continue;
    }
    auto& list = byFamily[it->second];
    list.insert(list.end(), guids.begin(), guids.end());
  }
  return byFamily;
}

// An error in one batch discards the whole result, so callers never see a partly filled map.
base::Result<std::map<int64_t, int64_t>> resolveFamilyIDsForMembers_DB(const std::vector<int64_t>& memberIDs) {
  std::map<int64_t, int64_t> out;
  if (memberIDs.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto pin = (*db)->PinConnection();
  auto st = database::ForEachIDBatch(memberIDs, [&](std::span<const int64_t> batch) -> base::Status {
    // Deleted members are not excluded: their carts still belong to their household.
    auto rows = (*db)->Query(
        fmt::format("SELECT id, FamilyID FROM members WHERE id IN ({})", database::Placeholders(batch.size())),
        database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      int64_t id = 0;
      std::optional<int64_t> familyID;
      if (auto st = rows->Scan(id, familyID); !st) return base::Fail(st.error());
      out[id] = familyID.value_or(0);
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Has three outcomes: a lock with taken set, a lock without it once the tries run out, or an
// error. Success of the result alone does not mean the lock is held, so callers must check taken.
base::Result<core::HolderLock> acquireCartLockForPush(const std::string& guid) {
  const std::string key = cartLockKey(guid);
  core::HolderLock last;
  // With 10 retries the attempts run from 0 to 10, with a pause of 100 ms after each but the last,
  // so the pauses add up to one second.
  for (int attempt = 0; attempt <= cartTagPushLockMaxRetries; ++attempt) {
    auto l = core::GetRedisLockForUser(key, CART_LOCK_SYSTEM_HOLDER, cartTagPushLockTTL);
    if (l) {
      if (l->taken) return *l;
      // Kept so that the caller can log who held the lock.
      last = *l;
    } else if (!core::IsNil(l.error())) {
      // Errors other than nil end the attempts at once.
      return base::Fail(l.error());
    }
    // A key that expired between the set and the read-back was held a moment ago: try again.
    if (attempt < cartTagPushLockMaxRetries) base::fiber::SleepFor(cartTagPushLockRetryDelay);
  }
  return last;
}

void pushFamilyTagsToCart(const logging::Context& ctx, int64_t fbID, int64_t familyID, const std::string& guid,
                          const std::vector<tags::CartFamilyTag>& snapshot) {
  auto lock = acquireCartLockForPush(guid);
  if (!lock) {
    logging::Error(ctx, "Cart tag push: error acquiring cart lock", "module", kTagPushModule, "foodbank_id", fbID, "family_id",
                   familyID, "cart_guid", guid, "error", lock.error());
    return;
  }
  if (!lock->taken) {
    logging::Error(ctx, "Cart tag push: gave up acquiring cart lock, snapshot left stale", "module", kTagPushModule,
                   "foodbank_id", fbID, "family_id", familyID, "cart_guid", guid, "locked_by_user_id", lock->holder);
    return;
  }
  // Created only after the lock is known to be taken, and in scope until the method returns, so it
  // spans the re-read, the write and the event.
  CartLockRelease release(guid, CART_LOCK_SYSTEM_HOLDER);
  // The cart must be read under the lock: the update writes the whole value, so writing back the
  // listing's copy would undo an edit made since.
  auto cart = GetCartByID(fbID, guid);
  if (!cart) {
    // Expired between the listing and now: nothing to refresh.
    if (core::IsNil(cart.error())) return;
    logging::Error(ctx, "Cart tag push: error re-reading cart", "module", kTagPushModule, "foodbank_id", fbID, "cart_guid",
                   guid, "error", cart.error());
    return;
  }
  // Leaving here also means that the cart's 24 hours are not renewed and no event is sent.
  if (sameCartFamilyTags(cart->FamilyTags, snapshot)) return;
  // Only the tags change: a push is not shopping, so neither LastUpdated nor VolunteerID moves.
  cart->FamilyTags = snapshot;
  if (auto st = cart->UpdateInRedis(fbID, guid); !st) {
    logging::Error(ctx, "Cart tag push: error writing cart", "module", kTagPushModule, "foodbank_id", fbID, "cart_guid", guid,
                   "error", st.error());
    return;
  }
  logging::Info(ctx, "Cart family tags refreshed", "module", kTagPushModule, "foodbank_id", fbID, "family_id", familyID,
                "cart_guid", guid, "tags", static_cast<int64_t>(snapshot.size()));
  // Sent only after the write succeeded, so a client that reloads the cart on it finds the new
  // tags.
  sendCartNotification(fbID, kEventCartUpdate, guid);
}

}  // namespace carts
