// The review store: listed candidate pairs with household summaries, the paged search, counts per
// household, and the dismissal rows.
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "auditLog/audit_log_read.h"
#include "core/request_params.h"
#include "database/database.h"
#include "families/family.h"
#include "householdOperations/duplicateReview.h"
#include "householdOperations/duplicate_db_helpers.h"

namespace householdOperations {
namespace {

using dbhelpers::placeholders;
using dbhelpers::readerOr;

// A missing time becomes 0, which is what the JSON then carries for computed_at and created_at.
// The floor drops fractions of a second.
int64_t unixOf(const std::optional<database::TimePoint>& t) {
  return t ? std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count() : 0;
}

// The listed pairs of a food bank: both households live, no dismissal of the pair anywhere.
constexpr std::string_view kListedJoins =
    "FROM family_duplicate_candidates c "
    "JOIN family fa ON fa.id = c.familyA AND fa.deleted_at IS NULL "
    "JOIN family fb ON fb.id = c.familyB AND fb.deleted_at IS NULL "
    "LEFT JOIN family_duplicate_dismissals d ON d.familyA = c.familyA AND d.familyB = c.familyB ";
// The same, read in the review's order from the index that has it: a page stops after its own
// rows instead of sorting every pair of the food bank.
constexpr std::string_view kListedJoinsInOrder =
    "FROM family_duplicate_candidates c FORCE INDEX (idx_duplicate_candidates_order) "
    "JOIN family fa ON fa.id = c.familyA AND fa.deleted_at IS NULL "
    "JOIN family fb ON fb.id = c.familyB AND fb.deleted_at IS NULL "
    "LEFT JOIN family_duplicate_dismissals d ON d.familyA = c.familyA AND d.familyB = c.familyB ";
// The LEFT JOIN leaves d.id NULL where a pair has no dismissal row, so this test keeps the
// undismissed pairs. The text ends without a space: whatever is appended (search clause, household
// condition, order) has to begin with one. Its placeholder comes first, so fbID is the first
// argument of every query built on it.
constexpr std::string_view kListedWhere = "WHERE c.fbID = ? AND d.id IS NULL";
// The column order has to match the Scan in scanDuplicatePairs, and the trailing space separates
// the list from the FROM of the joins.
constexpr std::string_view kPairColumns = "SELECT c.familyA, c.familyB, c.score, c.matchedRules, c.computedAt ";
// The household ids settle ties in score and time. Without them two equal pairs could change
// places between the queries of two pages, and one be shown twice while the other is missed.
constexpr std::string_view kPairOrder = " ORDER BY c.score DESC, c.computedAt DESC, c.familyA DESC, c.familyB DESC";

// Takes the query's result unopened, so a caller can pass Query(...) straight in and a failed
// query comes back as this function's own error. A failed row discards the pairs read so far.
base::Result<std::vector<DuplicatePair>> scanDuplicatePairs(base::Result<database::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<DuplicatePair> out;
  while (rows->Next()) {
    DuplicatePair p;
    // Both columns are read as optionals so that a NULL does not have to fit a plain value: NULL
    // rules are decoded as an empty string, and a NULL time becomes 0.
    std::optional<std::string> rules;
    std::optional<database::TimePoint> computed;
    if (auto st = rows->Scan(p.FamilyA, p.FamilyB, p.Score, rules, computed); !st) return base::Fail(st.error());
    p.MatchedRules = decodeMatchedRules(rules.value_or(""));
    p.ComputedAt = unixOf(computed);
    out.push_back(std::move(p));
  }
  return out;
}

// Arguments in the order of the placeholders in buildDuplicateSearchClause: three patterns and the
// number for fa, then the same for fb. With side 1 and i 0 the index is 1 * 3 + 0 = 3, the first
// pattern of the second household. Changing the clause's columns means changing this loop too.
database::Args searchArgs(const searchClause& s) {
  database::Args out;
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < 3; ++i) out.emplace_back(s.patterns[static_cast<size_t>(side * 3 + i)]);
    out.emplace_back(s.number);
  }
  return out;
}

// Passes a failed read on untouched, so that it can wrap scanDuplicatePairs directly. If the
// summaries fail, the pairs are given up as well rather than returned without them.
base::Result<std::vector<DuplicatePair>> withSummaries(base::Result<std::vector<DuplicatePair>> pairs) {
  if (!pairs) return pairs;
  if (auto st = attachFamilySummaries(*pairs); !st) return base::Fail(st.error());
  return pairs;
}

}  // namespace

