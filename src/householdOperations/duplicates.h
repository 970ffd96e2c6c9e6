#pragma once

namespace householdOperations {

// Starts the duplicate-detection backfill in the background and returns at once.
void StartDuplicateDetectionBackfill();

}  // namespace householdOperations
