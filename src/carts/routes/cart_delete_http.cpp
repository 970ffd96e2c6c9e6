// Soft deletion of carts, their restore and the listing of the deleted ones.
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "carts/cart_locks.h"
#include "carts/cart_active_shopping_guard.h"
#include "carts/cart_checked_out.h"
#include "carts/cart_events.h"
#include "carts/cart_telemetry.h"
#include "carts/routes/checkout_http.h"
#include "core/redis.h"
#include "core/request_state.h"
#include "core/server_sent_events.h"
#include "families/family.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace carts {
namespace {

// Delete and restore hold the cart's edit lock for their read-change-write, as every other change
// of a cart does, so that a line write racing them cannot leave the cart in neither set.
constexpr std::chrono::seconds kDeleteLockTTL{5};

// Takes the cart's edit lock for the volunteer; false when it answered (500 or 409).
bool lockForChange(http::Context& c, const std::string& guid, int64_t volID, std::string_view action,
                   std::optional<CartLockRelease>& release) {
  // There are three outcomes: an error while trying for the lock (500), a lock held by someone
  // else (409), or a lock won. Only the last one fills release. After false the response is
  // already set, so the caller must return at once and touch nothing.
  auto lock = tryAcquireCartLock(guid, volID, kDeleteLockTTL);
  if (!lock) {
    logging::Error(c.Ctx(), fmt::format("Error locking cart for {}", action), "error", lock.error());
    c.AbortWithStatus(500);
    return false;
  }
  if (!lock->acquired) {
    logging::Warn(c.Ctx(), fmt::format("Failed to lock cart for {}, lock held by another user", action),
                  "locked_by_user_id", lock->holder, "cartID", guid);
    c.AbortWithStatus(409);
    return false;
  }
  // Built in the caller's optional so that the guard outlives this function and lasts until the
  // handler returns. It is made only once the lock is won, so a refused request never holds a
  // guard over another user's lock.
  release.emplace(guid, volID);
  return true;
}

}  // namespace

// Unknown values are left out rather than sent as null or as an empty string: a cart whose expiry
// could not be read has no expiresAt key at all. cartGUID, memberID and itemCount are present in
// every object, with itemCount 0 for a cart without lines.
void to_json(nlohmann::ordered_json& j, const DeletedCartResponse& r) {
  j = nlohmann::ordered_json::object();
  j["cartGUID"] = r.CartGUID;
  j["memberID"] = r.MemberID;
  if (!r.MemberName.empty()) j["memberName"] = r.MemberName;
  j["itemCount"] = r.ItemCount;
  if (r.DeletedAt) j["deletedAt"] = *r.DeletedAt;
  if (r.DeletedByVolunteerID) j["deletedByVolunteerID"] = *r.DeletedByVolunteerID;
  if (!r.DeletedByName.empty()) j["deletedByName"] = r.DeletedByName;
  if (r.ExpiresAt) j["expiresAt"] = *r.ExpiresAt;
}

// The cart is read only after the lock is won, so the status checks and the delete work on the
// same state. Telemetry, the audit line and the notification come after the delete and use the
// copy read before it, which still has the lines and the member.
void DeleteCart_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t volID = volunteer->ID;
  std::optional<CartLockRelease> release;
  if (!lockForChange(c, guid, volID, "delete", release)) return;

  auto got = GetCartByID(fbID, guid);
  if (!got) {
    // A cart that is not there counts as already deleted: the client gets 204, and no telemetry,
    // audit line or notification follows. Any other read error is answered with 400.
    if (core::IsNil(got.error())) {
      logging::Warn(c.Ctx(), "Cart does not exist", "error", got.error());
      return c.AbortWithStatus(204);
    }
    logging::Error(c.Ctx(), "Error getting cart by id", "error", got.error());
    return c.AbortWithStatus(400);
  }
  const Cart& cart = *got;
  if (!cart.CanVolunteerEdit()) {
    logging::Warn(c.Ctx(), "Cart cannot be deleted by volunteer due to status", "status", cart.Status);
    return c.AbortWithStatus(409);
  }
  // A true result ends the request here, before anything has been removed.
  if (guardActivelyShoppedCart(c, "delete", fbID, guid, cart, volID)) return;
  // Nil from the delete is not treated as a failure: the request goes on as after a plain success.
  // Any other error stops with 500, so nothing is recorded or announced for a cart that was not
  // deleted.
  if (auto st = SoftDeleteCart(fbID, guid, volID); !st && !core::IsNil(st.error())) {
    logging::Error(c.Ctx(), "Error deleting cart", "error", st.error());
    return c.AbortWithStatus(500);
  }
  recordCartRemovalWithShopper(c.Ctx(), kRemovalManualDelete, fbID, &cart, guid, volID, std::nullopt);
  // Items may be unset, which counts as zero lines. Only a cart with lines gets an audit entry;
  // with three lines for member 12 it ends in "for member 12: 3 item(s)".
  const size_t lines = cart.Items ? cart.Items->size() : 0;
  if (lines > 0) {
    const std::string message = fmt::format("Deleted cart {} for member {}: {} item(s)", guid, cart.MemberID, lines);
    // A failed audit write is only logged, because the cart is already deleted by now and the
    // client must still hear 204.
    if (auto st = auditLog::RecordActionWithRefs(message, "CART_DELETE", volID, fbID, c.ClientIP(), nullptr,
                                                 {{"member", cart.MemberID}});
        !st) {
      logging::Error(c.Ctx(), "Error writing cart-delete audit log", "error", st.error(), "cartID", guid);
    }
  }
  sendCartNotification(fbID, kEventCartDeleted, guid);
  c.Status(204);
}