// ordered_json keeps keys in the order they are assigned, so the order of these lines is the order
// of the output. An absent external id leaves its key out instead of writing null.
void to_json(nlohmann::ordered_json& j, const DuplicateMemberSummary& m) {
  j = nlohmann::ordered_json::object();
  j["member_id"] = m.MemberID;
  j["firstname"] = m.FirstName;
  j["last_name"] = m.LastName;
  if (m.ExternalID) j["external_id"] = *m.ExternalID;
}

void to_json(nlohmann::ordered_json& j, const DuplicateFamilySummary& s) {
  j = nlohmann::ordered_json::object();
  j["family_id"] = s.FamilyID;
  j["last_name"] = s.LastName;
  j["address"] = s.Address;
  j["family_size"] = s.FamilySize;
  if (s.ExternalID) j["external_id"] = *s.ExternalID;
  // Set to an empty array before the loop, so that a household without members gives [] and not a
  // missing key.
  j["members"] = nlohmann::ordered_json::array();
  for (const auto& m : s.Members) j["members"].push_back(m);
}

void to_json(nlohmann::ordered_json& j, const DuplicatePair& p) {
  j = nlohmann::ordered_json::object();
  j["family_a"] = p.FamilyA;
  j["family_b"] = p.FamilyB;
  j["score"] = p.Score;
  j["matched_rules"] = nlohmann::ordered_json::array();
  for (const auto& r : p.MatchedRules) j["matched_rules"].push_back(r);
  j["computed_at"] = p.ComputedAt;
  // A summary is present when a caller attached one and the household's row was found; otherwise
  // the key is left out and the pair still goes out with its two ids.
  if (p.FamilyASummary) j["family_a_summary"] = *p.FamilyASummary;
  if (p.FamilyBSummary) j["family_b_summary"] = *p.FamilyBSummary;
}

void to_json(nlohmann::ordered_json& j, const DuplicatePairPage& p) {
  j = nlohmann::ordered_json::object();
  // Created before the loop so that a page without pairs still carries an empty array beside its
  // totals.
  j["pairs"] = nlohmann::ordered_json::array();
  for (const auto& pair : p.Pairs) j["pairs"].push_back(pair);
  j["total"] = p.Total;
  j["page"] = p.Page;
  j["page_size"] = p.PageSize;
}

void to_json(nlohmann::ordered_json& j, const DuplicateDismissal& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["family_a"] = d.FamilyA;
  j["family_b"] = d.FamilyB;
  j["dismissed_by"] = d.DismissedBy;
  if (!d.DismissedByName.empty()) j["dismissed_by_name"] = d.DismissedByName;
  if (d.Note) j["note"] = *d.Note;
  j["created_at"] = d.CreatedAt;
  j["still_candidate"] = d.StillCandidate;
  if (d.FamilyASummary) j["family_a_summary"] = *d.FamilyASummary;
  if (d.FamilyBSummary) j["family_b_summary"] = *d.FamilyBSummary;
}

// ---- candidate reads ----

base::Result<DuplicatePairList> getDuplicateCandidateListForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string sql = fmt::format("{}{}{}{}", kPairColumns, kListedJoinsInOrder, kListedWhere, kPairOrder);
  auto pairs = scanDuplicatePairs((*db)->Query(sql, fbID));
  if (!pairs) return base::Fail(pairs.error());
  DuplicatePairList out;
  out.Pairs = std::move(*pairs);
  // The distinct households of the pairs, in order of first appearance: insert(...).second is true
  // the first time an id is met. Pairs (1,2) and (1,3) give 1, 2, 3, so household 1 is loaded once
  // however many pairs name it.
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const auto& p : out.Pairs) {
    for (int64_t id : {p.FamilyA, p.FamilyB}) {
      if (id > 0 && seen.insert(id).second) ids.push_back(id);
    }
  }
  auto summaries = loadDuplicateFamilySummaries_DB(ids);
  if (!summaries) return base::Fail(summaries.error());
  out.Summaries = std::move(*summaries);
  return out;
}

// Builds on the two-part list and copies the summaries into the pairs. A household named by many
// pairs is copied into each of them, which is the cost the two-part form avoids.
base::Result<std::vector<DuplicatePair>> getDuplicateCandidatesForFoodbank_DB(int64_t fbID) {
  auto list = getDuplicateCandidateListForFoodbank_DB(fbID);
  if (!list) return base::Fail(list.error());
  for (auto& p : list->Pairs) {
    if (auto it = list->Summaries.find(p.FamilyA); it != list->Summaries.end()) p.FamilyASummary = it->second;
    if (auto it = list->Summaries.find(p.FamilyB); it != list->Summaries.end()) p.FamilyBSummary = it->second;
  }
  // Pairs is a member of a local, not a local itself, so without the explicit move the whole
  // vector would be copied.
  return std::move(list->Pairs);
}

