#pragma once
// The events that tell open staff pages a cart changed.
#include <cstdint>
#include <string>
#include <string_view>

namespace carts {

// Server-sent event names of carts; each carries the cart GUID and reaches only streams whose
// volunteer holds 43 "Get Existing carts".
inline constexpr std::string_view kEventCartCreated = "CartCreated";
inline constexpr std::string_view kEventCartUpdate = "CartUpdate";
inline constexpr std::string_view kEventCartDeleted = "CartDeleted";

// Sends the event to the food bank's streams on every instance from a task of its own, so that the
// answer never waits for it.
void sendCartNotification(int64_t fbID, std::string_view eventName, const std::string& guid);

}  // namespace carts
