// The active-shopping guard of checkout and deletion.
#include "carts/cart_active_shopping_guard.h"

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace carts {

// An unset volunteer leaves its key out instead of sending null; the reason and the seconds go out
// in every body.
void to_json(nlohmann::ordered_json& j, const ActivelyShoppedResponse& r) {
  j = nlohmann::ordered_json::object();
  j["reason"] = r.Reason;
  if (r.LastUpdatedByVolunteerID) j["lastUpdatedByVolunteerID"] = *r.LastUpdatedByVolunteerID;
  j["secondsSinceUpdate"] = r.SecondsSinceUpdate;
}

bool guardActivelyShoppedCart(http::Context& c, std::string_view action, int64_t fbID, const std::string& guid,
                              const Cart& cart, int64_t requestingVolunteerID) {
  if (cart.OnlineOrder) return false;
  // With no volunteer on record there is nobody to protect, and a volunteer never blocks their own
  // cart.
  if (!cart.VolunteerID || *cart.VolunteerID == requestingVolunteerID) return false;
  const auto elapsed = base::Now() - cart.LastUpdated;
  // The window is half open: a last write 299 seconds ago still guards the cart, one exactly 300
  // seconds ago lets the action through.
  if (elapsed >= activeShoppingWindow) return false;
  // A LastUpdated ahead of this server's clock gives a negative elapsed time, which also counts as
  // inside the window; the clamp reports it as 0.
  const int64_t seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  const int64_t last = *cart.VolunteerID;

  // Only the exact text "true" overrides; "1" or "True" is answered with 409 like no parameter at
  // all.
  if (c.Query("force") == "true") {
    logging::Warn(c.Ctx(), "Override confirmed on an actively-shopped cart", "action", action, "cartID", guid,
                  "foodbank_id", fbID, "last_updated_by_volunteer_id", last, "requesting_volunteer_id",
                  requestingVolunteerID, "seconds_since_update", seconds);
    const size_t lines = cart.Items ? cart.Items->size() : 0;
    const std::string message = fmt::format(
        "Overrode the active-shopping warning to {} cart {} for member {}: last scanned by volunteer {} {} second(s) "
        "earlier, {} item(s)",
        action, guid, cart.MemberID, last, seconds, lines);
    // A failed audit write is logged and does not stop the forced action.
    if (auto st = auditLog::RecordActionWithRefs(message, "CART_FORCE_OVERRIDE", requestingVolunteerID, fbID,
                                                 c.ClientIP(), nullptr,
                                                 {{"member", cart.MemberID}, {"volunteer", last}});
        !st) {
      logging::Error(c.Ctx(), "Error writing force-override audit log", "error", st.error(), "cartID", guid);
    }
    return false;
  }

  logging::Warn(c.Ctx(), "Blocked action on an actively-shopped cart", "action", action, "cartID", guid,
                "foodbank_id", fbID, "last_updated_by_volunteer_id", last, "requesting_volunteer_id",
                requestingVolunteerID, "seconds_since_update", seconds);
  c.AbortWithStatusJSON(409, ActivelyShoppedResponse{.LastUpdatedByVolunteerID = last, .SecondsSinceUpdate = seconds});
  return true;
}

}  // namespace carts
