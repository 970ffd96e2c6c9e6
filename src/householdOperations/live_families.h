#pragma once
// What household-derived work (family tags, duplicate candidates) reads of households: which are
// live, and the window of a household's current points period.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"

namespace database {
class querier;
}
namespace families {
struct Family;
}

namespace householdOperations {

struct familyOpEnv;

// The food bank's households without a deletion time, ascending (read pool).
base::Result<std::vector<int64_t>> getLiveFamilyIDsForFoodbank_DB(int64_t fbID);
// Whether the household exists in the food bank without a deletion time; on `reader`, or the read
// pool when it is null.
base::Result<bool> familyIsLiveInFoodbank_DB(database::querier* reader, int64_t fbID, int64_t familyID);
// The household's current points period [start, end] in Unix seconds, both ends included.
std::pair<int64_t, int64_t> currentPeriodWindow(const families::Family& household, const familyOpEnv& env);
// Recomputes the stored duplicate candidates of each household in turn.
void recomputeDuplicateCandidatesForFamilies(int64_t fbID, const std::vector<int64_t>& familyIDs);

}  // namespace householdOperations