// A cart that exists but is not deleted gets 204 with no change and no notification, so a repeated
// restore does no harm. A missing cart is a 404 here, while the delete answers 204 for it.
void RestoreCart_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  std::optional<CartLockRelease> release;
  if (!lockForChange(c, guid, volunteer->ID, "restore", release)) return;

  auto got = GetCartByID(fbID, guid);
  if (!got) {
    if (core::IsNil(got.error())) {
      logging::Warn(c.Ctx(), "Cart to restore does not exist", "cartID", guid);
      return c.AbortWithStatus(404);
    }
    logging::Error(c.Ctx(), "Error getting cart by id for restore", "error", got.error());
    return c.AbortWithStatus(500);
  }
  Cart& cart = *got;
  if (cart.IsDeleted()) {
    // The result has three cases: an error (500), a GUID naming the active cart that blocks the
    // restore, or an empty string when the cart was restored. Test for the error first, as the
    // string exists only without one.
    auto conflict = restoreDeletedCart(fbID, guid, cart);
    if (!conflict) {
      logging::Error(c.Ctx(), "Error restoring cart", "error", conflict.error(), "cartID", guid);
      return c.AbortWithStatus(500);
    }
    if (!conflict->empty()) {
      logging::Warn(c.Ctx(), "Restore blocked: member already has an active cart", "cartID", guid, "activeCartGUID",
                    *conflict, "memberID", cart.MemberID);
      return respondMemberHasActiveCart(c, *conflict, cart.MemberID);
    }
    sendCartNotification(fbID, kEventCartUpdate, guid);
  }
  c.Status(204);
}

// The cache belongs to the caller and lives for one listing, so each volunteer is loaded once per
// request. A failed load is cached too, as an empty name: fifty carts deleted by one unreadable
// volunteer cost one load and one warning.
std::string resolveVolunteerName(http::Context& c, int64_t volunteerID, std::map<int64_t, std::string>& cache) {
  if (auto it = cache.find(volunteerID); it != cache.end()) return it->second;
  accounts::Volunteer v;
  v.ID = volunteerID;
  std::string name;
  if (auto st = v.refreshFromDB(); !st) {
    logging::Warn(c.Ctx(), "Could not load deleting volunteer for deleted cart", "error", st.error(), "volunteerID",
                  volunteerID);
  } else {
    name = v.FirstName + " " + v.LastName;
    // Trims the space left over when one of the names is empty. First name "" and last name "Lee"
    // give " Lee", so first is 1, last is 3 and substr(1, 3) is "Lee". With both empty only the
    // space remains, first is npos and the name becomes empty.
    const auto first = name.find_first_not_of(' ');
    const auto last = name.find_last_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  }
  cache[volunteerID] = name;
  return name;
}

// Only the cart list itself is essential, and its failure is a 500. Expiries, member, household
// and deleter's name may each fail with a warning, and the cart is still listed with less detail.
void GetDeletedCarts_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto carts = GetDeletedCartsForFoodbank(fbID);
  if (!carts) {
    logging::Error(c.Ctx(), "Error getting deleted carts", "error", carts.error(), "foodbank_id", fbID);
    return c.AbortWithStatus(500);
  }
  std::vector<std::string> guids;
  // The GUIDs are gathered first so that one call fetches the expiries of the whole list.
  for (const auto& cart : *carts) guids.push_back(cart.CartGUID);
  std::map<std::string, int64_t> expiries;
  if (auto e = GetDeletedCartExpiries(fbID, guids); !e) {
    logging::Warn(c.Ctx(), "Could not load TTLs for deleted carts", "error", e.error(), "foodbank_id", fbID);
  } else {
    expiries = std::move(*e);
  }
  std::map<int64_t, std::string> names;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& cart : *carts) {
    DeletedCartResponse r{.CartGUID = cart.CartGUID,
                          .MemberID = cart.MemberID,
                          .ItemCount = static_cast<int64_t>(cart.Items ? cart.Items->size() : 0),
                          .DeletedAt = cart.DeletedAt,
                          .DeletedByVolunteerID = cart.DeletedByVolunteerID};
    if (auto it = expiries.find(cart.CartGUID); it != expiries.end()) r.ExpiresAt = it->second;
    if (auto st = cart.LoadMemeber(); !st) {
      logging::Warn(c.Ctx(), "Could not load member for deleted cart", "error", st.error(), "cartID", cart.CartGUID);
    } else {
      // The household is looked up through the member just loaded and attached before FullName()
      // is called. If it cannot be read, the name is still taken from the member.
      auto family = families::getFamilyByID_DB(cart.Member->FamilyID);
      if (!family) {
        logging::Warn(c.Ctx(), "Could not load family for deleted cart member", "error", family.error(), "cartID",
                      cart.CartGUID);
      } else {
        cart.Member->Family = std::make_shared<families::Family>(std::move(*family));
      }
      r.MemberName = cart.Member->FullName();
    }
    if (cart.DeletedByVolunteerID) r.DeletedByName = resolveVolunteerName(c, *cart.DeletedByVolunteerID, names);
    out.push_back(r);
  }
  c.JSON(200, out);
}

}  // namespace carts
