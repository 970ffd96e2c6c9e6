#include "carts/cart_events.h"

#include "base/background.h"
#include "core/server_sent_events.h"

namespace carts {
namespace {
// "Get Existing carts": only volunteers who may see carts hear about them.
constexpr int kPermissionGetCarts = 43;
}  // namespace

void sendCartEvent(int64_t fbID, std::string_view eventName, const std::string& guid) {
  base::Go("cart-event", [fbID, n = core::FBNotification{.EventName = std::string(eventName), .Message = guid}] {
    core::ServerSentEventsServer().SendMessage(fbID, kPermissionGetCarts, n, /*isPubSub=*/false);
  });
}

}  // namespace carts
