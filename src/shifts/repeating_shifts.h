#pragma once
#include "base/error.h"

namespace shifts {

// Generates the shifts of every weekly series up to two months ahead, one transaction per food bank;
// the caller holds the cluster-wide generation lock.
base::Status HandleGeneratingRepeatedShiftsV2();

}  // namespace shifts
