#pragma once
// What household saves ask of duplicate detection: recording confirmed non-duplicates and keeping
// the matching columns and stored candidates in step.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace database {
class Tx;
}

namespace householdOperations {

struct duplicateConfirmation {
  int64_t VolunteerID = 0;
  std::vector<int64_t> FamilyIDs;
  std::string Note;
};

inline const base::Error errCrossFoodbank{"families belong to different foodbanks", "householdOperations.cross_foodbank"};

// For each distinct positive id other than the household's own: the other household must belong to
// the food bank (deleted ones count), else errCrossFoodbank; then the pair is dismissed.
base::Status applyDuplicateConfirmations(database::Tx& tx, int64_t fbID, int64_t familyID,
                                         const std::optional<duplicateConfirmation>& confirmation);
// Recomputes the household's and its members' matching columns inside the transaction.
base::Status syncNormalizedColumnsForFamily_DB(database::Tx& tx, int64_t familyID);
// Removes the stored candidates naming the household inside the transaction.
base::Status deleteDuplicateCandidatesForFamily_DB(database::Tx& tx, int64_t familyID);

}  // namespace householdOperations
