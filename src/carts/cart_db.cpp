// What household edits ask of the cart store. Carts are not kept in Redis yet, so no member has an
// open cart.
#include "carts/cart.h"
#include "core/redis.h"

namespace carts {

base::Result<std::string> GetCartForMemeber(int64_t, int64_t) { return base::Fail(core::RedisNilError()); }

void refreshFamilyTagsOnOpenCarts(const logging::Context&, int64_t, const std::vector<int64_t>&) {}

}  // namespace carts
