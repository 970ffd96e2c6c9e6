// Cart recovery: what the shopper still holds against the order the cart already became. Goods in
// hand but not charged go into a new cart for the member; goods charged but not in hand are
// reported for a manual edit of the order. The order itself is never changed here.
#include "carts/routes/cart_recovery.h"

#include <map>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/ops/cartCreate.h"
#include "carts/routes/cart_http.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_state.h"
#include "families/family.h"
#include "http/bind.h"
#include "http/http.h"
#include "orders/order.h"

namespace carts {
namespace {

// Nets what the shopper reports holding against the lines charged on the order, and turns the
// surplus into a new cart. RecoverCart_HTTP finds the order, checks that cart and order agree on
// the member, and compares the two lists with diffShopperStateAgainstOrder. Surplus lines go
// through createRecoveryCart, which holds the member's creation lock around
// createRecoveryCartLocked. Both lists must be known before that call, because the new cart stores
// the missing lines beside its own items.
constexpr std::string_view kNoOrderFromCart = "no order was created from this cart";

struct RecoverCartRequest {
  std::vector<RecoverCartItem> Items;
};
void from_json(const nlohmann::ordered_json& j, RecoverCartRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  // A missing or null list stays empty and means that the shopper holds nothing. Against an order
  // of item 3 x2 that gives no added lines, item 3 x2 as removed, and no new cart.
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) r.Items = it->get<std::vector<RecoverCartItem>>();
}

// The same body serves the 200 and the 409 answer. At most one of the two GUIDs is filled, and
// neither is when there was nothing to add.
struct RecoverCartResponse {
  std::string NewCartGUID;
  std::vector<RecoverCartItem> AddedItems;
  std::vector<RecoverCartItem> RemovedItems;
  int64_t OriginalOrderID = 0;
  bool OrderNeedsManualEdit = false;
  std::string ConflictCartGUID;
};
void to_json(nlohmann::ordered_json& j, const RecoverCartResponse& r) {
  j = nlohmann::ordered_json::object();
  // An empty GUID is left out instead of being sent as an empty string. The two lists are sent
  // even when they are empty, as empty arrays.
  if (!r.NewCartGUID.empty()) j["newCartGUID"] = r.NewCartGUID;
  j["addedItems"] = r.AddedItems;
  j["removedItems"] = r.RemovedItems;
  j["originalOrderID"] = r.OriginalOrderID;
  j["orderNeedsManualEdit"] = r.OrderNeedsManualEdit;
  if (!r.ConflictCartGUID.empty()) j["conflictCartGUID"] = r.ConflictCartGUID;
}

// Shared by three refusals in RecoverCart_HTTP: no order for the cart, a cart whose member differs
// from the order's, and an order without a member. The client sees the same 404 for them, so only
// the log line tells them apart.
void answerNoOrder(http::Context& c) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = kNoOrderFromCart;
  c.AbortWithStatusJSON(404, body);
}

std::vector<ItemInCart> cartLines(const std::vector<RecoverCartItem>& items) {
  std::vector<ItemInCart> lines;
  // Only the item id and quantity are set; the other fields keep their defaults until
  // createRecoveryCartLocked calls LoadItems on the cart.
  for (const auto& i : items) lines.push_back(ItemInCart{.ItemID = i.ItemID, .Qty = i.Qty});
  return lines;
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, RecoverCartItem& i) {
  if (!j.is_object()) http::refuseBody("an item must be a JSON object");
  i.ItemID = http::intField<int64_t>(j, "itemID");
  i.Qty = http::intField<int64_t>(j, "qty");
}

void to_json(nlohmann::ordered_json& j, const RecoverCartItem& i) {
  j = nlohmann::ordered_json::object();
  j["itemID"] = i.ItemID;
  j["qty"] = i.Qty;
}

