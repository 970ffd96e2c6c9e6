#pragma once
// The review of stored duplicate candidates: pairs with both households' summaries, pages with a
// search, counts per household, and the dismissals that mark two households as not duplicates.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "householdOperations/familyDuplicates.h"

namespace householdOperations {

struct DuplicateMemberSummary {
  int64_t MemberID = 0;
  std::string FirstName;
  std::string LastName;
  std::optional<std::string> ExternalID;
};

struct DuplicateFamilySummary {
  int64_t FamilyID = 0;
  std::string LastName;
  std::string Address;
  int64_t FamilySize = 0;
  std::optional<std::string> ExternalID;
  std::vector<DuplicateMemberSummary> Members;
};

struct DuplicatePair {
  int64_t FamilyA = 0;
  int64_t FamilyB = 0;
  int64_t Score = 0;
  std::vector<std::string> MatchedRules;
  int64_t ComputedAt = 0;
  std::optional<DuplicateFamilySummary> FamilyASummary;
  std::optional<DuplicateFamilySummary> FamilyBSummary;
};

struct DuplicatePairPage {
  std::vector<DuplicatePair> Pairs;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
};

struct DuplicateDismissal {
  int64_t ID = 0;
  int64_t FamilyA = 0;
  int64_t FamilyB = 0;
  int64_t DismissedBy = 0;
  std::string DismissedByName;  // left out when empty
  std::optional<std::string> Note;
  int64_t CreatedAt = 0;
  bool StillCandidate = false;
  std::optional<DuplicateFamilySummary> FamilyASummary;
  std::optional<DuplicateFamilySummary> FamilyBSummary;
};

void to_json(nlohmann::ordered_json& j, const DuplicateMemberSummary& m);
void to_json(nlohmann::ordered_json& j, const DuplicateFamilySummary& s);
void to_json(nlohmann::ordered_json& j, const DuplicatePair& p);
void to_json(nlohmann::ordered_json& j, const DuplicatePairPage& p);
void to_json(nlohmann::ordered_json& j, const DuplicateDismissal& d);

// ---- candidate reads: the listed pairs (both households live, no dismissal in any food bank) ----
base::Result<std::vector<DuplicatePair>> getDuplicateCandidatesForFoodbank_DB(int64_t fbID);
// The same list in two parts, for an answer written piece by piece: the pairs without their
// summaries (in the list's order), and each named household's summary once.
struct DuplicatePairList {
  std::vector<DuplicatePair> Pairs;
  std::map<int64_t, DuplicateFamilySummary> Summaries;
};
base::Result<DuplicatePairList> getDuplicateCandidateListForFoodbank_DB(int64_t fbID);
base::Result<DuplicatePairPage> getDuplicateCandidatesPageForFoodbank_DB(int64_t fbID, int64_t page, int64_t pageSize,
                                                                         const std::string& search);
base::Result<int64_t> countListedDuplicateCandidatesForFoodbank_DB(int64_t fbID, const std::string& search);
// Tests: the totals of searches are kept per food bank while its pairs stand; this forgets them.
void forgetDuplicateSearchTotalsForTest();
base::Result<std::vector<DuplicatePair>> getDuplicateCandidatesForFamily_DB(int64_t fbID, int64_t familyID);
base::Result<std::map<int64_t, int64_t>> getDuplicateCandidateCountsForFoodbank_DB(int64_t fbID);
// Any food bank, dismissed or not, deleted households or not.
base::Result<bool> isDuplicateCandidatePair_DB(dbQuerier* q, int64_t familyA, int64_t familyB);

// The search condition ("AND (...)") and its eight arguments; none for a blank search.
struct searchClause {
  std::string sql;
  std::vector<std::string> patterns;  // three per household
  int64_t number = 0;
};
std::optional<searchClause> buildDuplicateSearchClause(const std::string& search);

base::Status attachFamilySummaries(std::vector<DuplicatePair>& pairs);
base::Result<std::map<int64_t, DuplicateFamilySummary>> loadDuplicateFamilySummaries_DB(const std::vector<int64_t>& ids);

// ---- dismissals ----
base::Status writeDuplicateDismissalTx(database::Tx& tx, int64_t fbID, int64_t volunteerID, int64_t familyA,
                                       int64_t familyB, const std::optional<std::string>& note);
base::Result<std::vector<DuplicateDismissal>> getDuplicateDismissalsForFoodbank_DB(int64_t fbID);
struct dismissalPair {
  int64_t FamilyA = 0;
  int64_t FamilyB = 0;
};
// The database's no-rows error when the food bank has no such dismissal.
base::Result<dismissalPair> getDuplicateDismissalByID_DB(dbQuerier* q, int64_t fbID, int64_t dismissalID);
base::Status deleteDuplicateDismissal_DB(database::Tx& tx, int64_t fbID, int64_t dismissalID);
base::Result<std::set<int64_t>> getDismissedPartnersForFamily_DB(dbQuerier* q, int64_t fbID, int64_t familyID);

}  // namespace householdOperations