std::optional<searchClause> buildDuplicateSearchClause(const std::string& search) {
  const std::string text(core::trimSpace(search));
  if (text.empty()) return std::nullopt;
  // The outer wildcards are added after the escaping; escaping the finished pattern would affect
  // them too.
  const std::string pattern = "%" + auditLog::escapeLikePattern(text) + "%";
  auto number = core::parseDecimalInt64(text);
  searchClause s;
  s.sql =
      " AND (fa.LastName LIKE ? OR fa.Address LIKE ? OR fa.external_id LIKE ? OR fa.id = ? OR "
      "fb.LastName LIKE ? OR fb.Address LIKE ? OR fb.external_id LIKE ? OR fb.id = ?)";
  // Six equal copies, three for each side of the pair. searchedHouseholdArgs uses the first three
  // alone, because its query tests one household at a time.
  s.patterns.assign(6, pattern);
  // Text that is no number searches for id 0, which the id checks here (id > 0) treat as no
  // household. So "12" gives the pattern "%12%" and the number 12, while "Lee" gives "%Lee%" and
  // 0.
  s.number = number ? *number : 0;
  return s;
}

namespace {

// ---- counting without reading every pair ----
//
// family_duplicate_pair_counts holds how many stored pairs name each household. The listed pairs
// are the stored ones less the hidden ones: those with a dismissal, and those with a household
// that is no longer live (a deletion removes its pairs, so these are few and short-lived). Both
// are found from their own few rows.

struct pairKey {
  int64_t a = 0;
  int64_t b = 0;
  // Supplies the ordering std::set needs, and with it the equality by which a pair found by two
  // queries is held once.
  auto operator<=>(const pairKey&) const = default;
};

// Joined to the stored candidates because a dismissal whose pair is not stored was never part of
// the kept counts, and subtracting it would make the total too small. Both placeholders take the
// food bank.
constexpr std::string_view kDismissedStoredPairs =
    "SELECT c.familyA, c.familyB FROM family_duplicate_dismissals d "
    "JOIN family_duplicate_candidates c ON c.familyA = d.familyA AND c.familyB = d.familyB "
    "WHERE d.fbID = ? AND c.fbID = ?";
constexpr std::string_view kDeletedFamiliesWithPairs =
    "SELECT f.id FROM family f JOIN family_duplicate_pair_counts k ON k.fbID = ? AND k.familyID = f.id "
    "WHERE f.fbID = ? AND f.deleted_at IS NOT NULL AND k.pairs > 0";
// Bounds the size of an IN list. hiddenStoredPairs binds its ids twice, so a full batch there has
// 2 * 1000 ids and 2 food bank arguments, 2002 in all.
constexpr size_t kFamiliesPerStatement = 1000;

// Adds to the set without clearing it, so the results of several queries can be gathered in one.
base::Status readPairKeys(base::Result<database::Rows> rows, std::set<pairKey>& out) {
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    pairKey k;
    if (auto st = rows->Scan(k.a, k.b); !st) return base::Fail(st.error());
    out.insert(k);
  }
  return {};
}

// Collects the pairs that are counted but not listed, in two steps: dismissed pairs first, then
// the pairs of deleted households. A pair that is both lands in the set once, so callers can
// subtract the set's size without taking it off twice.
base::Result<std::set<pairKey>> hiddenStoredPairs(database::DB& db, int64_t fbID) {
  std::set<pairKey> out;
  if (auto st = readPairKeys(db.Query(kDismissedStoredPairs, fbID, fbID), out); !st) return base::Fail(st.error());
  auto rows = db.Query(kDeletedFamiliesWithPairs, fbID, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> deleted;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return base::Fail(st.error());
    deleted.push_back(id);
  }
  // Works through the ids in slices: 2500 of them make statements of 1000, 1000 and 500. With no
  // deleted households the loop does not run, which also avoids an empty IN list.
  for (size_t at = 0; at < deleted.size(); at += kFamiliesPerStatement) {
    const size_t n = std::min(kFamiliesPerStatement, deleted.size() - at);
    // The arguments follow the two halves of the UNION: food bank and ids for familyA, then the
    // same again for familyB. UNION ALL may return a pair twice when both its households are
    // deleted; the set absorbs that.
    database::Args args{fbID};
    for (size_t i = at; i < at + n; ++i) args.emplace_back(deleted[i]);
    args.emplace_back(fbID);
    for (size_t i = at; i < at + n; ++i) args.emplace_back(deleted[i]);
    const std::string in = placeholders(n);
    const std::string sql = fmt::format(
        "SELECT familyA, familyB FROM family_duplicate_candidates WHERE fbID = ? AND familyA IN ({0}) UNION ALL "
        "SELECT familyA, familyB FROM family_duplicate_candidates WHERE fbID = ? AND familyB IN ({0})",
        in);
    if (auto st = readPairKeys(db.Query(sql, args), out); !st) return base::Fail(st.error());
  }
  return out;
}

