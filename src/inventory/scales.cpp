#include "inventory/scales.h"

namespace inventory {

// The scale tables arrive with the inventory subsystem; until then no food bank owns a scale.
base::Result<std::vector<int64_t>> getFoodbankIDsByScaleID_DB(int64_t) { return std::vector<int64_t>{}; }

}  // namespace inventory
