#pragma once
// The bulk work of duplicate detection: the start-up backfill of the matching columns and the
// rescan of one food bank under a cluster-wide lock.
#include <cstdint>
#include <set>
#include <string>

#include "base/error.h"
#include "observability/logging/logging.h"

namespace householdOperations {

// Starts the duplicate-detection backfill in the background and returns at once.
void StartDuplicateDetectionBackfill();

// Takes the food bank's rescan lock and starts the rescan in the background: (true) started,
// (false) another holder runs one, or the Redis error.
base::Result<bool> RescanFoodbankDuplicates(const logging::Context& ctx, int64_t fbID);

// ---- the steps, for the tests ----
base::Status runDuplicateDetectionBackfill(const logging::Context& ctx);
base::Result<bool> duplicateBackfillPending();
base::Result<int64_t> backfillMemberFirstNames(const logging::Context& ctx);
base::Result<int64_t> backfillMemberBatch();
struct familyBackfill {
  int64_t count = 0;
  std::set<int64_t> foodbanks;
};
base::Result<familyBackfill> backfillFamilyKeys(const logging::Context& ctx);
base::Result<familyBackfill> backfillFamilyBatch();
// The rescan under the lock, in the caller's task: false when another holder has the lock.
base::Result<bool> rescanFoodbankDuplicatesLocked(const logging::Context& ctx, int64_t fbID);
struct rescanLock {
  std::string key;
  std::string value;
  bool acquired = false;
};
base::Result<rescanLock> acquireDuplicateRescanLock(int64_t fbID);
void releaseDuplicateRescanLock(const logging::Context& ctx, const std::string& key, const std::string& value,
                                int64_t fbID);
base::Status runFoodbankDuplicateRescan(const logging::Context& ctx, int64_t fbID);
base::Status deleteDuplicateCandidatesForFoodbank_DB(int64_t fbID);
base::Result<int64_t> countDuplicateCandidatesForFoodbank_DB(int64_t fbID);

}  // namespace householdOperations
