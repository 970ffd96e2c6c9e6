#pragma once
// Repeating an earlier order as a staff-reorder cart.
#include <cstdint>

#include "base/error.h"
#include "carts/cart.h"
#include "http/http.h"

namespace orders {

// The unsaved reorder cart of the order: its member, its given lines, status 1, the reorder flag.
base::Result<carts::Cart> createReorderFromOrder_DB(int64_t orderID);
// Permission 77 "Reorder Previous Order".
void checkPermissionReorderPreviousOrder(http::Context& c);
void reorderPreviousOrder_HTTP(http::Context& c);

}  // namespace orders
