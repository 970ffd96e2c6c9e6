// The barcode scan: an item's code adds one unit, a bundle's code adds its items; the answer is
// the whole updated cart, from which the scanning screen redraws, so no event is sent.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "carts/cart.h"
#include "carts/cart_checked_out.h"
#include "carts/cart_locks.h"
#include "carts/routes/cart_http.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_state.h"
#include "http/http.h"
#include "inventory/bundles.h"
#include "inventory/inventory.h"

namespace carts {
namespace {

// Turns a scanned code into cart lines. scanBarcode_HTTP takes the cart's edit lock, loads the
// cart, refuses it if it is gone, submitted or not editable, and looks the code up as an item
// first and as a bundle second. Both paths change the loaded copy through addToCart, run
// finishScannedCart and store the result before answerScan replies. The lock must come before the
// read, because the whole cart is written back and a change made in between would be lost.
struct ScanBarcodeRequest {
  std::string Barcode;
};
void from_json(const nlohmann::ordered_json& j, ScanBarcodeRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  auto it = j.find("barcode");
  // The type test has to stand before get_ref, which throws on a value that is not a string.
  // Missing, non-string and empty codes get the same refusal.
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    http::refuseBody("barcode is required");
  }
  r.Barcode = it->get<std::string>();
}

// Adds the quantity to the first line of the item, or appends a line with the item's details.
void addToCart(Cart& cart, const inventory::Item& item, int64_t qty) {
  // The item list is optional, and a cart without one gets an empty list before the loop
  // dereferences it.
  if (!cart.Items) cart.Items.emplace();
  for (auto& line : *cart.Items) {
    if (line.ItemID == item.ID) {
      line.Qty += qty;
      return;
    }
  }
  cart.Items->push_back(ItemInCart{.ItemID = item.ID, .Item = item, .Qty = qty, .PointHistoryID = 0});
}

// Before each write: the limits onto every line, the first-item stamp, the time of the change.
void finishScannedCart(Cart& cart) {
  cart.applyEffectiveLimitsToItems();
  // Runs after the lines were added, so the count passed on includes the new ones; a cart without
  // a list counts as 0.
  markFirstItemAdded(&cart, cart.Items ? static_cast<int64_t>(cart.Items->size()) : 0);
  cart.LastUpdated = base::Now();
}

// The bundleName key is present for an item scan too, as an empty string; matchType tells the two
// cases apart.
void answerScan(http::Context& c, const Cart& cart, std::string_view matchType, const std::string& bundleName) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["updatedCart"] = cart;
  body["matchType"] = matchType;
  body["bundleName"] = bundleName;
  c.JSON(200, body);
}

}  // namespace

void scanBarcode_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  auto req = c.BindJSON<ScanBarcodeRequest>();
  if (!req) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = req.error().message;
    return c.AbortWithStatusJSON(400, body);
  }
  auto lock = lockCartForRequest(c, guid, vol->ID,
                                 {.error = "Error locking cart for scan",
                                  .held = "Scan sent while cart is locked by another user",
                                  .errorNamesCart = true});
  // lockCartForRequest has already answered when it returns null, so the handler must not write a
  // second answer.
  if (!lock) return;
  auto cart = GetCartByID(fbID, guid);
  if (!cart) {
    if (core::IsNil(cart.error())) return respondCartGone(c, fbID, guid);
    return core::AbortLogged(c, 404, "Error getting cart for scan", "error", cart.error(), "cartID", guid);
  }
  if (ensureCartRestoredForAction(c, fbID, guid, *cart)) return;
  // A submitted cart has already been checked out, so a late scan gets 409 and the cart is left
  // unchanged.
  if (cart->Submitted) return respondCartCheckedOut(c, 409, fbID, guid, *cart);
  if (!cart->CanVolunteerEdit()) {
    return core::AbortLogged(c, 409, logging::Level::Warn, "Scan attempted on cart that cannot be edited", "cartID",
                             guid, "status", cart->Status);
  }

  auto item = inventory::getItemByBarcode_DB(req->Barcode, fbID);
  if (!item) {
    return core::AbortLogged(c, 500, "Error looking up item by barcode", "error", item.error(), "barcode", req->Barcode);
  }
  // The item wins when a code belongs to both an item and a bundle: this branch returns before the
  // bundle lookup.
  if (*item) {
    addToCart(*cart, **item, 1);
    finishScannedCart(*cart);
    if (auto st = cart->UpdateInRedis(fbID, guid); !st) {
      return core::AbortLogged(c, 500, "Error updating cart in Redis after item scan", "error", st.error(), "cartID",
                               guid);
    }
    logging::Info(c.Ctx(), "Item scanned and added to cart", "itemID", (*item)->ID, "cartID", guid, "fbID", fbID);
    return answerScan(c, *cart, "item", "");
  }

  auto bundle = inventory::getBundleByBarcode_DB(req->Barcode, fbID);
  if (!bundle) {
    return core::AbortLogged(c, 500, "Error looking up bundle by barcode", "error", bundle.error(), "barcode",
                             req->Barcode);
  }
  if (!*bundle) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "No item or bundle found for this barcode";
    return c.AbortWithStatusJSON(404, body);
  }
  // Nothing is written before every line's item was read, so a failing read leaves the stored cart as it was.
  for (const auto& line : (*bundle)->Items) {
    auto details = inventory::getItemByID(line.ItemID, /*includeDisabledLimit=*/false);
    if (!details) {
      return core::AbortLogged(c, 500, "Error looking up item details for bundle item", "error", details.error(),
                               "itemID", line.ItemID);
    }
    // Goes through the same merge as a single item. With item 4 x1 in the cart, a bundle of item 4
    // x2 and item 9 x1 gives item 4 x3 and a new line of item 9 x1.
    addToCart(*cart, *details, line.Quantity);
  }
  // Called once after the loop, so limits are applied to the final quantities and the bundle is
  // stored in a single write.
  finishScannedCart(*cart);
  if (auto st = cart->UpdateInRedis(fbID, guid); !st) {
    return core::AbortLogged(c, 500, "Error updating cart in Redis after bundle scan", "error", st.error(), "cartID",
                             guid);
  }
  logging::Info(c.Ctx(), "Bundle scanned and added to cart", "bundleName", (*bundle)->Name, "cartID", guid, "fbID", fbID);
  answerScan(c, *cart, "bundle", (*bundle)->Name);
}

}  // namespace carts
