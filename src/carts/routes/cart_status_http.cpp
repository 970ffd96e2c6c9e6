// The cart status route: moves a cart through its statuses, fulfils packed online orders and
// retires a finished cart.
#include <limits>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/background.h"
#include "carts/cart.h"
#include "carts/cart_checked_out.h"
#include "carts/cart_events.h"
#include "carts/cart_index.h"
#include "carts/cart_telemetry.h"
#include "carts/routes/cart_fulfillment_override.h"
#include "carts/routes/cart_http.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "frontDesk/linked_appointments.h"
#include "http/http.h"
#include "messaging/emails.h"

namespace carts {
namespace {

// The status path parameter must fit in 32 bits before its range is checked.
base::Result<int64_t> parseStatusParam(std::string_view text) {
  auto v = core::parseDecimalInt64(text);
  if (!v) return v;
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return base::Fail(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text),
                      std::string(core::kParseError));
  }
  return v;
}

}  // namespace

void UpdateCartStatus_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string guid = c.Param("cartID");
  auto status = parseStatusParam(c.Param("status"));
  if (!status) return core::AbortLogged(c, 400, "Error converting status param to int", "error", status.error());
  if (*status < CartStatusShopping || *status > CartStatusDone) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "Invalid status", "status", *status);
  }
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  auto lock = lockCartForRequest(c, guid, vol->ID,
                                 {.error = "Error locking cart for update in redis",
                                  .held = "Update sent while cart is locked by another user"});
  if (!lock) return;
  auto cart = LoadOnlineCart(fbID, guid);
  if (!cart) return core::AbortLogged(c, 400, "Error getting cart by id", "error", cart.error());
  if (*status < cart->Status) {
    logging::Warn(c.Ctx(), "Warning, cart status updated to previous step!", "start_status", cart->Status,
                  "end_status", *status);
  }
  if (ensureCartRestoredForAction(c, fbID, guid, *cart)) return;

  // The cart is written first; what follows the write (database corrections, the appointment, the
  // retirement, the e-mail) happens only once the new status is stored.
  postPackFulfillment fulfillment;
  if (*status == CartStatusOutForDelivery || *status == CartStatusReadyForPickup) {
    fulfillment = applyPostPackFulfillment(c.Ctx(), fbID, *cart, *status);
  }
  cart->Status = *status;
  if (auto st = cart->UpdateInRedis(fbID, guid); !st) {
    return core::AbortLogged(c, 500, "Error updating cart status to redis", "error", st.error());
  }

  if (*status == CartStatusOutForDelivery || *status == CartStatusReadyForPickup) {
    finishPostPackFulfillment(c.Ctx(), fbID, guid, vol->ID, fulfillment);
    // The mail works on its own copy, taken with the new status and fulfilment.
    base::Go("cart-status-mail", [copy = *cart]() mutable { messaging::SendCartStatusUpdateEmail(copy); });
  } else if (*status == CartStatusDone) {
    // After the write, which gave the key a full day again: a finished cart stays 300 seconds.
    if (auto st = cart->AdjustExpireTime(fbID, guid, cartDoneTTL); !st) {
      logging::Error(c.Ctx(), "Error adjusting redis cart expire", "error", st.error());
    }
    if (auto st = RemoveCartIDFromFoodbank(fbID, guid); !st) {
      logging::Error(c.Ctx(), "Error removing cart id from foodbank", "error", st.error());
    }
    recordCartRemovalWithShopper(c.Ctx(), "status_done", fbID, &*cart, guid, vol->ID, std::nullopt);
    if (cart->AppointmentID) frontDesk::completeLinkedAppointment(c.Ctx(), fbID, *cart->AppointmentID, vol->ID);
  }
  sendCartNotification(fbID, *status == CartStatusDone ? kEventCartDeleted : kEventCartUpdate, guid);
  c.JSON(200, nlohmann::ordered_json(*cart));
}

}  // namespace carts
