// What checkout and household edits ask of the cart store. Carts are not kept in Redis yet and no
// partner hold is stored, so no member has an open cart and no checkout demotes a hold.
#include <mutex>

#include "carts/cart.h"
#include "core/redis.h"

namespace carts {

namespace {
std::mutex guardMu;
CheckoutReservationGuard& guardOverride() {
  static CheckoutReservationGuard g;
  return g;
}
}  // namespace

void SetCheckoutReservationGuardForTest(CheckoutReservationGuard guard) {
  std::lock_guard lock(guardMu);
  guardOverride() = std::move(guard);
}

base::Result<std::vector<partners::OutflowDemotionWarning>> checkCheckoutReservationGuard_TX(
    database::Tx& tx, int64_t fbID, const std::vector<int64_t>& itemIDs, bool confirm) {
  CheckoutReservationGuard g;
  {
    std::lock_guard lock(guardMu);
    g = guardOverride();
  }
  if (g) return g(tx, fbID, itemIDs, confirm);
  return std::vector<partners::OutflowDemotionWarning>{};
}

base::Result<std::string> GetCartForMemeber(int64_t, int64_t) { return base::Fail(core::RedisNilError()); }


}  // namespace carts
