// The duplicate-checkout check, the checked-out and gone answers and the automatic restore.
#include "carts/cart_checked_out.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/redis.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace carts {
namespace {

// The search for recent orders runs from 36000 seconds back to 60 seconds ahead of now, so an
// order stamped by a slightly faster clock is still read.
constexpr int64_t kRecentOrderWindowSeconds = 10 * 60 * 60;
constexpr int64_t kRecentOrderLeadSeconds = 60;
constexpr int64_t kJustCheckedOutSeconds = 120;

// For log fields: an unset ID is written as null, so the field stays in the line.
nlohmann::ordered_json orNull(const std::optional<int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The order with its field names, for the not-a-duplicate log line.
std::string describeOrder(const orders::Order& o) {
  return fmt::format("{{ID:{} FamilyID:{} UnixTime:{} PointsSpent:{} PointsBefore:{} PointsAfter:{} MemberID:{} "
                     "VolunteerID:{}}}",
                     o.ID, o.FamilyID, o.UnixTime, o.PointsSpent, o.PointsBefore, o.PointsAfter, o.MemberID,
                     o.VolunteerID);
}

std::string describeCart(const Cart& cart) {
  // dump() throws on text that is not valid UTF-8; the short form keeps a log line from breaking
  // the checkout check.
  try {
    return nlohmann::ordered_json(cart).dump();
  } catch (const std::exception& e) {
    return fmt::format("{{cartGUID:{} memberID:{}}}", cart.CartGUID, cart.MemberID);
  }
}

}  // namespace

std::string String(DuplicateConfidence c) {
  switch (c) {
    case ConfirmedDuplicate: return "ConfirmedDuplicate";
    case PossibleDuplicate: return "PossibleDuplicate";
    default: return "NotDuplicate";
  }
}

// Compares by position after sorting both sides, and changes both arguments: the order gets its
// lines loaded, the cart a new line order and, if it had no list, an empty one.
bool isCartDuplicateOfRecentOrder(Cart& cart, orders::Order& order) {
  if (order.MemberID != cart.MemberID) return false;
  // Lines that cannot be loaded count as no match, which leaves the caller's time rule to decide.
  if (auto st = order.LoadItems(); !st) {
    FB_PLAIN("Error loading items for order. Error {}", st.error().message);
    return false;
  }
  if (!cart.Items) cart.Items.emplace();
  // The cart keeps this order: it is the one written back and handed to the checkout.
  std::stable_sort(cart.Items->begin(), cart.Items->end(),
                   [](const ItemInCart& a, const ItemInCart& b) { return a.ItemID < b.ItemID; });
  std::stable_sort(order.Items.begin(), order.Items.end(),
                   [](const orders::OrderLine& a, const orders::OrderLine& b) { return a.ItemID < b.ItemID; });
  // Lines of one item are not added up: two lines of item 5 with quantity 1 do not match one line
  // with quantity 2, while items 7 and 3 match 3 and 7 once sorted.
  if (cart.Items->size() != order.Items.size()) return false;
  for (size_t i = 0; i < order.Items.size(); ++i) {
    if ((*cart.Items)[i].ItemID != order.Items[i].ItemID || (*cart.Items)[i].Qty != order.Items[i].Qty) return false;
  }
  return true;
}

// The rules run in this order: an order with the cart's GUID, the order the cart was recovered
// from, then the household's recent orders. A failed order lookup fails the whole check, so the
// caller cannot take it for "not a duplicate".
base::Result<DuplicateCheck> checkForDuplicateCart(int64_t fbID, int64_t familyID, Cart& cart) {
  if (!cart.CartGUID.empty()) {
    // The main pool: an order this cart produced a moment ago on another instance must count, or a
    // second checkout of one cart would write a second order.
    auto prior = orders::GetOrderIDByCartUUID_DB(fbID, cart.MemberID, cart.CartGUID, /*readOnly=*/false);
    if (!prior) return base::Fail(prior.error());
    if (*prior) {
      FB_PLAIN("Cart UUID {} already produced order {}; confirmed duplicate", cart.CartGUID, **prior);
      return DuplicateCheck{ConfirmedDuplicate, orders::Order{.ID = **prior}};
    }
  }
  // An order ID of 0 counts as not recovered.
  if (cart.RecoveredFromOrderID && *cart.RecoveredFromOrderID != 0) {
    return DuplicateCheck{PossibleDuplicate, orders::Order{.ID = *cart.RecoveredFromOrderID}};
  }
  const int64_t now = base::NowUnix();
  // Only the household's orders take part, so only they are read.
  auto recent = orders::GetSpendingOrdersOfFamilyInFB_DB(now - kRecentOrderWindowSeconds,
                                                         now + kRecentOrderLeadSeconds, fbID, familyID);
  if (!recent) return base::Fail(recent.error());
  for (auto& order : *recent) {
    FB_PLAIN("Potential duplicate detected");
    // The line comparison comes first, so an equal order from 30 seconds ago is confirmed and not
    // just possible.
    if (isCartDuplicateOfRecentOrder(cart, order)) return DuplicateCheck{ConfirmedDuplicate, order};
    // The absolute value covers orders stamped ahead of now. For the same member with other lines,
    // an order 119 seconds away fires the rule and one 120 seconds away does not.
    if (order.MemberID == cart.MemberID && std::llabs(now - order.UnixTime) < kJustCheckedOutSeconds) {
      FB_PLAIN("Existing checked-out cart detected! Counting as duplicate");
      return DuplicateCheck{PossibleDuplicate, order};
    }
    FB_PLAIN("{} is not a duplicate of {}", describeCart(cart), describeOrder(order));
  }
  return DuplicateCheck{};
}

void to_json(nlohmann::ordered_json& j, const CartConflictResponse& r) {
  j = nlohmann::ordered_json::object();
  j["reason"] = r.Reason;
  if (r.CheckedOutByVolunteerID) j["checkedOutByVolunteerID"] = *r.CheckedOutByVolunteerID;
  if (r.OrderID) j["orderID"] = *r.OrderID;
  if (r.CheckedOutAt) j["checkedOutAt"] = *r.CheckedOutAt;
}

// The volunteer and the time come from the cart, whose last write stands for the checkout; only
// the order ID needs a lookup.
CartConflictResponse buildCheckedOutCartResponse(http::Context& c, int64_t fbID, const std::string& guid,
                                                 const Cart& cart) {
  CartConflictResponse r{.Reason = "checked_out",
                         .CheckedOutByVolunteerID = cart.VolunteerID,
                         .CheckedOutAt = unixSeconds(cart.LastUpdated)};
  if (!guid.empty()) {
    // The read-only lookup is enough because the ID only fills the answer. If it fails, a warning
    // is logged and the body goes out without orderID.
    auto order = orders::GetOrderIDByCartUUID_DB(fbID, cart.MemberID, guid, /*readOnly=*/true);
    if (!order) {
      logging::Warn(c.Ctx(), "Could not resolve order for checked-out cart", "error", order.error(), "cartID", guid);
    } else if (*order) {
      r.OrderID = **order;
    }
  }
  return r;
}

void respondCartCheckedOut(http::Context& c, int status, int64_t fbID, const std::string& guid, const Cart& cart) {
  const CartConflictResponse r = buildCheckedOutCartResponse(c, fbID, guid, cart);
  logging::Warn(c.Ctx(), "Mutation attempted on checked-out cart", "cartID", guid, "foodbank_id", fbID, "order_id",
                orNull(r.OrderID), "checked_out_by_volunteer_id", orNull(r.CheckedOutByVolunteerID));
  c.AbortWithStatusJSON(status, r);
}

// There is no cart to read the member from, so the order is looked up by GUID alone, and volunteer
// and time come from the order.
void respondCartGone(http::Context& c, int64_t fbID, const std::string& guid) {
  CartConflictResponse r{.Reason = "gone"};
  auto order = orders::GetOrderByCartUUID_DB(fbID, guid);
  // A failed lookup keeps the reason "gone", since nothing proves a checkout.
  if (!order) {
    logging::Warn(c.Ctx(), "Could not resolve order for expired cart", "error", order.error(), "cartID", guid);
  } else if (*order) {
    r.Reason = "checked_out";
    r.OrderID = (*order)->ID;
    r.CheckedOutAt = (*order)->UnixTime;
    r.CheckedOutByVolunteerID = (*order)->VolunteerID;
  }
  logging::Warn(c.Ctx(), "Mutation attempted on expired cart", "cartID", guid, "foodbank_id", fbID, "reason", r.Reason,
                "order_id", orNull(r.OrderID));
  c.AbortWithStatusJSON(410, r);
}

void respondMemberHasActiveCart(http::Context& c, const std::string& activeCartGUID, int64_t memberID) {
  c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error", "member already has an active cart"},
                                                    {"activeCartGUID", activeCartGUID},
                                                    {"memberID", memberID}});
}

bool ensureCartRestoredForAction(http::Context& c, int64_t fbID, const std::string& guid, Cart& cart) {
  // A cart that is not deleted goes on without touching the store.
  if (!cart.IsDeleted()) return false;
  // restoreDeletedCart has three results: an error, the GUID of the member's other open cart, or
  // an empty string once this cart is live again.
  auto conflict = restoreDeletedCart(fbID, guid, cart);
  if (!conflict) {
    logging::Error(c.Ctx(), "Error auto-restoring deleted cart", "error", conflict.error(), "cartID", guid);
    c.AbortWithStatus(500);
    return true;
  }
  if (!conflict->empty()) {
    logging::Warn(c.Ctx(), "Auto-restore blocked: member already has an active cart", "cartID", guid, "activeCartGUID",
                  *conflict, "memberID", cart.MemberID);
    respondMemberHasActiveCart(c, *conflict, cart.MemberID);
    return true;
  }
  logging::Info(c.Ctx(), "Auto-restored deleted cart before action", "cartID", guid);
  return false;
}

}  // namespace carts