// SUM over no rows is NULL; COALESCE turns it into a 0 that can be scanned into an integer.
constexpr std::string_view kSumPairCounts =
    "SELECT COALESCE(SUM(pairs), 0) FROM family_duplicate_pair_counts WHERE fbID = ?";

// Example: the pairs (1,2), (1,3) and (2,3) give each household a count of 2, so named is 6 and 6
// / 2 = 3 pairs are stored. With one of them dismissed the result is 2. The counts and the hidden
// pairs come from separate statements, so a change between them could push the difference below
// zero; max holds it at 0.
base::Result<int64_t> countAllListed(database::DB& db, int64_t fbID) {
  int64_t named = 0;
  if (auto st = db.QueryRow(kSumPairCounts, fbID).Scan(named); !st) return base::Fail(st.error());
  auto hidden = hiddenStoredPairs(db, fbID);
  if (!hidden) return base::Fail(hidden.error());
  // Each pair names two households.
  return std::max<int64_t>(0, named / 2 - static_cast<int64_t>(hidden->size()));
}

// A search's total is a count over the pairs themselves; it is kept per search while the food
// bank's pairs and dismissals stand (their writers move the version), so that the pages after the
// first do not count again. A renamed household shows in a cached total once its recomputation
// has moved the version, which follows the change at once.
constexpr std::string_view kPairsVersion =
    "SELECT COALESCE((SELECT version FROM family_duplicate_recompute_lock WHERE fbID = ?), 0), "
    "COALESCE((SELECT version FROM family_duplicate_dismissals_version WHERE fbID = ?), 0)";
// When this many totals are held the whole map is emptied. Losing an entry costs one more count,
// so nothing tracks which entries are old.
constexpr size_t kCachedSearchTotals = 1024;

// Both counters have to be equal for a cached total to be used; a move of either one, by new pairs
// or by a dismissal, makes the entry stale.
struct pairsVersion {
  int64_t pairs = 0;
  int64_t dismissals = 0;
  bool operator==(const pairsVersion&) const = default;
};
struct searchTotal {
  pairsVersion version;
  int64_t total = 0;
};
// Guards searchTotals, which all threads of the process share. It is held for the lookup and for
// the store but not while the database is read, so a slow count does not block other searches.
std::mutex searchTotalsMu;
std::map<std::pair<int64_t, std::string>, searchTotal> searchTotals;

// A food bank without a row in one of the version tables reads as version 0 there, which compares
// like any other version.
base::Result<pairsVersion> readPairsVersion(database::DB& db, int64_t fbID) {
  pairsVersion v;
  if (auto st = db.QueryRow(kPairsVersion, fbID, fbID).Scan(v.pairs, v.dismissals); !st) return base::Fail(st.error());
  return v;
}

// The households a search selects: the food bank's live ones whose last name, address or external
// id holds the text, or whose id is the number. A listed pair is selected when either of its
// households is one of them.
constexpr std::string_view kSearchedHouseholds =
    "SELECT id FROM family WHERE fbID = ? AND deleted_at IS NULL AND "
    "(LastName LIKE ? OR Address LIKE ? OR external_id LIKE ? OR id = ?)";

// Five arguments in the order of the placeholders in kSearchedHouseholds. Queries that embed that
// text must put these at the matching position, before or after their own.
database::Args searchedHouseholdArgs(int64_t fbID, const searchClause& clause) {
  return database::Args{fbID, clause.patterns[0], clause.patterns[1], clause.patterns[2], clause.number};
}

