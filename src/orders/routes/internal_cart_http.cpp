// The internal ordering API of the client ordering site: create, read, replace the lines of and
// withdraw a member's online cart. The site names the food bank and the member in every request;
// both are checked again each time, and every change runs under the cart's lock as the internal
// holder so that staff writers and the site exclude each other.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/cart_locks.h"
#include "carts/ops/cartCreate.h"
#include "core/abort.h"
#include "core/redis.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "inventory/inventory.h"
#include "orders/routes/internal_api.h"
#include "orders/routes/internal_cart.h"

namespace orders {
namespace {

// Counted on the lines as sent, before they are merged, so 201 lines that all name one item are
// refused too.
constexpr size_t kMaxInternalCartLines = 200;
// Bounds two things in hydrateInternalCartItems: an input line above it is refused, while a merged
// sum above it is cut down to it.
constexpr int64_t kMaxLineQty = 999;
constexpr std::chrono::seconds kInternalCartLockTTL{5};
// Tells the caller that the 400 has already been written. It is recognised by its kind, through
// isInvalidCartItems.
const base::Error errInvalidCartItems{"invalid cart items", "orders.invalid_cart_items"};

// Body of the line replacement. Absent or null items leave Items empty, which is a valid request
// that empties the cart.
struct internalCartItemsRequest {
  int64_t FBID = 0;
  int64_t MemberID = 0;
  std::vector<internalCartItemInput> Items;
};

// Missing numbers become 0 instead of failing here. The handler then refuses a zero fbID or
// memberID, and hydrateInternalCartItems refuses a zero itemID or qty, so those cases get their
// own messages.
void from_json(const nlohmann::ordered_json& j, internalCartItemsRequest& r) {
  r.FBID = http::intField<int64_t>(j, "fbID", 0);
  r.MemberID = http::intField<int64_t>(j, "memberID", 0);
  if (auto it = http::bindimpl::findField(j, "items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::bindimpl::throwType("items", "an array", it->type_name());
    for (const auto& e : *it) {
      if (!e.is_object()) http::bindimpl::throwType("items", "an array of objects", e.type_name());
      r.Items.push_back({.ItemID = http::intField<int64_t>(e, "itemID", 0), .Qty = http::intField<int64_t>(e, "qty", 0)});
    }
  }
}

void abortError(http::Context& c, int status, std::string_view text) {
  c.AbortWithStatusJSON(status, nlohmann::ordered_json{{"error", text}});
}

void abortScopeRequired(http::Context& c) { abortError(c, 400, "fbID and memberID are required"); }

void abortNotEditable(http::Context& c) { abortError(c, 423, "This order can no longer be changed"); }

// Behind loadInternalCartForMember, which has already answered 404 for a deleted cart, the outcome
// rests on CanClientEdit.
bool editable(const carts::Cart& cart) { return !cart.IsDeleted() && cart.CanClientEdit(); }

}  // namespace

void from_json(const nlohmann::ordered_json& j, InternalCartScope& r) {
  r.FBID = http::intField<int64_t>(j, "fbID", 0);
  r.MemberID = http::intField<int64_t>(j, "memberID", 0);
}

std::optional<InternalCartScope> internalCartScopeFromQuery(http::Context& c) {
  const int64_t fbID = queryParamAsInt(c, "fbID");
  const int64_t memberID = queryParamAsInt(c, "memberID");
  // queryParamAsInt gives 0 for an absent or malformed value, so this one test covers missing,
  // unreadable, zero and negative ids.
  if (fbID <= 0 || memberID <= 0) {
    abortScopeRequired(c);
    return std::nullopt;
  }
  return InternalCartScope{.FBID = fbID, .MemberID = memberID};
}

// An empty result means that the response has been written, so callers just return. The cart's own
// state and owner are checked first, and the member's tie to the food bank is looked up last.
std::optional<carts::Cart> loadInternalCartForMember(http::Context& c, int64_t fbID, int64_t memberID,
                                                     const std::string& guid) {
  if (guid.empty()) {
    abortError(c, 400, "A cart id is required");
    return std::nullopt;
  }
  auto cart = carts::LoadOnlineCart(fbID, guid);
  if (!cart) {
    // Nil is the store's way of saying that there is no such cart, hence 404. Other errors mean
    // that the read itself failed and are logged as 500.
    if (core::IsNil(cart.error())) {
      c.AbortWithStatus(404);
    } else {
      core::AbortLogged(c, 500, "Error loading online order cart", "error", cart.error(), "cartID", guid);
    }
    return std::nullopt;
  }
  if (cart->IsDeleted()) {
    c.AbortWithStatus(404);
    return std::nullopt;
  }
  if (cart->MemberID != memberID) {
    core::AbortLogged(c, 403, logging::Level::Warn, "Online order cart does not belong to the requesting member",
                      "cartID", guid, "cart_member_id", cart->MemberID, "claimed_member_id", memberID);
    return std::nullopt;
  }
  // A matching cart does not settle it: the member may have left the food bank since the cart was
  // made, so membership is looked up again and a negative answer gives 403.
  auto belongs = families::verifyMemberBelongsToFB_DB(memberID, fbID, /*includeDeleted=*/false);
  if (!belongs) {
    core::AbortLogged(c, 500, "Error verifying member for online order cart", "error", belongs.error(), "cartID", guid);
    return std::nullopt;
  }
  if (!*belongs) {
    c.AbortWithStatus(403);
    return std::nullopt;
  }
  return std::move(*cart);
}

void respondWithInternalCart(http::Context& c, int64_t fbID, const std::string& guid) {
  // Reads the cart again by its id, so a newly created cart and one that was already open are
  // answered from the same source.
  auto cart = carts::GetCartByID(fbID, guid);
  if (!cart) {
    core::AbortLogged(c, 500, "Error reading existing online order cart", "error", cart.error(), "cartID", guid);
    return;
  }
  c.JSON(200, nlohmann::ordered_json(*cart));
}

// Works in two passes. The first checks and merges the input without touching the database; the
// second loads the items and groups in bulk and builds the lines. Input of (item 7, qty 2), (3,
// 1), (7, 4) gives two lines: item 7 with 6, then item 3 with 1.
base::Result<std::vector<carts::ItemInCart>> hydrateInternalCartItems(http::Context& c, int64_t fbID,
                                                                      const std::vector<internalCartItemInput>& input) {
  std::vector<carts::ItemInCart> out;
  // Empty input is not an error: it clears the cart, and the lookups below are skipped.
  if (input.empty()) return out;
  // Merged by item, in order of first appearance.
  std::vector<int64_t> order;
  std::unordered_map<int64_t, int64_t> qty;
  for (const auto& in : input) {
    if (in.ItemID < 1) {
      abortError(c, 400, "Every line needs a valid item");
      return base::Fail(errInvalidCartItems);
    }
    if (in.Qty < 1 || in.Qty > kMaxLineQty) {
      abortError(c, 400, "Item quantities must be between 1 and 999");
      return base::Fail(errInvalidCartItems);
    }
    auto [it, fresh] = qty.try_emplace(in.ItemID, 0);
    // An id enters the order list on its first appearance only. That list serves both as the
    // lookup key list and as the output order, so a repeat would produce a second line with the
    // full merged quantity.
    if (fresh) order.push_back(in.ItemID);
    it->second += in.Qty;
  }
  auto items = inventory::getItemsByIDs_DB(fbID, order);
  if (!items) return base::Fail(items.error());
  auto groups = inventory::getGroupsForItemsInFB_DB(fbID);
  if (!groups) return base::Fail(groups.error());
  // Holds pointers into *items, so that vector must not grow, shrink or be moved from while the
  // map is in use.
  std::unordered_map<int64_t, inventory::Item*> byID;
  for (auto& i : *items) byID.emplace(i.ID, &i);
  out.reserve(order.size());
  for (int64_t id : order) {
    auto it = byID.find(id);
    if (it == byID.end()) {
      logging::Warn(c.Ctx(), "Online order referenced an unknown item", "itemID", id, "foodbank_id", fbID);
      abortError(c, 400, "One of these items is not available");
      return base::Fail(errInvalidCartItems);
    }
    inventory::Item& item = *it->second;
    // The groups have to be attached before the visibility test, which reads them from the item.
    if (auto g = groups->find(id); g != groups->end()) item.Groups = g->second;
    // Either the item's own flag or a single group open to online orders is enough.
    const bool visible = item.AvailableOnline || std::ranges::any_of(item.Groups, [](const auto& g) { return g.OnlineOrders(); });
    if (!visible) {
      logging::Warn(c.Ctx(), "Online order referenced an item that is not available online", "itemID", id,
                    "foodbank_id", fbID);
      abortError(c, 400, "One of these items is not available");
      return base::Fail(errInvalidCartItems);
    }
    // Two lines of 600 each pass the input check, but their sum of 1200 is stored as 999.
    out.push_back(carts::ItemInCart{.ItemID = id, .Item = item, .Qty = std::min(qty[id], kMaxLineQty)});
  }
  return out;
}

bool isInvalidCartItems(const base::Error& e) { return e.Is(errInvalidCartItems.kind); }

// An empty result means that the response has been written: 500 when the lock could not be asked
// for, 409 when somebody else holds it.
std::optional<InternalCartLock> lockInternalCart(http::Context& c, const std::string& guid, std::string_view action) {
  auto lock = carts::tryAcquireCartLock(guid, carts::CART_LOCK_SYSTEM_HOLDER, kInternalCartLockTTL);
  if (!lock) {
    core::AbortLogged(c, 500, fmt::format("Error locking cart for {}", action), "error", lock.error(), "cartID", guid);
    return std::nullopt;
  }
  if (!lock->acquired) {
    core::AbortLogged(c, 409, logging::Level::Warn, "Online order cart is locked by another writer", "locked_by",
                      lock->holder, "cartID", guid);
    return std::nullopt;
  }
  // Built only once the lock is held, because the end of this value releases it. The caller must
  // keep it in a named variable until its write is done. It is constructed inside the optional,
  // with no temporary guard that would be destroyed on the way out.
  return std::optional<InternalCartLock>(std::in_place, guid, carts::CART_LOCK_SYSTEM_HOLDER);
}

namespace {

void createInternalCart_HTTP(http::Context& c) {
  auto body = c.BindJSON<InternalCartScope>();
  // A body that cannot be read gets the same 400 as one with missing ids.
  if (!body || body->FBID <= 0 || body->MemberID <= 0) return abortScopeRequired(c);
  const int64_t fbID = body->FBID, memberID = body->MemberID;
  auto belongs = families::verifyMemberBelongsToFB_DB(memberID, fbID, /*includeDeleted=*/false);
  if (!belongs) {
    return core::AbortLogged(c, 500, "Error verifying member for internal cart create", "error", belongs.error());
  }
  if (!*belongs) return c.AbortWithStatus(403);

  // The callback reports its outcome through these variables, and its status carries errors alone.
  // After a success exactly one of them is set, unless the id itself is empty.
  std::string existing, created;
  bool refused = false;
  // The search for an open cart and the creation of a new one belong under the same lock. Apart,
  // two requests for one member could both find nothing and each create a cart.
  auto st = carts::withCartCreationLock(c.Ctx(), fbID, memberID, [&]() -> base::Status {
    auto open = carts::GetCartForMemeber(fbID, memberID);
    if (open) {
      existing = *open;
      return {};
    }
    // Nil means that the member has no open cart, which is the case that goes on to create one.
    if (!core::IsNil(open.error())) return base::Fail(open.error());
    carts::Cart cart;
    cart.MemberID = memberID;
    cart.Created = cart.LastUpdated = base::Now();
    cart.OnlineOrder = true;
    cart.Status = carts::CartStatusShopping;
    // Has to come before the household lookup, which follows cart.Member to its FamilyID.
    if (auto s = cart.LoadMemeber(); !s) return s;
    auto family = families::getFamilyByID_DB(cart.Member->FamilyID);
    if (!family) return base::Fail(family.error());
    cart.Member->Family = std::make_shared<families::Family>(std::move(*family));
    auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
    if (!fb) return base::Fail(fb.error());
    auto allowed = cart.Member->Family->CanOrderOnline();
    if (!allowed) return base::Fail(allowed.error());
    if (!*allowed) {
      // Reported as success plus a flag, so that the handler answers 403 and not the 500 it gives
      // for errors.
      refused = true;
      return {};
    }
    // Placed after the refusal, so a household that may not order online has nothing reset, and
    // before finalizeNewCart, so a failed reset leaves no new cart.
    if (auto s = families::ResetMonthlyPointsIfNeededForFamily(c.Ctx(), *cart.Member->Family, *fb); !s) return s;
    auto guid = carts::finalizeNewCart(c.Ctx(), fbID, cart);
    if (!guid) return base::Fail(guid.error());
    created = *guid;
    return {};
  });
  if (refused) return abortError(c, 403, "Online ordering is not enabled for this household");
  if (!st) {
    return core::AbortLogged(c, 500, "Error creating online order cart", "error", st.error(), "member_id", memberID,
                             "foodbank_id", fbID);
  }
  // Repeating the request returns the open cart with 200 and sends no second created event.
  if (!existing.empty()) return respondWithInternalCart(c, fbID, existing);
  carts::sendCartNotification(fbID, carts::kEventCartCreated, created);
  respondWithInternalCart(c, fbID, created);
}

void getInternalCart_HTTP(http::Context& c) {
  auto scope = internalCartScopeFromQuery(c);
  if (!scope) return;
  auto cart = loadInternalCartForMember(c, scope->FBID, scope->MemberID, c.Param("cartID"));
  if (!cart) return;
  // A plain read: no lock is taken, and a cart that can no longer be edited is still shown.
  c.JSON(200, nlohmann::ordered_json(*cart));
}

void replaceInternalCartItems_HTTP(http::Context& c) {
  auto body = c.BindJSON<internalCartItemsRequest>();
  if (!body) return abortError(c, 400, "Invalid cart items payload");
  if (body->FBID <= 0 || body->MemberID <= 0) return abortScopeRequired(c);
  if (body->Items.size() > kMaxInternalCartLines) return abortError(c, 400, "Too many items in this cart");
  const std::string guid = c.Param("cartID");
  if (guid.empty()) return abortError(c, 400, "A cart id is required");
  // Taken before the cart is loaded, because the whole cart is written back below. Loaded first,
  // it could overwrite a change made between the read and the lock.
  auto lock = lockInternalCart(c, guid, "internal item update");
  if (!lock) return;
  auto cart = loadInternalCartForMember(c, body->FBID, body->MemberID, guid);
  if (!cart) return;
  if (!editable(*cart)) return abortNotEditable(c);
  auto lines = hydrateInternalCartItems(c, body->FBID, body->Items);
  if (!lines) {
    // hydrateInternalCartItems has already written the 400, so a second answer here would clash
    // with it.
    if (isInvalidCartItems(lines.error())) return;
    return core::AbortLogged(c, 500, "Error hydrating online order cart items", "error", lines.error(), "cartID", guid);
  }
  // Taken before the move below, after which the size of lines says nothing. It counts distinct
  // items, not quantities: 6 of one item and 1 of another give 2.
  const auto count = static_cast<int64_t>(lines->size());
  cart->Items = std::move(*lines);
  // Works on the lines in the cart, so it has to follow their replacement and precede the save.
  cart->applyEffectiveLimitsToItems();
  carts::markFirstItemAdded(&*cart, count);
  // Whatever volunteer and status the cart carried before, a saved replacement leaves it in the
  // shopping state with no volunteer.
  cart->VolunteerID.reset();
  cart->LastUpdated = base::Now();
  cart->Status = carts::CartStatusShopping;
  if (auto st = cart->UpdateInRedis(body->FBID, guid); !st) {
    return core::AbortLogged(c, 500, "Error saving online order cart", "error", st.error(), "cartID", guid);
  }
  // Sent after the save has succeeded, so listeners are not told of a change that was not stored.
  carts::sendCartNotification(body->FBID, carts::kEventCartUpdate, guid);
  c.JSON(200, nlohmann::ordered_json(*cart));
}

// Takes the cart lock as the other changes do: unlocked, a staff write racing the deletion could
// put the cart back into the open list while the deleted set also holds it.
void deleteInternalCart_HTTP(http::Context& c) {
  auto scope = internalCartScopeFromQuery(c);
  if (!scope) return;
  const std::string guid = c.Param("cartID");
  if (guid.empty()) return abortError(c, 400, "A cart id is required");
  auto lock = lockInternalCart(c, guid, "internal delete");
  if (!lock) return;
  // Loaded under the lock, so the editable check below speaks of the cart as it stands now.
  auto cart = loadInternalCartForMember(c, scope->FBID, scope->MemberID, guid);
  if (!cart) return;
  if (!editable(*cart)) return abortNotEditable(c);
  // Names the same holder under which lockInternalCart took the lock.
  if (auto st = carts::SoftDeleteCart(scope->FBID, guid, carts::CART_LOCK_SYSTEM_HOLDER); !st) {
    return core::AbortLogged(c, 500, "Error soft-deleting online order cart", "error", st.error(), "cartID", guid);
  }
  carts::sendCartNotification(scope->FBID, carts::kEventCartDeleted, guid);
  c.Status(204);
}

}  // namespace

// No guard is added here: the caller has to put the secret check on the group itself.
void RegisterInternalOrderRoutes(http::RouterGroup& g) {
  g.POST("/carts", createInternalCart_HTTP);
  g.GET("/carts/:cartID", getInternalCart_HTTP);
  g.PUT("/carts/:cartID/items", replaceInternalCartItems_HTTP);
  g.DELETE("/carts/:cartID", deleteInternalCart_HTTP);
}

}  // namespace orders
