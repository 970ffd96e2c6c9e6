#pragma once
// What online ordering adds to the staff list of open carts: the durable online orders whose carts
// left Redis, and the appointments of linked carts.
#include <cstdint>
#include <vector>

#include "carts/cart.h"
#include "observability/logging/logging.h"

namespace orders {

// The carts with those of the food bank's live durable online orders (status below 6) that are
// missing among them, rebuilt from the mirror; the carts unchanged when the mirror cannot be read.
std::vector<carts::Cart> mergeOnlineOrdersIntoCartList(int64_t fbID, std::vector<carts::Cart> carts);
// The carts, with linked ones as copies carrying their appointment summary and "not yet due".
std::vector<carts::Cart> decorateCartsWithAppointments(const logging::Context& ctx, int64_t fbID,
                                                       std::vector<carts::Cart> carts);

}  // namespace orders
