#include "shifts/repeating_shifts.h"

namespace shifts {

base::Status HandleGeneratingRepeatedShiftsV2() { return {}; }

}  // namespace shifts
