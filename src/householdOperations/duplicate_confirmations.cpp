// Confirmed non-duplicates recorded inside a household save, the food-bank checks on the households
// named, and the matcher of the pre-save check.
#include "householdOperations/duplicate_confirmations.h"

#include <algorithm>
#include <set>

#include "database/database.h"
#include "householdOperations/duplicate_db_helpers.h"

namespace householdOperations {
namespace {

using dbhelpers::readerOr;

constexpr size_t kMaxCheckMatches = 10;

}  // namespace

constexpr std::string_view kCountFamilyInFB = "SELECT COUNT(*) FROM family WHERE id = ? AND fbID = ?";

// Counting instead of fetching the row makes a household that is absent an ordinary false rather
// than an error; only a failed query is one.
base::Result<bool> familyBelongsToFoodbank_DB(dbQuerier* q, int64_t fbID, int64_t familyID) {
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  int64_t n = 0;
  if (auto st = (*reader)->QueryRow(kCountFamilyInFB, familyID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

constexpr std::string_view kCountBothInFB = "SELECT COUNT(*) FROM family WHERE fbID = ? AND id IN (?, ?)";

// The ids must differ: IN (7, 7) matches one row, so asking with the same household twice gives
// false.
base::Result<bool> bothFamiliesBelongToFoodbank(dbQuerier* q, int64_t fbID, int64_t familyA, int64_t familyB) {
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  int64_t n = 0;
  if (auto st = (*reader)->QueryRow(kCountBothInFB, fbID, familyA, familyB).Scan(n); !st) return base::Fail(st.error());
  return n == 2;
}

base::Status applyDuplicateConfirmations(database::Tx& tx, int64_t fbID, int64_t familyID,
                                         const std::optional<duplicateConfirmation>& confirmation) {
  // No confirmation, an empty list or a household without a positive id counts as success with
  // nothing written.
  if (!confirmation || confirmation->FamilyIDs.empty() || familyID < 1) return {};
  std::set<int64_t> seen;
  for (int64_t other : confirmation->FamilyIDs) {
    // For household 7 and the list 9, 0, 9, 7, 12 only 9 and 12 get past this line.
    if (other <= 0 || !seen.insert(other).second || other == familyID) continue;
    auto belongs = familyBelongsToFoodbank_DB(&tx, fbID, other);
    // An error or a foreign household ends the loop midway, with the dismissals of earlier ids
    // already written in tx; the caller has to abandon the transaction to undo them.
    if (!belongs) return base::Fail(belongs.error());
    if (!*belongs) return base::Fail(errCrossFoodbank);
    if (auto st = writeDuplicateDismissalTx(tx, fbID, confirmation->VolunteerID, familyID, other, confirmation->Note);
        !st) {
      return st;
    }
  }
  return {};
}

base::Result<std::vector<DuplicatePair>> findDuplicateMatchesForCandidate(int64_t fbID, int64_t excludedID,
                                                                         const DuplicateCandidateFamily& candidate) {
  auto subject = candidate;
  // The argument overrides whatever food bank the candidate carries, so scoring and the dismissal
  // lookup below use the same one.
  subject.FBID = fbID;
  auto matches = scoreFamilyAgainstCandidates(nullptr, excludedID, subject);
  if (!matches) return base::Fail(matches.error());
  // Dismissed partners are dropped before the cut to ten. Filtering afterwards would let them take
  // up places and push out real matches.
  auto dismissed = getDismissedPartnersForFamily_DB(nullptr, fbID, excludedID);
  if (!dismissed) return base::Fail(dismissed.error());
  // Score down, then the pair's id sum up; only the first ten become pairs.
  std::erase_if(*matches, [&](const DuplicateMatch& m) { return dismissed->contains(m.OtherFamilyID); });
  std::stable_sort(matches->begin(), matches->end(), [](const DuplicateMatch& a, const DuplicateMatch& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.OtherFamilyID < b.OtherFamilyID;  // the same household on the other side of each
  });
  if (matches->size() > kMaxCheckMatches) matches->resize(kMaxCheckMatches);
  std::vector<DuplicatePair> pairs;
  pairs.reserve(matches->size());
  for (auto& m : *matches) {
    DuplicatePair& p = pairs.emplace_back();
    // The smaller id goes first: household 7 matched with 3 gives (3, 7). An excludedID of 0
    // therefore lands in FamilyA.
    p.FamilyA = std::min(m.OtherFamilyID, excludedID);
    p.FamilyB = std::max(m.OtherFamilyID, excludedID);
    p.Score = m.Score;
    p.MatchedRules = std::move(m.MatchedRules);
  }
  // Runs last, on the pairs that survived the cut, so no summaries are loaded for discarded
  // matches.
  if (auto st = attachFamilySummaries(pairs); !st) return base::Fail(st.error());
  return pairs;
}

}  // namespace householdOperations
