#pragma once
// The events that tell open staff pages a cart changed.
#include <cstdint>
#include <string>
#include <string_view>

namespace carts {

inline constexpr std::string_view kCartCreatedEvent = "CartCreated";
inline constexpr std::string_view kCartUpdateEvent = "CartUpdate";
inline constexpr std::string_view kCartDeletedEvent = "CartDeleted";

// Sends the event with the cart GUID as message to the food bank's streams whose volunteers may
// see carts, on every instance, from a task of its own so that the caller never waits for it.
void sendCartEvent(int64_t fbID, std::string_view eventName, const std::string& guid);

}  // namespace carts
