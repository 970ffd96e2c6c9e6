/*
 * Hands a cart change to the server-sent event server in a background task, which holds its own
 * copies of the event name and GUID because the caller's may be gone when it runs.
 */
#include "carts/cart_events.h"

#include "accounts/records/permissions.h"
#include "base/background.h"
#include "core/server_sent_events.h"

namespace carts {

void sendCartNotification(int64_t fbID, std::string_view eventName, const std::string& guid) {
  base::Go("cart-event", [fbID, name = std::string(eventName), guid] {
    core::ServerSentEventsServer().SendMessage(fbID, static_cast<int>(accounts::PERMISSION_GET_CARTS),
                                               core::FBNotification{.EventName = name, .Message = guid}, false);
  });
}

}  // namespace carts
