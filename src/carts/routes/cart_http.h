#pragma once
// The handlers of the cart routes.
#include <cstdint>
#include <string>
#include <string_view>

namespace http {
class Context;
}

namespace carts {

// Server-sent event names of carts; each carries the cart GUID and reaches only streams whose
// volunteer holds 43 "Get Existing carts".
inline constexpr std::string_view kEventCartCreated = "CartCreated";
inline constexpr std::string_view kEventCartUpdate = "CartUpdate";
inline constexpr std::string_view kEventCartDeleted = "CartDeleted";

// Sends the event to the food bank's streams on every instance from a task of its own, so that the
// answer never waits for it.
void sendCartNotification(int64_t fbID, std::string_view eventName, const std::string& guid);

// GET /api/:fbID/cart/new/:clientID: the member's open cart, or a new one; its GUID as plain text.
void createNewCart_HTTP(http::Context& c);

}  // namespace carts