// Keeps one signed balance per item: held units count up, charged units count down. Held 3 x2 and
// 7 x1 against charged 3 x1 and 9 x1 leaves +1, +1 and -1, so 3 x1 and 7 x1 are added and 9 x1 is
// removed. An item that balances to 0 is in neither list.
std::pair<std::vector<RecoverCartItem>, std::vector<RecoverCartItem>> diffShopperStateAgainstOrder(
    const std::vector<RecoverCartItem>& shopper, const std::vector<RecoverCartItem>& order) {
  std::map<int64_t, int64_t> net;  // ordered by item id, so both lists come out sorted
  for (const auto& l : shopper) {
    // Checked per line before summing, so a line of -2 cannot cancel units reported on another
    // line of the same item.
    if (l.Qty > 0) net[l.ItemID] += l.Qty;
  }
  for (const auto& l : order) net[l.ItemID] -= l.Qty;
  std::vector<RecoverCartItem> added, removed;
  for (const auto& [id, qty] : net) {
    if (qty > 0) added.push_back({id, qty});
    if (qty < 0) removed.push_back({id, -qty});
  }
  return {added, removed};
}

std::string formatItemDeltas(const std::vector<RecoverCartItem>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += ", ";
    out += fmt::format("item {} x{}", l.ItemID, l.Qty);
  }
  return out;
}

// The caller must hold the member's creation lock, because looking for an active cart and creating
// the new one are separate steps. Without it two recoveries could both find no cart and both
// create one.
base::Result<recoveryCart> createRecoveryCartLocked(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                                    int64_t orderID, const std::vector<RecoverCartItem>& added,
                                                    int64_t volunteerID, const std::vector<RecoverCartItem>& removed) {
  auto active = GetCartForMemeber(fbID, memberID);
  // A conflict is a successful result, not an error, so that the handler can answer 409 with the
  // GUID instead of 500.
  if (active) return recoveryCart{.conflictGUID = *active};
  // Nil is the expected outcome: the member has no active cart. Another error leaves open whether
  // one exists, so nothing is created.
  if (!core::IsNil(active.error())) return base::Fail(active.error());

  Cart cart;
  cart.MemberID = memberID;
  cart.Created = cart.LastUpdated = base::Now();
  // The first-item time equals the creation time because the cart starts with its lines in place:
  // the handler creates one only when there is something to add.
  cart.FirstItemAddedAt = cart.Created;
  cart.OnlineOrder = false;
  cart.Status = CartStatusShopping;
  cart.VolunteerID = volunteerID;
  cart.RecoveredFromOrderID = orderID;
  cart.Items = cartLines(added);
  cart.RecoveryRemovedItems = cartLines(removed);
  if (auto st = cart.LoadItems(fbID); !st) return base::Fail(st.error());
  if (auto st = cart.LoadMemeber(); !st) return base::Fail(st.error());
  // Has to follow LoadMemeber, since it reads the member's family id. A family that cannot be read
  // is only logged and does not stop the recovery.
  if (auto family = families::getFamilyByID_DB(cart.Member->FamilyID); family) {
    cart.Member->Family = std::make_shared<families::Family>(std::move(*family));
  } else {
    logging::Error(ctx, "Error loading member family for recovery cart", "error", family.error(), "memberID", memberID);
  }
  auto guid = finalizeNewCart(ctx, fbID, cart);
  if (!guid) return base::Fail(guid.error());
  return recoveryCart{.newGUID = *guid};
}

