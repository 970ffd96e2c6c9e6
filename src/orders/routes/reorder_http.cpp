// POST /api/:fbID/orders/:orderID/reorder: staff repeat an earlier order as a new staff-reorder
// cart, submitted and waiting for packing; points and stock move only at its packing checkout.
#include <nlohmann/json.hpp>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "carts/cart.h"
#include "carts/cart_events.h"
#include "carts/ops/cartCreate.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/family.h"
#include "orders/order.h"
#include "orders/routes/reorder.h"

namespace orders {

// Only item ids and quantities are copied from the order's lines, and the member only as an id, so
// the caller must load member and items before saving. An order without lines gives an empty list,
// not an absent one.
base::Result<carts::Cart> createReorderFromOrder_DB(int64_t orderID) {
  auto order = GetOrderByID(orderID);
  if (!order) return base::Fail(order.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query("SELECT itemID, qty FROM transaction_history WHERE pointHistoryID = ?", orderID);
  if (!rows) return base::Fail(rows.error());
  std::vector<carts::ItemInCart> lines;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    carts::ItemInCart l;
    if (auto s = row.Scan(l.ItemID, l.Qty); !s) return s;
    lines.push_back(std::move(l));
    return {};
  });
  if (!st) return base::Fail(st.error());
  carts::Cart c;
  c.MemberID = order->MemberID;
  c.Items = std::move(lines);
  // This flag lets the cart through EnsureCartExistsAndRequiresPackingList_HTTP, and the submitted
  // status is the one CreateNewPackingList_HTTP accepts.
  c.FoodbankInitiatedReorder = true;
  c.Status = carts::CartStatusSubmitted;
  c.Created = c.LastUpdated = base::Now();
  return c;
}

void checkPermissionReorderPreviousOrder(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_REORDER_PREVIOUS_ORDER);
}

// The order of steps matters: the member gives the household id, and the cart is saved only once
// its items are loaded. Any failure that aborts before that leaves no cart behind.
void reorderPreviousOrder_HTTP(http::Context& c) {
  auto orderID = core::getPathParamAsInt64(c, "orderID");
  if (!orderID) return core::AbortLogged(c, 400, "Failed to parse orderID for reorder", "error", orderID.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  auto cart = createReorderFromOrder_DB(*orderID);
  if (!cart) {
    return core::AbortLogged(c, 500, "Failed to create reorder cart from order", "error", cart.error(), "order_id",
                             *orderID);
  }
  if (auto st = cart->LoadMemeber(); !st) {
    return core::AbortLogged(c, 500, "Failed to load member for reorder cart", "error", st.error());
  }
  // A household that cannot be loaded is logged and does not stop the reorder; a failed member or
  // item load does.
  if (auto f = families::getFamilyByID_DB(cart->Member->FamilyID)) {
    cart->Member->Family = std::make_shared<families::Family>(std::move(*f));
  } else {
    logging::Error(c.Ctx(), "Error loading member family for reorder cart", "error", f.error());
  }
  if (auto st = cart->LoadItems(fbID); !st) {
    return core::AbortLogged(c, 500, "Failed to load items for reorder cart", "error", st.error());
  }
  // Saving yields the guid that both the notification and the answer need, so nothing is announced
  // for a cart that was not stored.
  auto guid = carts::finalizeNewCart(c.Ctx(), fbID, *cart);
  if (!guid) {
    return core::AbortLogged(c, 500, "Failed to save reorder cart to Redis", "error", guid.error(), "order_id", *orderID);
  }
  carts::sendCartNotification(fbID, carts::kEventCartCreated, *guid);
  c.JSON(200, nlohmann::ordered_json{{"cartGUID", *guid}});
}

}  // namespace orders
