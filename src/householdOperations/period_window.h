#pragma once
// The window of a household's current points period, as household-derived work (family tags)
// reads it.
#include <cstdint>
#include <utility>

#include "families/family.h"
#include "householdOperations/family_op_env.h"

namespace householdOperations {

// The household's current points period [start, end] in Unix seconds, both ends included: with
// interval resets from its next reset date less the interval (0 without one) up to now; with monthly
// resets its month from the refresh day, calendar dates in the food bank's zone.
std::pair<int64_t, int64_t> currentPeriodWindow(const families::Family& household, const familyOpEnv& env);

}  // namespace householdOperations
