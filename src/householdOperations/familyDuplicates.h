#pragma once
// Probable duplicate households: the matching keys of a household, the scoring of a pair, the
// stored candidate pairs and their recomputation, and the frequency guard on shared addresses.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace database {
class querier;
class Tx;
}  // namespace database

namespace householdOperations {

// Query and query-one-row: a pool or a transaction. Where a function is given none it reads the
// read pool.
using dbQuerier = database::querier;

// The matching keys of one household, as scored.
struct DuplicateCandidateFamily {
  int64_t FamilyID = 0;
  int64_t FBID = 0;
  std::string LastNameNormalized;
  std::string LastNameSoundex;
  std::string AddressNormalized;
  // Keys present: always for a request candidate; for a stored household only when all three
  // household key columns are non-NULL. A pair with a side not computed never scores.
  bool Computed = false;
  int64_t FamilySize = 0;
  std::vector<std::string> MemberFirstNamesNormalized;
  std::vector<std::string> MemberExternalIDs;
  // Display only, filled for request candidates.
  std::string LastName;
  std::string Address;
  std::vector<std::string> MemberFirstNames;
};

// One match of a subject household.
struct DuplicateMatch {
  int64_t OtherFamilyID = 0;
  int64_t Score = 0;
  std::vector<std::string> MatchedRules;  // evaluation order
};

// ---- keys and scoring (pure) ----
std::string stripToLetters(std::string_view text);
std::string NormalizeAddress(std::string_view address);
std::string SoundexLastName(std::string_view lastName);
int64_t levenshteinDistance(std::string_view a, std::string_view b);
double addressSimilarity(std::string_view a, std::string_view b);

struct familyKeys {
  std::string lastNameNormalized;
  std::string lastNameSoundex;
  std::string addressNormalized;
};
familyKeys normalizeFamilyKeys(std::string_view lastName, std::string_view address);
std::vector<std::string> compactStrings(const std::vector<std::string>& values);
DuplicateCandidateFamily buildCandidateFamily(int64_t familyID, int64_t fbID, std::string_view lastName,
                                              std::string_view address, int64_t familySize,
                                              const std::vector<std::string>& memberFirstNames,
                                              const std::vector<std::string>& memberExternalIDs);

struct pairScore {
  int64_t score = 0;
  std::vector<std::string> rules;  // evaluation order
  bool match = false;
};
pairScore ScoreFamilyPair(const DuplicateCandidateFamily& a, const DuplicateCandidateFamily& b);

// Scores many households against one (a), with a's sets and address prepared once and the rows of
// the edit distance reused: the same answers as ScoreFamilyPair(a, b) for each b.
class pairScorer {
 public:
  explicit pairScorer(const DuplicateCandidateFamily& a);
  pairScore score(const DuplicateCandidateFamily& b);

 private:
  const DuplicateCandidateFamily& a_;
  std::set<std::string_view> externalIDs_;
  std::set<std::string_view> names_;
  std::vector<int32_t> address_;  // code points
  std::vector<int32_t> other_;
  std::vector<int64_t> prev_, cur_;
  std::vector<std::string_view> shared_;
};

// The length of a text in code points, as the scoring counts it.
int64_t codePointCount(std::string_view text);

// The storage form: a sorted copy as a JSON array of strings.
base::Result<std::string> encodeMatchedRules(const std::vector<std::string>& rules);
// Blank, unreadable or null text gives an empty list.
std::vector<std::string> decodeMatchedRules(std::string_view text);

// ---- the frequency guard ----
// How many households may share an address before it stops matching: max(20, trunc(live × 0.005)).
int64_t sharedAddressLimit(int64_t liveFamilies);
// Live households of the food bank, cached for 300 seconds per instance.
base::Result<int64_t> liveFamilyCountForFoodbank(dbQuerier* q, int64_t fbID);
void invalidateLiveFamilyCountCache(int64_t fbID);
struct addressFrequency {
  bool tooCommon = false;
  int64_t sharing = 0;
};
// On failure the error comes with what was counted so far (the shared count once it is known).
struct addressFrequencyResult {
  addressFrequency value;
  std::optional<base::Error> err;
};
addressFrequencyResult addressIsTooCommonToMatch(dbQuerier* q, int64_t fbID, std::string_view addressNormalized);

// ---- the candidate store ----
base::Status syncFamilyNormalizedColumns_DB(database::Tx& tx, int64_t familyID);
base::Status syncMembersNormalizedColumnsForFamily_DB(database::Tx& tx, int64_t familyID);
// syncNormalizedColumnsForFamily_DB and deleteDuplicateCandidatesForFamily_DB: duplicate_confirmations.h.
base::Status syncNormalizedColumnsForFamilyInOwnTx(int64_t familyID);

base::Result<bool> familyIsLiveInFoodbank_DB(dbQuerier* q, int64_t fbID, int64_t familyID);
base::Result<std::map<int64_t, DuplicateCandidateFamily>> loadDuplicateCandidateFamilies_DB(
    dbQuerier* q, const std::vector<int64_t>& familyIDs);
// The households that could match the subject, with their keys, each once in the order first
// found; a household found through shared first names carries those of its members.
base::Result<std::vector<DuplicateCandidateFamily>> findDuplicatePreFilterCandidates_DB(
    dbQuerier* q, int64_t excludedID, const DuplicateCandidateFamily& subject);
base::Result<std::vector<DuplicateMatch>> scoreFamilyAgainstCandidates(dbQuerier* q, int64_t excludedID,
                                                                       DuplicateCandidateFamily subject);
// Takes the food bank's lock row as a transaction's first statement: every writer of the food
// bank's stored pairs does, so that they follow each other across instances.
base::Status lockDuplicatePairsOfFoodbank(database::Tx& tx, int64_t fbID);
base::Status upsertDuplicateCandidate_DB(database::Tx& tx, int64_t fbID, int64_t familyA, int64_t familyB,
                                         int64_t score, const std::string& matchedRules);

base::Status recomputeDuplicateCandidatesOnce(int64_t fbID, int64_t familyID);
// One recomputation, retried once after a deadlock.
base::Status RecomputeDuplicateCandidatesForFamily(int64_t fbID, int64_t familyID);
// Each household in order; a failure is logged and the next follows.
void recomputeDuplicateCandidatesForFamilies(int64_t fbID, const std::vector<int64_t>& familyIDs);

// The food bank's live household ids, ascending (read pool).
base::Result<std::vector<int64_t>> getLiveFamilyIDsForFoodbank_DB(int64_t fbID);

}  // namespace householdOperations
