#pragma once
// The order routes: history, detail, edit and delete, the household's point recalculation, and the
// guard every route on one order puts before its handler.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "orders/order.h"

namespace orders {

// Every value of the query argument in URL order, trimmed, empty ones skipped, each a decimal
// integer (no comma splitting); the first that fails is the error.
base::Result<std::vector<int64_t>> getQueryArrayAsInts(const http::Context& c, std::string_view key);

// The order of ":orderID" must belong to the request's food bank: 400 for a bad id, a bare 401 for
// a missing or foreign order; puts "orderID" and "order" into the request.
void ensureOrderBelongsToFoodbank(http::Context& c);
// The order the guard stored; none when it did not run.
std::optional<Order> RequestOrder(const http::Context& c);

void checkPermissionViewOrderHistory(http::Context& c);
void checkPermissionEditOrders(http::Context& c);
void GetOrderHistoryForFB_HTTP(http::Context& c);
void GetOrderByID_HTTP(http::Context& c);
void updateOrder_HTTP(http::Context& c);
void deleteOrder_HTTP(http::Context& c);
void recalculateFamilyPoints_HTTP(http::Context& c);

// Writes the edited order over the stored one in tx, or in a transaction of its own when tx is null.
// The lines it diffs against are read again under the order row's lock, not taken from `stored`; a
// caller's tx must not have read before it (a plain read would fix the snapshot earlier).
base::Status updateOrder_DB(const Order& edited, const Order& stored, database::Tx* tx);
base::Status deleteOrderByID(int64_t orderID);

}  // namespace orders