// The selected listed pairs, from the households the search selects (S) rather than from every
// pair: the stored pairs naming one of S (their kept counts, less the pairs with both sides in S,
// counted once), less the hidden pairs among them. The pairs with both sides in S are counted from
// the pair index alone, S kept in a table with a key (the GROUP BY makes the database build one).
base::Result<int64_t> countSearchedListed(database::DB& db, int64_t fbID, const searchClause& clause) {
  // Example: S is {1, 2} and the stored pairs are (1,2), (1,3), (2,4) and (3,4). The counts of 1
  // and 2 add up to naming = 4, in which (1,2) was counted twice; within = 1 brings that to 3. If
  // (1,3) is dismissed, hiddenSelected = 1 and the total is 2.
  const database::Args searched = searchedHouseholdArgs(fbID, clause);
  int64_t naming = 0;
  if (auto st = db.QueryRow(fmt::format("SELECT COALESCE(SUM(k.pairs), 0) FROM family_duplicate_pair_counts k "
                                        "JOIN ({}) s ON s.id = k.familyID WHERE k.fbID = ?",
                                        kSearchedHouseholds),
                            [&] {
                              // The embedded household query stands before k.fbID in the
                              // statement, so its arguments go first and the food bank is
                              // appended.
                              database::Args a = searched;
                              a.emplace_back(fbID);
                              return a;
                            }())
                    .Scan(naming);
      !st) {
    return base::Fail(st.error());
  }
  // With no stored pair naming a selected household the total is 0 whatever is hidden, and the
  // remaining reads are saved.
  if (naming == 0) return 0;
  // The statement contains the household query twice, so its five arguments are needed twice, ten
  // in all. It has no food bank condition on c because both sides are already restricted to the
  // food bank's own households.
  database::Args both = searched;
  both.insert(both.end(), searched.begin(), searched.end());
  int64_t within = 0;
  if (auto st = db.QueryRow(fmt::format("SELECT COUNT(*) FROM ({0} GROUP BY id) sa "
                                        "JOIN family_duplicate_candidates c ON c.familyA = sa.id "
                                        "JOIN ({0} GROUP BY id) sb ON sb.id = c.familyB",
                                        kSearchedHouseholds),
                            both)
                    .Scan(within);
      !st) {
    return base::Fail(st.error());
  }
  // These are the hidden pairs of the whole food bank. Only those that touch S were counted in
  // naming, so the rest must not be subtracted; the steps below sort them out.
  auto hidden = hiddenStoredPairs(db, fbID);
  if (!hidden) return base::Fail(hidden.error());
  int64_t hiddenSelected = 0;
  if (!hidden->empty()) {
    std::vector<int64_t> ids;
    std::set<int64_t> seen;
    for (const auto& p : *hidden) {
      for (int64_t id : {p.a, p.b}) {
        if (seen.insert(id).second) ids.push_back(id);
      }
    }
    // The hidden pairs' households that belong to S. Asking the database with the same condition
    // keeps its rules for LIKE in force, where a comparison in C++ could decide differently.
    // Deleted households drop out here just as they did in naming.
    std::set<int64_t> selected;
    for (size_t at = 0; at < ids.size(); at += kFamiliesPerStatement) {
      const size_t n = std::min(kFamiliesPerStatement, ids.size() - at);
      database::Args a = searched;
      for (size_t i = at; i < at + n; ++i) a.emplace_back(ids[i]);
      // The added condition applies to the whole search because the OR terms in
      // kSearchedHouseholds are in parentheses. A full batch binds 5 + 1000 arguments.
      auto rows = db.Query(fmt::format("{} AND id IN ({})", kSearchedHouseholds, placeholders(n)), a);
      if (!rows) return base::Fail(rows.error());
      while (rows->Next()) {
        int64_t id = 0;
        if (auto st = rows->Scan(id); !st) return base::Fail(st.error());
        selected.insert(id);
      }
    }
    // A hidden pair counts once even when both its households are selected, matching naming -
    // within, where such a pair also remains once.
    for (const auto& p : *hidden) hiddenSelected += selected.contains(p.a) || selected.contains(p.b) ? 1 : 0;
  }
  return std::max<int64_t>(0, naming - within - hiddenSelected);
}

}  // namespace

void forgetDuplicateSearchTotalsForTest() {
  std::lock_guard lock(searchTotalsMu);
  searchTotals.clear();
}

base::Result<int64_t> countListedDuplicateCandidatesForFoodbank_DB(int64_t fbID, const std::string& search) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto clause = buildDuplicateSearchClause(search);
  // A blank search has no clause and takes the cheap count from the kept totals, which is not
  // cached.
  if (!clause) return countAllListed(**db, fbID);
  // Read before counting. If pairs change during the count, the total is stored under the earlier
  // version, and a later call that reads the moved version counts again. Reading it afterwards
  // could label an old total as current.
  auto version = readPairsVersion(**db, fbID);
  if (!version) return base::Fail(version.error());
  // Trimmed as in buildDuplicateSearchClause, so " lee " and "lee" share an entry.
  auto key = std::make_pair(fbID, std::string(core::trimSpace(search)));
  {
    std::lock_guard lock(searchTotalsMu);
    if (auto it = searchTotals.find(key); it != searchTotals.end() && it->second.version == *version) {
      return it->second.total;
    }
  }
  auto n = countSearchedListed(**db, fbID, *clause);
  if (!n) return base::Fail(n.error());
  // The lock was released for the count, so two threads may count the same search at once; the
  // later store simply replaces the earlier.
  std::lock_guard lock(searchTotalsMu);
  if (searchTotals.size() >= kCachedSearchTotals) searchTotals.clear();
  searchTotals[std::move(key)] = searchTotal{*version, *n};
  return *n;
}

