#pragma once
// A household's takes of monthly-limited items in its current allowance period.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "inventory/stock.h"

namespace families {

// The takes since the start of the household's current period: in interval mode the next reset
// date less the interval (none without a next reset date); otherwise midnight in the food bank's
// zone of the refresh day that began the period. A missing household is the no-rows error.
base::Result<std::vector<inventory::SpecialItemHistory>> getSpecialItemHistoryForThisMonth(int64_t familyID);

}  // namespace families
