// Opening a member's cart.
#include "carts/routes/cart_http.h"

#include "accounts/records/permissions.h"
#include "base/background.h"
#include "carts/ops/cartCreate.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "core/server_sent_events.h"
#include "families/family.h"
#include "http/http.h"

namespace carts {

void sendCartNotification(int64_t fbID, std::string_view eventName, const std::string& guid) {
  base::Go("cart-event", [fbID, name = std::string(eventName), guid] {
    core::ServerSentEventsServer().SendMessage(fbID, static_cast<int>(accounts::PERMISSION_GET_CARTS),
                                               core::FBNotification{.EventName = name, .Message = guid}, false);
  });
}

void createNewCart_HTTP(http::Context& c) {
  auto memberID = core::getPathParamAsInt(c, "clientID");
  if (!memberID) return core::AbortLogged(c, 400, "Error getting client id as int", "error", memberID.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = families::verifyMemberBelongsToFB_DB(*memberID, fbID, /*includeDeleted=*/false);
  if (!belongs) return core::AbortLogged(c, 500, "Error verifying member", "error", belongs.error());
  if (!*belongs) {
    return core::AbortLogged(c, 403, logging::Level::Warn, "Requested member is not a part of this foodbank!");
  }
  auto cart = createCartForMemberLinked(c.Ctx(), fbID, *memberID, nullptr);
  if (!cart) {
    return core::AbortLogged(c, 500, "Error creating cart for member", "error", cart.error(), "member_id", *memberID);
  }
  if (cart->Created) sendCartNotification(fbID, kEventCartCreated, cart->GUID);
  c.String(200, cart->GUID);
}

}  // namespace carts