base::Result<DuplicatePairPage> getDuplicateCandidatesPageForFoodbank_DB(int64_t fbID, int64_t page, int64_t pageSize,
                                                                         const std::string& search) {
  DuplicatePairPage out;
  out.Page = page;
  out.PageSize = pageSize;
  // Two reads: the total can run ahead of or behind the page while pairs are recomputed.
  auto total = countListedDuplicateCandidatesForFoodbank_DB(fbID, search);
  if (!total) return base::Fail(total.error());
  out.Total = *total;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto clause = buildDuplicateSearchClause(search);
  // Arguments are added in the order of the statement: food bank, the eight search arguments if
  // there is a search, page size, offset.
  database::Args args{fbID};
  if (clause) {
    auto more = searchArgs(*clause);
    args.insert(args.end(), more.begin(), more.end());
  }
  args.emplace_back(pageSize);
  // A page past any data reads nothing; the offset saturates rather than overflow.
  const int64_t offset = pageSize > 0 && page > 1
                             ? (page - 1 > std::numeric_limits<int64_t>::max() / pageSize
                                    ? std::numeric_limits<int64_t>::max()
                                    : pageSize * (page - 1))
                             : 0;
  // With a page size of 20, page 3 gives 20 * 2 = 40; page 1 and anything below it start at 0.
  args.emplace_back(offset);
  // The search clause has to come between the WHERE and the ORDER BY; for a blank search it is an
  // empty string and adds no placeholders.
  const std::string sql = fmt::format("{}{}{}{}{} LIMIT ? OFFSET ?", kPairColumns, kListedJoinsInOrder, kListedWhere,
                                      clause ? clause->sql : std::string(), kPairOrder);
  auto pairs = withSummaries(scanDuplicatePairs((*db)->Query(sql, args)));
  if (!pairs) return base::Fail(pairs.error());
  out.Pairs = std::move(*pairs);
  return out;
}

// The household may stand on either side of a stored pair, so its id is tested against both
// columns and bound twice. Dismissed pairs and pairs with a deleted household are left out by the
// shared joins.
base::Result<std::vector<DuplicatePair>> getDuplicateCandidatesForFamily_DB(int64_t fbID, int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string sql =
      fmt::format("{}{}{} AND (c.familyA = ? OR c.familyB = ?) ORDER BY c.score DESC, c.computedAt DESC",
                  kPairColumns, kListedJoins, kListedWhere);
  return withSummaries(scanDuplicatePairs((*db)->Query(sql, fbID, familyID, familyID)));
}

// The stored pairs per live household, less the hidden pairs that name it.
constexpr std::string_view kLivePairCounts =
    "SELECT k.familyID, k.pairs FROM family_duplicate_pair_counts k "
    "JOIN family f ON f.id = k.familyID AND f.deleted_at IS NULL WHERE k.fbID = ? AND k.pairs > 0";

base::Result<std::map<int64_t, int64_t>> getDuplicateCandidateCountsForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kLivePairCounts, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) {
    int64_t id = 0, n = 0;
    if (auto st = rows->Scan(id, n); !st) return base::Fail(st.error());
    out[id] = n;
  }
  auto hidden = hiddenStoredPairs(**db, fbID);
  if (!hidden) return base::Fail(hidden.error());
  // A hidden pair takes one off both of its households. A deleted household is not in the map,
  // since the query reads live ones, and is passed over. One that reaches 0 is erased, so the
  // result has no zero entries: with 2 stored pairs, one hidden leaves 1, and two hidden remove
  // the household.
  for (const auto& p : *hidden) {
    for (int64_t id : {p.a, p.b}) {
      auto it = out.find(id);
      if (it != out.end() && --it->second <= 0) out.erase(it);
    }
  }
  return out;
}

constexpr std::string_view kCountCandidatePair =
    "SELECT COUNT(*) FROM family_duplicate_candidates WHERE familyA = ? AND familyB = ?";

