#include "householdOperations/duplicates.h"

namespace householdOperations {

void StartDuplicateDetectionBackfill() {}

}  // namespace householdOperations
