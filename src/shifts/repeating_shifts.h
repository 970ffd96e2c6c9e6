#pragma once
#include "base/error.h"

namespace shifts {

// Generates the shifts of every weekly series up to two months ahead.
base::Status HandleGeneratingRepeatedShiftsV2();

}  // namespace shifts