base::Result<bool> isDuplicateCandidatePair_DB(dbQuerier* q, int64_t familyA, int64_t familyB) {
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  int64_t n = 0;
  // The lookup puts the lower id first, so the answer does not depend on the order in which the
  // caller names the households.
  if (auto st = (*reader)->QueryRow(kCountCandidatePair, std::min(familyA, familyB), std::max(familyA, familyB)).Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// ---- summaries: two reads for any number of households ----

base::Result<std::map<int64_t, DuplicateFamilySummary>> loadDuplicateFamilySummaries_DB(const std::vector<int64_t>& ids) {
  std::map<int64_t, DuplicateFamilySummary> out;
  // An empty list would produce "IN ()", which is not valid SQL.
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto pin = (*db)->PinConnection();
  // In batches of ids: a household's members all come from its own batch, in id order.
  auto batched = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    const database::Args args(batch.begin(), batch.end());
    const std::string in = placeholders(batch.size());
    // Deleted households are not filtered out: a dismissal may name one, and its list still shows
    // who was meant. Deleted members are left out by the second query.
    auto rows = (*db)->Query(
        fmt::format("SELECT id, LastName, Address, FamilySize, external_id FROM family WHERE id IN ({})", in), args);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      DuplicateFamilySummary s;
      if (auto st = rows->Scan(s.FamilyID, s.LastName, s.Address, s.FamilySize, s.ExternalID); !st) {
        return base::Fail(st.error());
      }
      // emplace keeps an entry that is already there. An id handed over in two batches would keep
      // its first summary but have its members appended a second time, which is why callers
      // collect distinct ids.
      out.emplace(s.FamilyID, std::move(s));
    }
    auto members = (*db)->Query(fmt::format("SELECT id, FamilyID, FirstName, last_name_override, external_id FROM "
                                            "members WHERE FamilyID IN ({}) AND deleted_at IS NULL ORDER BY id",
                                            in),
                                args);
    if (!members) return base::Fail(members.error());
    while (members->Next()) {
      families::Member m;
      if (auto st = members->Scan(m.ID, m.FamilyID, m.FirstName, m.LastNameOverride, m.ExternalID); !st) {
        return base::Fail(st.error());
      }
      // The households of the batch have to be in the map before this point, since members are
      // attached to their entries. A member whose household was not found is skipped.
      auto it = out.find(m.FamilyID);
      if (it == out.end()) continue;
      // A household with just its id and last name, enough to resolve the member's last name
      // together with the override read above.
      families::Family household;
      household.ID = it->first;
      household.LastName = it->second.LastName;
      it->second.Members.push_back(
          DuplicateMemberSummary{m.ID, m.FirstName, families::ResolvedLastName(m, &household), m.ExternalID});
    }
    return {};
  });
  if (!batched) return base::Fail(batched.error());
  return out;
}

// Fills in the pairs in place, loading each distinct household once. If loading fails the pairs
// are left as they were; a household without a row leaves that side's summary empty.
base::Status attachFamilySummaries(std::vector<DuplicatePair>& pairs) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const auto& p : pairs) {
    for (int64_t id : {p.FamilyA, p.FamilyB}) {
      if (id > 0 && seen.insert(id).second) ids.push_back(id);
    }
  }
  if (ids.empty()) return {};
  auto summaries = loadDuplicateFamilySummaries_DB(ids);
  if (!summaries) return base::Fail(summaries.error());
  for (auto& p : pairs) {
    if (auto it = summaries->find(p.FamilyA); it != summaries->end()) p.FamilyASummary = it->second;
    if (auto it = summaries->find(p.FamilyB); it != summaries->end()) p.FamilyBSummary = it->second;
  }
  return {};
}

// ---- dismissals ----

// id and createdAt stay with the pair's first row; the later decision's volunteer and note win.
constexpr std::string_view kUpsertDismissal =
    "INSERT INTO family_duplicate_dismissals (fbID, familyA, familyB, dismissedBy, note) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE dismissedBy = VALUES(dismissedBy), note = VALUES(note), fbID = VALUES(fbID)";

base::Status writeDuplicateDismissalTx(database::Tx& tx, int64_t fbID, int64_t volunteerID, int64_t familyA,
                                       int64_t familyB, const std::optional<std::string>& note) {
  // A note that is absent or blank is stored as NULL, so readers have one form of "no note"; "
  // moved " is stored as "moved".
  std::optional<std::string> stored;
  if (note) {
    std::string trimmed(core::trimSpace(*note));
    if (!trimmed.empty()) stored = std::move(trimmed);
  }
  // The lower id goes first, so (9,4) and (4,9) both become (4,9), meet the same row and match the
  // joins on the candidates. An update also sets fbID, so the row then belongs to the food bank of
  // the later decision. The caller commits the transaction.
  auto r = tx.Exec(kUpsertDismissal, fbID, std::min(familyA, familyB), std::max(familyA, familyB), volunteerID, stored);
  if (!r) return base::Fail(r.error());
  return {};
}

