// The review store: listed candidate pairs with household summaries, the paged search, counts per
// household, and the dismissal rows.
#include <chrono>
#include <limits>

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

int64_t unixOf(const std::optional<database::TimePoint>& t) {
  return t ? std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count() : 0;
}

// The listed pairs of a food bank: both households live, no dismissal of the pair anywhere.
constexpr std::string_view kListedJoins =
    "FROM family_duplicate_candidates c "
    "JOIN family fa ON fa.id = c.familyA AND fa.deleted_at IS NULL "
    "JOIN family fb ON fb.id = c.familyB AND fb.deleted_at IS NULL "
    "LEFT JOIN family_duplicate_dismissals d ON d.familyA = c.familyA AND d.familyB = c.familyB ";
constexpr std::string_view kListedWhere = "WHERE c.fbID = ? AND d.id IS NULL";
constexpr std::string_view kPairColumns = "SELECT c.familyA, c.familyB, c.score, c.matchedRules, c.computedAt ";
constexpr std::string_view kPairOrder = " ORDER BY c.score DESC, c.computedAt DESC, c.familyA DESC, c.familyB DESC";

base::Result<std::vector<DuplicatePair>> scanDuplicatePairs(base::Result<database::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<DuplicatePair> out;
  while (rows->Next()) {
    DuplicatePair p;
    std::optional<std::string> rules;
    std::optional<database::TimePoint> computed;
    if (auto st = rows->Scan(p.FamilyA, p.FamilyB, p.Score, rules, computed); !st) return base::Fail(st.error());
    p.MatchedRules = decodeMatchedRules(rules.value_or(""));
    p.ComputedAt = unixOf(computed);
    out.push_back(std::move(p));
  }
  return out;
}

database::Args searchArgs(const searchClause& s) {
  database::Args out;
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < 3; ++i) out.emplace_back(s.patterns[static_cast<size_t>(side * 3 + i)]);
    out.emplace_back(s.number);
  }
  return out;
}

base::Result<std::vector<DuplicatePair>> withSummaries(base::Result<std::vector<DuplicatePair>> pairs) {
  if (!pairs) return pairs;
  if (auto st = attachFamilySummaries(*pairs); !st) return base::Fail(st.error());
  return pairs;
}

}  // namespace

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
  if (p.FamilyASummary) j["family_a_summary"] = *p.FamilyASummary;
  if (p.FamilyBSummary) j["family_b_summary"] = *p.FamilyBSummary;
}

void to_json(nlohmann::ordered_json& j, const DuplicatePairPage& p) {
  j = nlohmann::ordered_json::object();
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

base::Result<std::vector<DuplicatePair>> getDuplicateCandidatesForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string sql = fmt::format("{}{}{}{}", kPairColumns, kListedJoins, kListedWhere, kPairOrder);
  return withSummaries(scanDuplicatePairs((*db)->Query(sql, fbID)));
}

std::optional<searchClause> buildDuplicateSearchClause(const std::string& search) {
  const std::string text(core::trimSpace(search));
  if (text.empty()) return std::nullopt;
  const std::string pattern = "%" + auditLog::escapeLikePattern(text) + "%";
  auto number = core::parseDecimalInt64(text);
  searchClause s;
  s.sql =
      " AND (fa.LastName LIKE ? OR fa.Address LIKE ? OR fa.external_id LIKE ? OR fa.id = ? OR "
      "fb.LastName LIKE ? OR fb.Address LIKE ? OR fb.external_id LIKE ? OR fb.id = ?)";
  s.patterns.assign(6, pattern);
  s.number = number ? *number : 0;
  return s;
}

base::Result<int64_t> countListedDuplicateCandidatesForFoodbank_DB(int64_t fbID, const std::string& search) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto clause = buildDuplicateSearchClause(search);
  database::Args args{fbID};
  if (clause) {
    auto more = searchArgs(*clause);
    args.insert(args.end(), more.begin(), more.end());
  }
  const std::string sql =
      fmt::format("SELECT COUNT(*) {}{}{}", kListedJoins, kListedWhere, clause ? clause->sql : std::string());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(sql, args).Scan(n); !st) return base::Fail(st.error());
  return n;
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
  args.emplace_back(offset);
  const std::string sql = fmt::format("{}{}{}{}{} LIMIT ? OFFSET ?", kPairColumns, kListedJoins, kListedWhere,
                                      clause ? clause->sql : std::string(), kPairOrder);
  auto pairs = withSummaries(scanDuplicatePairs((*db)->Query(sql, args)));
  if (!pairs) return base::Fail(pairs.error());
  out.Pairs = std::move(*pairs);
  return out;
}

