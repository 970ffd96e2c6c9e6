// The cart store in Redis: one JSON value per cart with its life, kept in step with the open and
// deleted sets and the member hint; and what household edits ask of it.
#include <mutex>

#include <fmt/format.h>

#include "base/background.h"
#include "base/clock.h"
#include "base/random.h"
#include "carts/cart.h"
#include "carts/cart_index.h"
#include "carts/cart_telemetry.h"
#include "carts/cart_text.h"
#include "core/redis.h"

namespace carts {


// ---- Online-order hooks -------------------------------------------------------------------------

namespace {
std::mutex hooksMu;
// Built on first use, so a file that sets the hooks during static initialisation finds them ready.
// Callers hold hooksMu while they use the reference.
OnlineOrderHooks& onlineOrderHooks() {
  static OnlineOrderHooks h;
  return h;
}
}  // namespace

void SetOnlineOrderHooks(OnlineOrderHooks hooks) {
  std::lock_guard lock(hooksMu);
  onlineOrderHooks() = std::move(hooks);
}

// The hook is copied under the lock and called after its release, so a slow load blocks nobody and
// a hook may itself reach code that takes hooksMu. Without a hook only Redis is asked.
base::Result<Cart> LoadOnlineCart(int64_t fbID, const std::string& guid) {
  decltype(OnlineOrderHooks::loadOnlineCart) load;
  {
    std::lock_guard lock(hooksMu);
    load = onlineOrderHooks().loadOnlineCart;
  }
  return load ? load(fbID, guid) : GetCartByID(fbID, guid);
}

void mirrorOnlineOrderAsync(int64_t fbID, const std::string& guid, const Cart& cart) {
  decltype(OnlineOrderHooks::mirrorOnlineOrder) mirror;
  {
    std::lock_guard lock(hooksMu);
    mirror = onlineOrderHooks().mirrorOnlineOrder;
  }
  if (mirror) mirror(fbID, guid, cart);
}

// ---- Store ----------------------------------------------------------------------------------------

std::string cartKey(int64_t fbID, const std::string& guid) { return fmt::format("foodbank:{{carts:{}}}:{}", fbID, guid); }

namespace {

// The plain values this server writes are read directly; anything else through the JSON tree, which
// reads or refuses it.
base::Result<Cart> decodeCart(const std::string& text, StoredItemTexts* items = nullptr) {
  Cart c;
  if (items != nullptr ? readStoredCartText(text, c, *items) : readStoredCartText(text, c)) return c;
  // Drops whatever the direct reader may have filled in before it gave up, so the tree decode
  // starts from defaults.
  c = Cart{};
  if (auto err = core::redis_detail::DecodeJSONInto(text, c)) return base::Fail(*err);
  return c;
}

// keepTTL leaves the key's remaining life running, as deletion and restore need; otherwise the
// write starts a full cartTTL again.
base::Status writeCart(int64_t fbID, const std::string& guid, const Cart& c, bool keepTTL) {
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  const std::string key = cartKey(fbID, guid);
  if (keepTTL) return core::RedisInsertObjectKeepTTL(key, logging::Context::Background(), *client, c);
  return core::RedisInsertObject(key, logging::Context::Background(), *client, c,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(cartTTL));
}

// The values of the GUIDs' keys in one MGET, nullopt for a gone key.
base::Result<std::vector<std::optional<std::string>>> readCartValues(int64_t fbID, const std::vector<std::string>& guids) {
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  std::vector<std::string> args;
  args.reserve(guids.size() + 1);
  // MGET needs at least one key, so callers return early on an empty list. The carts of food bank
  // 5 share the hash tag {carts:5} and with it one cluster slot, which a multi-key command
  // requires.
  args.emplace_back("MGET");
  for (const auto& g : guids) args.push_back(cartKey(fbID, g));
  auto reply = (*client)->Do(std::move(args));
  if (!reply) return base::Fail(reply.error());
  // Values are matched to GUIDs by position, so a reply of another length cannot be used.
  if (reply->type != core::Reply::Type::Array || reply->elements.size() != guids.size()) {
    return base::Fail("unexpected MGET reply for carts", "redis");
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(guids.size());
  for (auto& e : reply->elements) {
    if (e.type == core::Reply::Type::String) {
      out.emplace_back(std::move(e.str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace

base::Result<Cart> GetCartByID(int64_t fbID, const std::string& guid) {
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  // From the master: callers change what they read under the cart's lock.
  auto text = (*client)->GetFromMaster(cartKey(fbID, guid));
  if (!text) return base::Fail(text.error());
  return decodeCart(*text);
}

// For new carts: each call takes a fresh GUID, even when CartGUID is set already, and sets it
// before the write so that the stored JSON carries it.
base::Result<std::string> Cart::SaveToRedis(int64_t fbID) {
  auto guid = base::NewRandomUUID();
  if (!guid) return base::Fail(guid.error());
  FamilyTags = buildCartFamilyTagSnapshot(*this);
  CartGUID = *guid;
  // The value goes in before the index entry: a scan that found the GUID without its value would
  // take it for expired and prune it.
  if (auto st = writeCart(fbID, CartGUID, *this, /*keepTTL=*/false); !st) return base::Fail(st.error());
  // A failed add leaves the value without its index entry; CartGUID names it.
  if (auto st = AddCartIDToFoodbank(fbID, CartGUID); !st) return base::Fail(st.error());
  return CartGUID;
}

// Each update restarts the cart's life and leaves the sets and the member hint alone. The mirror
// runs only after the write has succeeded.
base::Status Cart::UpdateInRedis(int64_t fbID, const std::string& guid) {
  if (auto st = writeCart(fbID, guid, *this, /*keepTTL=*/false); !st) return st;
  mirrorOnlineOrderAsync(fbID, guid, *this);
  return {};
}

base::Status Cart::AdjustExpireTime(int64_t fbID, const std::string& guid, std::chrono::milliseconds ttl) {
  return core::RedisChangeExpireTime(cartKey(fbID, guid), ttl);
}

// Tries the hint first and scans the open carts when it does not hold. A nil error means the
// member has no open cart; callers tell it from a real failure with core::IsNil.
base::Result<std::string> GetCartForMemeber(int64_t fbID, int64_t memberID) {
  if (const std::string hint = getActiveCartHintForMember(fbID, memberID); !hint.empty()) {
    auto c = GetCartByID(fbID, hint);
    // The hint is only a shortcut, so the cart itself must confirm it; one that is unreadable,
    // submitted, deleted or another member's is cleared.
    if (c && c->MemberID == memberID && !c->Submitted && !c->IsDeleted()) return hint;
    clearActiveCartForMember(fbID, memberID);
  }
  auto open = GetCartsForFoodbankNew(fbID);
  if (!open) {
    if (core::IsNil(open.error())) return base::Fail(core::RedisNilError());
    return base::Fail(open.error());
  }
  for (const auto& c : *open) {
    // No IsDeleted test is needed, because GetCartsForFoodbankNew leaves soft-deleted carts out.
    // The hit is written back as the hint, which spares the next lookup the scan.
    if (c.MemberID == memberID && !c.Submitted) {
      setActiveCartForMember(fbID, memberID, c.CartGUID);
      return c.CartGUID;
    }
  }
  return base::Fail(core::RedisNilError());
}

// The GUID enters the deleted set before it leaves the open one, so a failure in between leaves it
// in both and not in neither. Meanwhile the open list skips the cart by its deletion mark.
base::Status SoftDeleteCart(int64_t fbID, const std::string& guid, int64_t volunteerID) {
  auto c = LoadOnlineCart(fbID, guid);
  if (!c) return base::Fail(c.error());
  c->DeletedAt = base::NowUnix();
  c->DeletedByVolunteerID = volunteerID;
  if (auto st = writeCart(fbID, guid, *c, /*keepTTL=*/true); !st) return st;
  if (auto st = addDeletedCartIDForFoodbank(fbID, guid); !st) return st;
  clearActiveCartForMember(fbID, c->MemberID);
  mirrorOnlineOrderAsync(fbID, guid, *c);
  return RemoveCartIDFromFoodbank(fbID, guid);
}

// Undoes SoftDeleteCart: the mark goes first, since the open list hides a marked cart, and the
// GUID leaves the deleted set last.
base::Status RestoreCart(int64_t fbID, const std::string& guid) {
  auto c = GetCartByID(fbID, guid);
  if (!c) return base::Fail(c.error());
  c->DeletedAt.reset();
  c->DeletedByVolunteerID.reset();
  if (auto st = writeCart(fbID, guid, *c, /*keepTTL=*/true); !st) return st;
  if (auto st = AddCartIDToFoodbank(fbID, guid); !st) return st;
  setActiveCartForMember(fbID, c->MemberID, guid);
  mirrorOnlineOrderAsync(fbID, guid, *c);
  return removeDeletedCartIDs(fbID, {guid});
}

base::Result<std::string> restoreDeletedCart(int64_t fbID, const std::string& guid, Cart& cart) {
  auto active = GetCartForMemeber(fbID, cart.MemberID);
  // Nil just means no open cart. Any other error stops the restore, which might otherwise give the
  // member two open carts.
  if (!active && !core::IsNil(active.error())) return base::Fail(active.error());
  if (active && *active != guid) return *active;
  if (auto st = RestoreCart(fbID, guid); !st) return base::Fail(st.error());
  // RestoreCart changed the stored cart only; the caller's copy must follow, or a later save of it
  // would write the mark back.
  cart.DeletedAt.reset();
  cart.DeletedByVolunteerID.reset();
  return std::string();
}

base::Result<std::vector<Cart>> GetCartsForFoodbankNew(int64_t fbID) {
  auto guids = GetCartIDsForFoodbank(fbID);
  if (!guids) return base::Fail(guids.error());
  std::vector<Cart> out;
  if (guids->empty()) return out;
  auto values = readCartValues(fbID, *guids);
  if (!values) return base::Fail(values.error());
  std::vector<std::string> stale;
  StoredItemTexts items;
  out.reserve(values->size());
  for (size_t i = 0; i < values->size(); ++i) {
    const auto& v = (*values)[i];
    if (!v) {
      // An expired key has taken its contents along, so the removal is recorded with the GUID
      // alone.
      recordCartRemovalWithShopper(logging::Context::Background(), kRemovalNaturalTTL, fbID, nullptr, (*guids)[i], 0,
                                   std::nullopt);
      stale.push_back((*guids)[i]);
      continue;
    }
    auto c = decodeCart(*v, &items);
    if (!c) return base::Fail(c.error());
    if (c->IsDeleted()) continue;
    out.push_back(std::move(*c));
  }
  if (!stale.empty()) {
    // The cleanup runs as its own task, so the reader does not wait for it; after a failure the
    // next scan finds the same GUIDs again.
    base::Go("prune open cart index", [fbID, stale = std::move(stale)] {
      if (auto st = RemoveCartIDsFromFoodbank(fbID, stale); !st) {
        logging::Error(logging::Context::Background(), "failed to remove stale cart ids", "foodbank_id", fbID, "error",
                       st.error());
      }
    });
  }
  return out;
}

// Works like the open list, but expired carts are pruned without a removal record and the deletion
// mark is not tested.
base::Result<std::vector<Cart>> GetDeletedCartsForFoodbank(int64_t fbID) {
  auto guids = getDeletedCartIDsForFoodbank(fbID);
  if (!guids) return base::Fail(guids.error());
  std::vector<Cart> out;
  if (guids->empty()) return out;
  auto values = readCartValues(fbID, *guids);
  if (!values) return base::Fail(values.error());
  std::vector<std::string> stale;
  StoredItemTexts items;
  out.reserve(values->size());
  for (size_t i = 0; i < values->size(); ++i) {
    const auto& v = (*values)[i];
    if (!v) {
      stale.push_back((*guids)[i]);
      continue;
    }
    auto c = decodeCart(*v, &items);
    if (!c) return base::Fail(c.error());
    out.push_back(std::move(*c));
  }
  if (!stale.empty()) {
    base::Go("prune deleted cart index", [fbID, stale = std::move(stale)] {
      if (auto st = removeDeletedCartIDs(fbID, stale); !st) {
        logging::Error(logging::Context::Background(), "failed to prune stale deleted cart ids", "foodbank_id", fbID,
                       "error", st.error());
      }
    });
  }
  return out;
}

base::Result<std::map<std::string, int64_t>> GetDeletedCartExpiries(int64_t fbID, const std::vector<std::string>& guids) {
  std::map<std::string, int64_t> out;
  if (guids.empty()) return out;
  auto client = cartRedis();
  if (!client) return base::Fail(client.error());
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(guids.size());
  for (const auto& g : guids) cmds.push_back({"PTTL", cartKey(fbID, g)});
  auto replies = (*client)->ExecPipeline(cmds);
  if (!replies) return base::Fail(replies.error());
  const int64_t now = base::NowUnix();
  for (size_t i = 0; i < guids.size() && i < replies->size(); ++i) {
    const core::Reply& r = (*replies)[i];
    if (auto err = r.Err()) return base::Fail(*err);
    auto ms = r.AsInteger();
    if (!ms) return base::Fail(ms.error());
    // PTTL answers -2 for a missing key and -1 for one without expiry; both stay out of the map.
    // With now at 1000, 90500 ms left gives 1090.
    if (*ms >= 0) out[guids[i]] = now + *ms / 1000;
  }
  return out;
}

}  // namespace carts
