#pragma once
// The guards of cart actions that look at what a cart already became: the duplicate-checkout
// check, the one body for a cart that was checked out or is gone, and the automatic restore of a
// soft-deleted cart before an action on it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "carts/cart.h"
#include "orders/order.h"

namespace http {
class Context;
}

namespace carts {

enum DuplicateConfidence : int {
  NotDuplicate = 0,
  ConfirmedDuplicate = 1,
  PossibleDuplicate = 2,
};
// The constant's name; any other value prints "NotDuplicate".
std::string String(DuplicateConfidence c);

struct DuplicateCheck {
  DuplicateConfidence confidence = NotDuplicate;
  std::optional<orders::Order> prior;  // for the same-GUID and recovery rules only its ID is set
};
// Whether the cart already became an order (or may have) before a new one is written; the first rule
// that fires decides. Sorts the cart's lines by item id when it compares them with an order.
base::Result<DuplicateCheck> checkForDuplicateCart(int64_t fbID, int64_t familyID, Cart& cart);
// Same member and, sorted by item id, the same item ids and quantities line by line.
bool isCartDuplicateOfRecentOrder(Cart& cart, orders::Order& order);

// The body for a cart already checked out or gone.
struct CartConflictResponse {
  std::string Reason;  // "checked_out" or "gone"
  std::optional<int64_t> CheckedOutByVolunteerID;
  std::optional<int64_t> OrderID;
  std::optional<int64_t> CheckedOutAt;  // Unix seconds
};
void to_json(nlohmann::ordered_json& j, const CartConflictResponse& r);

CartConflictResponse buildCheckedOutCartResponse(http::Context& c, int64_t fbID, const std::string& guid,
                                                 const Cart& cart);
// Answers the status with the checked-out body.
void respondCartCheckedOut(http::Context& c, int status, int64_t fbID, const std::string& guid, const Cart& cart);
// Answers 410: "gone", or "checked_out" with the order when the GUID produced one.
void respondCartGone(http::Context& c, int64_t fbID, const std::string& guid);

// 409 {"error": "member already has an active cart", "activeCartGUID", "memberID"}.
void respondMemberHasActiveCart(http::Context& c, const std::string& activeCartGUID, int64_t memberID);
// Restores a soft-deleted cart before an action on it. True when it answered (500, or 409 when the
// member meanwhile shops another cart); false to go on with the caller's copy, now live.
bool ensureCartRestoredForAction(http::Context& c, int64_t fbID, const std::string& guid, Cart& cart);

}  // namespace carts
