// The packing list record in Redis and its lock.
#include "orders/lists/packing_list.h"

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "carts/cartLimits.h"
#include "carts/cart_index.h"
#include "carts/cart_locks.h"
#include "core/locks.h"
#include "core/redis.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "inventory/inventory.h"

namespace orders {
namespace {

// The item's entry of the map, or no limit at all.
void applyEffectiveLimitToItem(const std::map<int64_t, carts::EffectiveLimit>& limits, inventory::Item& item) {
  // Both branches set all four fields, so an item whose limit has been removed does not keep the
  // old one from its stored copy.
  if (auto it = limits.find(item.ID); it != limits.end()) {
    item.Limit = it->second.Limit;
    item.HasLimit = it->second.HasLimit;
    item.IsDynamic = it->second.IsDynamic;
    item.RuleSetName = it->second.RuleSetName;
  } else {
    item.Limit = 0;
    item.HasLimit = false;
    item.IsDynamic = false;
    item.RuleSetName.clear();
  }
}

base::Status writeList(int64_t fbID, const PackingList& p) {
  auto client = carts::cartRedis();
  if (!client) return base::Fail(client.error());
  auto text = core::redis_detail::EncodeJSON(p);
  if (!text) return base::Fail(text.error());
  const std::string key = packingListKey(fbID, p.CartGUID);
  auto set = (*client)->Do({"SET", key, *text});
  if (!set) return base::Fail(set.error());
  (void)(*client)->Do({"EXPIRE", key, std::to_string(std::chrono::seconds(kPackingListTTL).count())});
  return {};
}

}  // namespace

std::string packingListKey(int64_t fbID, const std::string& guid) {
  return fmt::format("foodbank:packingList:{}:{}", fbID, guid);
}
std::string packingListLockKey(const std::string& guid) { return "foodbank:packingListLocks:" + guid; }

// A null itemsPacked (no list) stays distinct from an empty array (a list with no lines), and a
// missing line is written as null so the others keep their positions. cart and packerID are left
// out when unset or 0.
void to_json(nlohmann::ordered_json& j, const PackingList& p) {
  j = nlohmann::ordered_json::object();
  j["cartGUID"] = p.CartGUID;
  if (p.Cart) j["cart"] = *p.Cart;
  if (p.ItemsPacked) {
    j["itemsPacked"] = nlohmann::ordered_json::array();
    for (const auto& l : *p.ItemsPacked) {
      j["itemsPacked"].push_back(l ? nlohmann::ordered_json(*l) : nlohmann::ordered_json());
    }
  } else {
    j["itemsPacked"] = nullptr;
  }
  j["lastUpdate"] = base::FormatRFC3339Nano(p.LastUpdate);
  if (p.PackerID != 0) j["packerID"] = p.PackerID;
}

// Reads what to_json writes. Only a wrong overall shape or a non-array itemsPacked throws here
// directly; a missing or mistyped cartGUID, lastUpdate or packerID leaves the field as it was.
void from_json(const nlohmann::ordered_json& j, PackingList& p) {
  if (!j.is_object()) throw std::runtime_error("a packing list must be an object");
  if (auto it = j.find("cartGUID"); it != j.end() && it->is_string()) p.CartGUID = it->get<std::string>();
  if (auto it = j.find("cart"); it != j.end() && !it->is_null()) p.Cart = it->get<carts::Cart>();
  // Cleared first so that lines already in p do not survive when the JSON has none.
  p.ItemsPacked.reset();
  if (auto it = j.find("itemsPacked"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("itemsPacked must be an array");
    p.ItemsPacked.emplace();
    for (const auto& e : *it) {
      if (e.is_null()) {
        // Null lines are accepted on reading; LoadItems and SaveToDB are what refuse them, with
        // ErrPackedLineMissing.
        p.ItemsPacked->emplace_back(std::nullopt);
      } else {
        p.ItemsPacked->emplace_back(e.get<carts::ItemInCart>());
      }
    }
  }
  if (auto it = j.find("lastUpdate"); it != j.end() && it->is_string()) {
    if (auto t = base::ParseRFC3339Nano(it->get<std::string>())) p.LastUpdate = *t;
  }
  if (auto it = j.find("packerID"); it != j.end() && it->is_number_integer()) p.PackerID = it->get<int64_t>();
}

// The list comes back even when its cart could not be loaded, so the caller must check the status
// before using Cart. Nothing is stored until Save.
std::pair<PackingList, base::Status> CreatePackingList(const std::string& guid, int64_t fbID) {
  PackingList p;
  p.CartGUID = guid;
  p.LastUpdate = base::Now();
  auto st = p.LoadCart(fbID);
  return {std::move(p), st};
}

base::Result<PackingList> GetPackingListByID(int64_t fbID, const std::string& guid) {
  auto client = carts::cartRedis();
  if (!client) return base::Fail(client.error());
  // Read from the master because a replica may lag behind a list that was saved a moment ago.
  auto text = (*client)->GetFromMaster(packingListKey(fbID, guid));
  if (!text) return base::Fail(text.error());
  PackingList p;
  if (auto err = core::redis_detail::DecodeJSONInto(*text, p)) return base::Fail(*err);
  return p;
}

base::Status PackingList::LoadCart(int64_t fbID) {
  auto c = carts::LoadOnlineCart(fbID, CartGUID);
  if (!c) return base::Fail(c.error());
  // Replaced only after a successful load; on failure the list keeps the cart it had.
  Cart = std::move(*c);
  return {};
}

// Best effort: problems are logged and the method returns nothing. Member, household and item
// groups are needed to build the limits, so trouble with one of them stops the refresh, while
// unreadable history does not.
void PackingList::RefreshLimits(const logging::Context& ctx, int64_t fbID) {
  if (!Cart) return;
  auto warn = [&](const char* msg, const base::Error& e) {
    logging::Warn(ctx, msg, "error", e, "foodbank_id", fbID, "cart_guid", CartGUID);
  };
  if (!Cart->Member) {
    if (auto st = Cart->LoadMemeber(); !st) {
      return warn("Packing list: could not load member to refresh limits; keeping the cart's stored snapshot",
                  st.error());
    }
    if (!Cart->Member) return;
  }
  if (!Cart->Member->Family) {
    auto f = families::getFamilyByID_DB(Cart->Member->FamilyID);
    if (!f) {
      return warn("Packing list: could not load family to refresh limits; keeping the cart's stored snapshot", f.error());
    }
    Cart->Member->Family = std::make_shared<families::Family>(std::move(*f));
  }
  auto history = families::getSpecialItemHistoryForThisMonth(Cart->Member->Family->ID);
  if (history) {
    Cart->SpecialItemHistory = std::move(*history);
  } else if (history.error().Is(database::ErrNoRows.kind)) {
    // No rows means nothing was taken this month, so the old history is emptied. Any other error
    // keeps the stored history and carries on.
    Cart->SpecialItemHistory = std::vector<inventory::SpecialItemHistory>();
  } else {
    warn("Packing list: could not refresh special item history", history.error());
  }
  auto groups = inventory::getItemGroupsForFB_DB(fbID);
  if (!groups && !groups.error().Is(database::ErrNoRows.kind)) {
    return warn("Packing list: could not refresh item groups", groups.error());
  }
  // Stored before the limits are built because the builder is given a pointer to the cart's own
  // groups.
  Cart->ItemGroups = groups ? std::move(*groups) : std::vector<inventory::ItemGroup>();
  auto limits = carts::buildCartEffectiveLimits(ctx, fbID, Cart->Member->Family.get(), &*Cart->ItemGroups);
  if (!limits) {
    return warn("Packing list: could not rebuild effective limits; keeping the cart's stored snapshot", limits.error());
  }
  Cart->EffectiveLimits = std::move(*limits);
  Cart->applyEffectiveLimitsToItems();
  // Packed lines hold their own copies of the items, so the cart's update above does not reach
  // them.
  if (!ItemsPacked) return;
  for (auto& line : *ItemsPacked) {
    if (line && line->Item) applyEffectiveLimitToItem(Cart->EffectiveLimits, *line->Item);
  }
}

// Takes the list lock, then the cart lock, under one holder and expiry; a ttl of 2 seconds is sent
// as 2000 ms. Unlock must follow on the same object, since it releases with the holder remembered
// here.
base::Status PackingList::LockToUser(int64_t holderID, std::chrono::seconds ttl) {
  auto client = carts::cartRedis();
  if (!client) return base::Fail(client.error());
  const std::string holder = std::to_string(holderID);
  const std::string ms = std::to_string(std::chrono::milliseconds(ttl).count());
  auto first = (*client)->Do({"SET", packingListLockKey(CartGUID), holder, "NX", "PX", ms});
  if (!first) return base::Fail(first.error());
  if (first->IsNil()) return base::Fail(ErrPackingListLocked);
  auto second = (*client)->Do({"SET", carts::cartLockKey(CartGUID), holder, "NX", "PX", ms});
  // Without the cart lock the list lock is given back at once; otherwise it would block others
  // until it expired. A Redis error is passed on as such, and nil becomes ErrCartLocked.
  if (!second || second->IsNil()) {
    (void)core::ReleaseRedisLockWithValue(packingListLockKey(CartGUID), logging::Context::Background(), *client, holder);
    if (!second) return base::Fail(second.error());
    return base::Fail(ErrCartLocked);
  }
  lockHolder_ = holderID;
  return {};
}

void PackingList::Unlock() {
  auto client = carts::cartRedis();
  // Without a client nothing is released, and both locks lapse through their PX expiry.
  if (!client) return;
  const std::string holder = std::to_string(lockHolder_);
  if (auto st = core::ReleaseRedisLockWithValue(packingListLockKey(CartGUID), logging::Context::Background(), *client,
                                                holder);
      !st) {
    logging::Plain().Print(fmt::format("Error releasing packing list lock. Error {}\n", st.error().message));
  }
  // Tried even if the first release failed, so one error does not leave the other lock held.
  if (auto st = core::ReleaseRedisLockWithValue(carts::cartLockKey(CartGUID), logging::Context::Background(), *client,
                                                holder);
      !st) {
    logging::Plain().Print(fmt::format("Error releasing cart lock. Error {}\n", st.error().message));
  }
}

base::Status PackingList::Save(int64_t fbID) {
  // Save takes both locks itself, so it fails if either is already held, even by this same object:
  // NX does not look at the holder.
  if (auto st = LockToUser(fbID, std::chrono::seconds(2)); !st) return st;
  struct unlockOnReturn {
    PackingList* p;
    ~unlockOnReturn() { p->Unlock(); }
  } unlock{this};
  // The cart is read again under the lock and only the status, and a missing FirstItemAddedAt, are
  // carried over. Lines changed in the live cart since this list was loaded are therefore kept,
  // and other changes made to Cart are dropped.
  auto live = carts::LoadOnlineCart(fbID, CartGUID);
  if (!live) return base::Fail(live.error());
  if (Cart) {
    live->Status = Cart->Status;
    if (!live->FirstItemAddedAt) live->FirstItemAddedAt = Cart->FirstItemAddedAt;
  }
  // The cart goes first: if this fails the list is not written, but if writeList fails the cart
  // already has its new status.
  if (auto st = live->UpdateInRedis(fbID, CartGUID); !st) return st;
  Cart = std::move(*live);
  return writeList(fbID, *this);
}

base::Status PackingList::Delete(int64_t fbID, bool resetStatus) {
  if (resetStatus) {
    // Reloading guarantees that Cart is set before its status is changed, and Save then carries
    // that status to the live cart.
    if (auto st = LoadCart(fbID); !st) return st;
    Cart->Status = carts::CartStatusSubmitted;
    if (auto st = Save(fbID); !st) return st;
  }
  // Must come after Save, which writes this key again with the full kPackingListTTL; the key then
  // disappears after half a second.
  return core::RedisChangeExpireTime(packingListKey(fbID, CartGUID), std::chrono::milliseconds(500));
}

base::Status PackingList::LoadItems(std::optional<int64_t> fbID) {
  if (!ItemsPacked) return {};
  for (auto& line : *ItemsPacked) {
    if (!line) return base::Fail(ErrPackedLineMissing);
    // The ownership check runs only when a food bank is given. The first failing line ends the
    // loop, and lines before it keep their freshly loaded items.
    if (fbID) {
      auto belongs = inventory::verifyItemBelongsToFB_DB(line->ItemID, *fbID);
      if (!belongs) return base::Fail(belongs.error());
      if (!*belongs) return base::Fail(carts::ErrItemFoodbankRelation);
    }
    auto item = inventory::getItemByID(line->ItemID, /*includeDisabledLimit=*/false);
    if (!item) return base::Fail(item.error());
    line->Item = std::move(*item);
  }
  return {};
}

base::Status PackingList::PrepCartForCheckout(int64_t fbID) {
  // LoadCart replaces Cart, so the items, member, household and volunteer must all be filled in
  // after it.
  if (auto st = LoadCart(fbID); !st) return st;
  if (auto st = Cart->LoadItems(fbID); !st) return st;
  if (auto st = Cart->LoadMemeber(); !st) return st;
  auto f = families::getFamilyByID_DB(Cart->Member->FamilyID);
  if (!f) return base::Fail(f.error());
  Cart->Member->Family = std::make_shared<families::Family>(std::move(*f));
  Cart->VolunteerID = PackerID;
  return LoadItems(fbID);
}

base::Status PackingList::SaveToDB(int64_t orderID, database::Tx* tx) const {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    if (!ItemsPacked) return {};
    for (const auto& line : *ItemsPacked) {
      if (!line) return base::Fail(ErrPackedLineMissing);
      // The cartID column receives the order's numeric ID, not the cart GUID.
      auto r = t.Exec("INSERT INTO packingListItems (cartID, itemID, qty) VALUES (?,?,?)", orderID, line->ItemID,
                      line->Qty);
      if (!r) return base::Fail(r.error());
    }
    return {};
  });
}

}  // namespace orders