base::Result<recoveryCart> createRecoveryCart(const logging::Context& ctx, int64_t fbID, int64_t memberID,
                                              int64_t orderID, const std::vector<RecoverCartItem>& added,
                                              int64_t volunteerID, const std::vector<RecoverCartItem>& removed) {
  recoveryCart out;
  // The callback returns only a status, so the cart's GUIDs travel out through the captured
  // variable, which is read only after the lock helper reports success.
  auto st = withCartCreationLock(ctx, fbID, memberID, [&]() -> base::Status {
    auto r = createRecoveryCartLocked(ctx, fbID, memberID, orderID, added, volunteerID, removed);
    if (!r) return base::Fail(r.error());
    out = *r;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

void writeCartRecoveryAudit(http::Context& c, const std::string& message, int64_t fbID, int64_t memberID,
                            int64_t orderID, int64_t volunteerID) {
  auto st = auditLog::RecordActionWithRefs(message, "CART_RECOVERY", volunteerID, fbID, c.ClientIP(), nullptr,
                                           {{"member", memberID}, {"order", orderID}});
  // A failed audit write is logged and not passed on, so it cannot turn a recovery that already
  // created its cart into an error answer.
  if (!st) logging::Error(c.Ctx(), "Error writing cart-recovery audit log", "error", st.error(), "order_id", orderID);
}

void RecoverCart_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  auto req = c.BindJSON<RecoverCartRequest>();
  if (!req) {
    logging::Error(c.Ctx(), "Error binding cart recovery request", "error", req.error(), "cartID", guid);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = req.error().message;
    return c.AbortWithStatusJSON(400, body);
  }
  auto order = orders::GetOrderByCartUUID_DB(fbID, guid);
  if (!order) return core::AbortLogged(c, 500, "Error looking up order for cart recovery", "error", order.error(), "cartID", guid);
  // The lookup itself worked but found no order, hence 404; a lookup that failed was answered with
  // 500 above.
  if (!*order) {
    logging::Warn(c.Ctx(), "Cart recovery requested for a cart that never produced an order", "cartID", guid,
                  "foodbank_id", fbID);
    return answerNoOrder(c);
  }
  const auto& o = **order;
  auto cart = GetCartByID(fbID, guid);
  if (!cart && !core::IsNil(cart.error())) {
    return core::AbortLogged(c, 500, "Error reading cart for recovery", "error", cart.error(), "cartID", guid);
  }
  // An expired cart is no obstacle: the order alone is compared.
  if (cart && cart->MemberID != o.MemberID) {
    logging::Warn(c.Ctx(), "Cart recovery member mismatch", "cartID", guid, "cart_member_id", cart->MemberID,
                  "order_member_id", o.MemberID);
    return answerNoOrder(c);
  }
  if (o.MemberID == 0) {
    logging::Warn(c.Ctx(), "Cart recovery order has no member", "cartID", guid, "order_id", o.ID);
    return answerNoOrder(c);
  }
  orders::Order given;
  given.ID = o.ID;
  if (auto st = given.LoadItems(); !st) {
    return core::AbortLogged(c, 500, "Error loading original order items for cart recovery", "error", st.error(),
                             "order_id", o.ID);
  }
  std::vector<RecoverCartItem> charged;
  for (const auto& l : given.Items) charged.push_back({l.ItemID, l.Qty});

  RecoverCartResponse answer;
  std::tie(answer.AddedItems, answer.RemovedItems) = diffShopperStateAgainstOrder(req->Items, charged);
  answer.OriginalOrderID = o.ID;
  answer.OrderNeedsManualEdit = !answer.RemovedItems.empty();

  if (!answer.AddedItems.empty()) {
    auto created = createRecoveryCart(c.Ctx(), fbID, o.MemberID, o.ID, answer.AddedItems, vol->ID, answer.RemovedItems);
    if (!created) {
      return core::AbortLogged(c, 500, "Error creating recovery cart", "error", created.error(), "cartID", guid,
                               "order_id", o.ID);
    }
    if (!created->conflictGUID.empty()) {
      logging::Warn(c.Ctx(), "Cart recovery blocked: member already has an active cart", "cartID", guid,
                    "activeCartGUID", created->conflictGUID, "memberID", o.MemberID);
      answer.ConflictCartGUID = created->conflictGUID;
      // Ends before the audit entries and the event, as no cart was created. The body still
      // carries both lists and the GUID of the cart in the way.
      return c.AbortWithStatusJSON(409, nlohmann::ordered_json(answer));
    }
    answer.NewCartGUID = created->newGUID;
    writeCartRecoveryAudit(c,
                           fmt::format("Recovered cart for member {} after order {}: new cart {} with {}", o.MemberID,
                                       o.ID, answer.NewCartGUID, formatItemDeltas(answer.AddedItems)),
                           fbID, o.MemberID, o.ID, vol->ID);
    sendCartNotification(fbID, kEventCartCreated, answer.NewCartGUID);
  }
  // Independent of the block above, so one recovery can write both entries: holding 7 x1 against a
  // charged 9 x1 creates a cart for item 7 and reports item 9.
  if (!answer.RemovedItems.empty()) {
    writeCartRecoveryAudit(c,
                           fmt::format("Order {} needs a manual edit after cart recovery for member {}: charged but "
                                       "not in hand: {}",
                                       o.ID, o.MemberID, formatItemDeltas(answer.RemovedItems)),
                           fbID, o.MemberID, o.ID, vol->ID);
  }
  c.JSON(200, nlohmann::ordered_json(answer));
}

}  // namespace carts
