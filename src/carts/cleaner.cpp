#include "carts/cleaner.h"

namespace carts {

// The cleaner arrives with the carts subsystem; until then there is nothing to clean.
base::Result<int> cleanAllExistingCarts() { return 0; }

}  // namespace carts
