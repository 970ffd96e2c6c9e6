#pragma once
#include "base/error.h"

namespace carts {

// Runs the cart cleaner of every active food bank; the number of carts cleaned.
base::Result<int> cleanAllExistingCarts();

}  // namespace carts
