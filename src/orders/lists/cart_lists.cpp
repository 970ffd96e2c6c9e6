// The durable mirror of online orders is not kept yet, so no cart is missing from Redis, and the
// list shows linked carts without their appointment summary.
#include "orders/lists/cart_lists.h"

namespace orders {

std::vector<carts::Cart> mergeOnlineOrdersIntoCartList(int64_t, std::vector<carts::Cart> carts) { return carts; }

std::vector<carts::Cart> decorateCartsWithAppointments(const logging::Context&, int64_t, std::vector<carts::Cart> carts) {
  return carts;
}

}  // namespace orders