base::Result<std::vector<DuplicatePair>> getDuplicateCandidatesForFamily_DB(int64_t fbID, int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string sql =
      fmt::format("{}{}{} AND (c.familyA = ? OR c.familyB = ?) ORDER BY c.score DESC, c.computedAt DESC",
                  kPairColumns, kListedJoins, kListedWhere);
  return withSummaries(scanDuplicatePairs((*db)->Query(sql, fbID, familyID, familyID)));
}

base::Result<std::map<int64_t, int64_t>> getDuplicateCandidateCountsForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string sql = fmt::format("SELECT f.id, COUNT(*) {}JOIN family f ON f.id IN (c.familyA, c.familyB) {} "
                                      "GROUP BY f.id",
                                      kListedJoins, kListedWhere);
  auto rows = (*db)->Query(sql, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) {
    int64_t id = 0, n = 0;
    if (auto st = rows->Scan(id, n); !st) return base::Fail(st.error());
    out[id] = n;
  }
  return out;
}

constexpr std::string_view kCountCandidatePair =
    "SELECT COUNT(*) FROM family_duplicate_candidates WHERE familyA = ? AND familyB = ?";

base::Result<bool> isDuplicateCandidatePair_DB(dbQuerier* q, int64_t familyA, int64_t familyB) {
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  int64_t n = 0;
  if (auto st = (*reader)->QueryRow(kCountCandidatePair, std::min(familyA, familyB), std::max(familyA, familyB)).Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// ---- summaries: two reads for any number of households ----

base::Result<std::map<int64_t, DuplicateFamilySummary>> loadDuplicateFamilySummaries_DB(const std::vector<int64_t>& ids) {
  std::map<int64_t, DuplicateFamilySummary> out;
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto pin = (*db)->PinConnection();
  // In batches of ids: a household's members all come from its own batch, in id order.
  auto batched = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    const database::Args args(batch.begin(), batch.end());
    const std::string in = placeholders(batch.size());
    auto rows = (*db)->Query(
        fmt::format("SELECT id, LastName, Address, FamilySize, external_id FROM family WHERE id IN ({})", in), args);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      DuplicateFamilySummary s;
      if (auto st = rows->Scan(s.FamilyID, s.LastName, s.Address, s.FamilySize, s.ExternalID); !st) {
        return base::Fail(st.error());
      }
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
      auto it = out.find(m.FamilyID);
      if (it == out.end()) continue;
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
  std::optional<std::string> stored;
  if (note) {
    std::string trimmed(core::trimSpace(*note));
    if (!trimmed.empty()) stored = std::move(trimmed);
  }
  auto r = tx.Exec(kUpsertDismissal, fbID, std::min(familyA, familyB), std::max(familyA, familyB), volunteerID, stored);
  if (!r) return base::Fail(r.error());
  return {};
}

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

base::Status deleteDuplicateDismissal_DB(database::Tx& tx, int64_t fbID, int64_t dismissalID) {
  if (auto r = tx.Exec(kDeleteDismissal, dismissalID, fbID); !r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kSelectDismissedPartners =
    "SELECT familyA, familyB FROM family_duplicate_dismissals WHERE fbID = ? AND (familyA = ? OR familyB = ?)";

base::Result<std::set<int64_t>> getDismissedPartnersForFamily_DB(dbQuerier* q, int64_t fbID, int64_t familyID) {
  std::set<int64_t> out;
  if (familyID < 1) return out;
  auto reader = readerOr(q);
  if (!reader) return base::Fail(reader.error());
  auto rows = (*reader)->Query(kSelectDismissedPartners, fbID, familyID, familyID);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    int64_t a = 0, b = 0;
    if (auto st = rows->Scan(a, b); !st) return base::Fail(st.error());
    out.insert(a == familyID ? b : a);
  }
  return out;
}

}  // namespace householdOperations
