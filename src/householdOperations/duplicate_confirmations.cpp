// Confirmed non-duplicates. Duplicate candidates and their dismissals are not stored yet: the food
// bank of every confirmed household is checked, and nothing else is written.
#include "householdOperations/duplicate_confirmations.h"

#include <set>

#include "database/database.h"

namespace householdOperations {

constexpr std::string_view kCountFamilyInFB = "SELECT COUNT(*) FROM family WHERE id = ? AND fbID = ?";

base::Status applyDuplicateConfirmations(database::Tx& tx, int64_t fbID, int64_t familyID,
                                         const std::optional<duplicateConfirmation>& confirmation) {
  if (!confirmation || confirmation->FamilyIDs.empty() || familyID <= 0) return {};
  std::set<int64_t> seen;
  for (int64_t other : confirmation->FamilyIDs) {
    if (other <= 0 || other == familyID || !seen.insert(other).second) continue;
    int64_t n = 0;
    if (auto st = tx.QueryRow(kCountFamilyInFB, other, fbID).Scan(n); !st) return st;
    if (n == 0) return base::Fail(errCrossFoodbank);
  }
  return {};
}

base::Status syncNormalizedColumnsForFamily_DB(database::Tx&, int64_t) { return {}; }

base::Status deleteDuplicateCandidatesForFamily_DB(database::Tx&, int64_t) { return {}; }

}  // namespace householdOperations