// Both joins are LEFT joins so that a dismissal stays in the list when its volunteer's row is gone
// or its pair is no longer stored; the latter shows as still = 0.
constexpr std::string_view kSelectDismissals =
    "SELECT d.id, d.familyA, d.familyB, d.dismissedBy, d.note, d.createdAt, v.FirstName, v.LastName, "
    "CASE WHEN c.id IS NULL THEN 0 ELSE 1 END "
    "FROM family_duplicate_dismissals d "
    "LEFT JOIN volunteer v ON v.id = d.dismissedBy "
    "LEFT JOIN family_duplicate_candidates c ON c.familyA = d.familyA AND c.familyB = d.familyB "
    "WHERE d.fbID = ? ORDER BY d.createdAt DESC, d.id DESC";

base::Result<std::vector<DuplicateDismissal>> getDuplicateDismissalsForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectDismissals, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<DuplicateDismissal> out;
  while (rows->Next()) {
    DuplicateDismissal d;
    std::optional<database::TimePoint> created;
    std::optional<std::string> first, last;
    int64_t still = 0;
    if (auto st = rows->Scan(d.ID, d.FamilyA, d.FamilyB, d.DismissedBy, d.Note, created, first, last, still); !st) {
      return base::Fail(st.error());
    }
    d.CreatedAt = unixOf(created);
    // Trimming covers a missing half: "Ann" with no last name gives "Ann " and then "Ann". With
    // both missing the name is empty, and to_json leaves its key out.
    d.DismissedByName = std::string(core::trimSpace(first.value_or("") + " " + last.value_or("")));
    d.StillCandidate = still != 0;
    out.push_back(std::move(d));
  }
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const auto& d : out) {
    for (int64_t id : {d.FamilyA, d.FamilyB}) {
      if (id > 0 && seen.insert(id).second) ids.push_back(id);
    }
  }
  auto summaries = loadDuplicateFamilySummaries_DB(ids);
  if (!summaries) return base::Fail(summaries.error());
  for (auto& d : out) {
    if (auto it = summaries->find(d.FamilyA); it != summaries->end()) d.FamilyASummary = it->second;
    if (auto it = summaries->find(d.FamilyB); it != summaries->end()) d.FamilyBSummary = it->second;
  }
  return out;
}

// The food bank is part of the condition, so an id belonging to another food bank is treated like
// one that does not exist.
constexpr std::string_view kSelectDismissalByID =
    "SELECT familyA, familyB FROM family_duplicate_dismissals WHERE id = ? AND fbID = ?";

base::Result<dismissalPair> getDuplicateDismissalByID_DB(dbQuerier* q, int64_t fbID, int64_t dismissalID) {
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  dismissalPair p;
  if (auto st = (*reader)->QueryRow(kSelectDismissalByID, dismissalID, fbID).Scan(p.FamilyA, p.FamilyB); !st) {
    return base::Fail(st.error());
  }
  return p;
}

constexpr std::string_view kDeleteDismissal = "DELETE FROM family_duplicate_dismissals WHERE id = ? AND fbID = ?";

// The number of deleted rows is not looked at, so an id with no matching row also ends in success;
// a caller that must tell the difference looks the dismissal up first. Once the row is gone, a
// pair that is still stored can be listed again.
base::Status deleteDuplicateDismissal_DB(database::Tx& tx, int64_t fbID, int64_t dismissalID) {
  if (auto r = tx.Exec(kDeleteDismissal, dismissalID, fbID); !r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kSelectDismissedPartners =
    "SELECT familyA, familyB FROM family_duplicate_dismissals WHERE fbID = ? AND (familyA = ? OR familyB = ?)";

base::Result<std::set<int64_t>> getDismissedPartnersForFamily_DB(dbQuerier* q, int64_t fbID, int64_t familyID) {
  std::set<int64_t> out;
  // An id below 1 names no household, so the answer is an empty set without a read.
  if (familyID < 1) return out;
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  auto rows = (*reader)->Query(kSelectDismissedPartners, fbID, familyID, familyID);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    int64_t a = 0, b = 0;
    if (auto st = rows->Scan(a, b); !st) return base::Fail(st.error());
    // Keeps the other side of the pair: for household 7 the row (3,7) gives 3 and the row (7,9)
    // gives 9.
    out.insert(a == familyID ? b : a);
  }
  return out;
}

}  // namespace householdOperations
