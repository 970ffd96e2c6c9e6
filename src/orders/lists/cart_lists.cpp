// What online ordering adds to the staff cart list: the open online orders whose carts left Redis,
// rebuilt from the mirror. Linked carts are shown without their appointment summary so far.
#include "orders/lists/cart_lists.h"

#include <unordered_set>

#include "orders/lists/online_mirror.h"

namespace orders {

std::vector<carts::Cart> mergeOnlineOrdersIntoCartList(int64_t fbID, std::vector<carts::Cart> carts) {
  auto rows = ListOpenOnlineOrders(fbID);
  if (!rows) {
    logging::Warn(logging::Context::Background(), "Could not list durable online orders for cart list", "error",
                  rows.error(), "foodbank_id", fbID);
    return carts;
  }
  if (rows->empty()) return carts;
  std::unordered_set<std::string> present;
  for (const auto& c : carts) {
    if (!c.CartGUID.empty()) present.insert(c.CartGUID);
  }
  for (const auto& row : *rows) {
    if (present.contains(row.CartGUID)) continue;
    auto rebuilt = rebuildOnlineCart(fbID, row.CartGUID);
    if (!rebuilt) {
      logging::Warn(logging::Context::Background(), "Could not rebuild online order for cart list", "error",
                    rebuilt.error(), "foodbank_id", fbID, "cart_guid", row.CartGUID);
      continue;
    }
    if (*rebuilt) carts.push_back(std::move(**rebuilt));
  }
  return carts;
}

std::vector<carts::Cart> decorateCartsWithAppointments(const logging::Context&, int64_t, std::vector<carts::Cart> carts) {
  return carts;
}

}  // namespace orders
