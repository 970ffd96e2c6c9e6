#pragma once
// What household saves ask of duplicate detection: recording confirmed non-duplicates and keeping
// the matching columns and stored candidates in step.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "householdOperations/duplicateReview.h"
#include "householdOperations/familyDuplicates.h"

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

// A household row with that id and food bank exists, deleted or not (q, else the read pool).
base::Result<bool> familyBelongsToFoodbank_DB(dbQuerier* q, int64_t fbID, int64_t familyID);
// Both ids name household rows of the food bank, deleted ones included.
base::Result<bool> bothFamiliesBelongToFoodbank(dbQuerier* q, int64_t fbID, int64_t familyA, int64_t familyB);

// The pre-save check: the likely duplicates of a household as typed, best first, at most ten, with
// the stored households' summaries (the typed side's is the caller's to fill for a new household).
base::Result<std::vector<DuplicatePair>> findDuplicateMatchesForCandidate(int64_t fbID, int64_t excludedID,
                                                                         const DuplicateCandidateFamily& candidate);

}  // namespace householdOperations
