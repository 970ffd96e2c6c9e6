#pragma once
#include <cstdint>

#include "base/error.h"

namespace carts {

// Runs the cart cleaner of every active food bank; the number of carts cleaned.
base::Result<int> cleanAllExistingCarts();
// One food bank's pass under its cleaner lock: carts that produced an order, and abandoned
// confirmed duplicates of one, expire within 5 seconds. Another instance's pass: 0.
base::Result<int> cleanExistingCartsThatHaveBeenProcessedForFB(int64_t fbID);

}  // namespace carts
