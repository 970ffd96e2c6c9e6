// Limit rule sets in `limit_rule_sets`, `limit_rules` and `limit_rule_tiers`: a food bank's sets
// loaded in three queries, one set, replacing a set's rules, archiving, deleting, and the counts of
// the items and item groups that name a set.
#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/dates.h"
#include "families/limit_rules_db.h"

namespace families {
namespace {

// Keeps limit rule sets as a three-level tree: a set owns rules, and a rule owns tiers. Reads run
// flat queries per level through queryAll, and attachRules joins the rows in memory by id and
// sorts them. Saves run in one transaction that writes the set row first, because rules need its
// id and tiers need their rule's id; an update throws the stored rules away and inserts the given
// ones anew. Lookups by set id also test the food bank, so a set of another food bank is reported
// as not found. The rest counts what names a set and gathers a food bank's categories.
constexpr std::string_view kSetColumns =
    "id, fbID, name, description, min_clamp, max_clamp, archived, created_at, updated_at";
// The order must match the Scan call in scanLimitRule, which reads by position. The r. prefix is
// needed because some of the queries join limit_rule_sets, which has an id column too.
constexpr std::string_view kRuleColumns =
    "r.id, r.rule_set_id, r.kind, r.selector, r.category_id, r.per_unit_amount, r.per_unit_cap, r.sort_order";

// Whole seconds make the time written to the row and the text put on the struct name the same
// moment: 12:00:00.9 becomes 12:00:00 in both.
database::TimePoint nowToTheSecond() { return std::chrono::floor<std::chrono::seconds>(base::Now()); }

base::Result<LimitRule> scanLimitRule(database::rowScanner& row) {
  LimitRule r;
  if (auto st = row.Scan(r.ID, r.RuleSetID, r.Kind, r.Selector, r.CategoryID, r.PerUnitAmount, r.PerUnitCap,
                         r.SortOrder);
      !st) {
    return base::Fail(st.error());
  }
  // An empty list, not an absent one: attachRules appends through this optional without testing
  // it, and a rule without tiers reads back as an empty list.
  r.Tiers = std::vector<LimitRuleTier>{};
  return r;
}

base::Result<LimitRuleTier> scanLimitRuleTier(database::rowScanner& row) {
  LimitRuleTier t;
  if (auto st = row.Scan(t.ID, t.RuleID, t.Threshold, t.Amount); !st) return base::Fail(st.error());
  return t;
}

// Appends rules to their sets and tiers to their rules, by id; rows naming neither are dropped.
void attachRules(std::vector<LimitRuleSet>& sets, std::vector<LimitRule> rules, std::vector<LimitRuleTier> tiers) {
  // The map holds pointers into sets, which stay valid because sets itself does not grow here.
  std::map<int64_t, LimitRuleSet*> setByID;
  for (auto& s : sets) setByID[s.ID] = &s;
  for (auto& r : rules) {
    if (auto it = setByID.find(r.RuleSetID); it != setByID.end()) it->second->Rules.push_back(std::move(r));
  }
  // Built only once every rule is in place: a push_back on Rules can move its elements, which
  // would leave earlier pointers to them dangling.
  std::map<int64_t, LimitRule*> ruleByID;
  for (auto& s : sets) {
    for (auto& r : s.Rules) ruleByID[r.ID] = &r;
  }
  for (auto& t : tiers) {
    if (auto it = ruleByID.find(t.RuleID); it != ruleByID.end()) it->second->Tiers->push_back(t);
  }
  // The order is settled here once more, so it does not depend on the ORDER BY of the queries that
  // supplied the rows.
  for (auto& s : sets) sortLimitRuleSet(s);
}

// The row type follows from readRow, so one helper serves sets, rules and tiers. A failed query
// and a failed row both come back as the error of the single result.
template <class F>
auto queryAll(database::querier& q, std::string_view sql, const database::Args& args, F&& readRow)
    -> decltype(database::ScanAll(std::declval<database::Rows&>(), readRow)) {
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, readRow);
}

const std::string kSelectSetsOfFB =
    fmt::format("SELECT {} FROM limit_rule_sets WHERE fbID = ? ORDER BY name", kSetColumns);
// Rules carry no food bank of their own, so the join to their set supplies the filter. Archived
// sets are not filtered out, here or in the query of the sets.
const std::string kSelectRulesOfFB =
    fmt::format("SELECT {} FROM limit_rules r JOIN limit_rule_sets s ON s.id = r.rule_set_id WHERE s.fbID = ? "
                "ORDER BY r.rule_set_id, r.sort_order, r.id",
                kRuleColumns);
constexpr std::string_view kSelectTiersOfFB =
    "SELECT t.id, t.rule_id, t.threshold, t.amount FROM limit_rule_tiers t JOIN limit_rules r ON r.id = t.rule_id "
    "JOIN limit_rule_sets s ON s.id = r.rule_set_id WHERE s.fbID = ? ORDER BY t.rule_id, t.threshold";

const std::string kSelectSet =
    fmt::format("SELECT {} FROM limit_rule_sets WHERE id = ? AND fbID = ?", kSetColumns);
// Neither this query nor the one for tiers tests the food bank; getLimitRuleSetByID_DB runs them
// only after kSelectSet has found the set under that food bank.
const std::string kSelectRulesOfSet =
    fmt::format("SELECT {} FROM limit_rules r WHERE r.rule_set_id = ? ORDER BY r.sort_order, r.id", kRuleColumns);
constexpr std::string_view kSelectTiersOfSet =
    "SELECT t.id, t.rule_id, t.threshold, t.amount FROM limit_rule_tiers t JOIN limit_rules r ON r.id = t.rule_id "
    "WHERE r.rule_set_id = ? ORDER BY t.rule_id, t.threshold";

// The archived column is a literal 0, so a new set starts unarchived whatever the struct passed in
// says.
constexpr std::string_view kInsertSet =
    "INSERT INTO limit_rule_sets (fbID, name, description, min_clamp, max_clamp, archived, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, 0, ?, ?)";
constexpr std::string_view kInsertRule =
    "INSERT INTO limit_rules (rule_set_id, kind, selector, category_id, per_unit_amount, per_unit_cap, sort_order) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertTier = "INSERT INTO limit_rule_tiers (rule_id, threshold, amount) VALUES (?, ?, ?)";
constexpr std::string_view kUpdateSet =
    "UPDATE limit_rule_sets SET name = ?, description = ?, min_clamp = ?, max_clamp = ?, updated_at = ? "
    "WHERE id = ? AND fbID = ?";
constexpr std::string_view kCountSet = "SELECT COUNT(*) FROM limit_rule_sets WHERE id = ? AND fbID = ?";
// A tier knows only its rule, so the set is reached through limit_rules. Those rows must still
// exist when this runs.
constexpr std::string_view kDeleteTiersOfSet =
    "DELETE t FROM limit_rule_tiers t JOIN limit_rules r ON r.id = t.rule_id WHERE r.rule_set_id = ?";
constexpr std::string_view kDeleteRulesOfSet = "DELETE FROM limit_rules WHERE rule_set_id = ?";
constexpr std::string_view kDeleteSet = "DELETE FROM limit_rule_sets WHERE id = ? AND fbID = ?";
// A deletion locks the set before its rules, as a replacement does with its UPDATE of the set:
// taken the other way round, a deletion and a replacement of one set at once deadlock.
constexpr std::string_view kLockSet = "SELECT id FROM limit_rule_sets WHERE id = ? AND fbID = ? FOR UPDATE";
constexpr std::string_view kArchiveSet =
    "UPDATE limit_rule_sets SET archived = ?, updated_at = ? WHERE id = ? AND fbID = ?";
constexpr std::string_view kCountItemsNaming = "SELECT COUNT(*) FROM SpecialItems WHERE rule_set_id = ?";
constexpr std::string_view kCountGroupsNaming = "SELECT COUNT(*) FROM itemGroups WHERE rule_set_id = ?";

}  // namespace

base::Result<LimitRuleSet> scanLimitRuleSet(database::rowScanner& row) {
  LimitRuleSet s;
  // Description and both times may be NULL in the row, so they go through optionals: a NULL
  // description becomes empty text, and a NULL time leaves the struct's field at its default.
  std::optional<std::string> description;
  std::optional<database::TimePoint> created, updated;
  if (auto st = row.Scan(s.ID, s.FbID, s.Name, description, s.MinClamp, s.MaxClamp, s.Archived, created, updated);
      !st) {
    return base::Fail(st.error());
  }
  s.Description = description.value_or("");
  if (created) s.CreatedAt = rfc3339UTC(*created);
  if (updated) s.UpdatedAt = rfc3339UTC(*updated);
  return s;
}

// Rules go by SortOrder, then by id: (order 1, id 2), (order 0, id 5), (order 0, id 3) become ids
// 3, 5, 2. Tiers go by rising threshold, and equal thresholds keep the order they had.
void sortLimitRuleSet(LimitRuleSet& s) {
  std::stable_sort(s.Rules.begin(), s.Rules.end(), [](const LimitRule& a, const LimitRule& b) {
    return a.SortOrder != b.SortOrder ? a.SortOrder < b.SortOrder : a.ID < b.ID;
  });
  for (auto& r : s.Rules) {
    if (!r.Tiers) continue;
    std::stable_sort(r.Tiers->begin(), r.Tiers->end(),
                     [](const LimitRuleTier& a, const LimitRuleTier& b) { return a.Threshold < b.Threshold; });
  }
}

base::Result<std::vector<LimitRuleSet>> GetLimitRuleSetsForFB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto sets = queryAll(**db, kSelectSetsOfFB, database::makeArgs(fbID), scanLimitRuleSet);
  if (!sets) return base::Fail(sets.error());
  // Without sets there is nothing to attach to, so the other two queries are spared.
  if (sets->empty()) return sets;
  auto rules = queryAll(**db, kSelectRulesOfFB, database::makeArgs(fbID), scanLimitRule);
  if (!rules) return base::Fail(rules.error());
  auto tiers = queryAll(**db, kSelectTiersOfFB, database::makeArgs(fbID), scanLimitRuleTier);
  if (!tiers) return base::Fail(tiers.error());
  attachRules(*sets, std::move(*rules), std::move(*tiers));
  return sets;
}

base::Result<LimitRuleSet> getLimitRuleSetByID_DB(int64_t setID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto sets = queryAll(**db, kSelectSet, database::makeArgs(setID, fbID), scanLimitRuleSet);
  if (!sets) return base::Fail(sets.error());
  // This test must come before the rules are read, since it is what ties the set to the food bank.
  if (sets->empty()) return base::Fail(errLimitRuleSetNotFound);
  auto rules = queryAll(**db, kSelectRulesOfSet, database::makeArgs(setID), scanLimitRule);
  if (!rules) return base::Fail(rules.error());
  auto tiers = queryAll(**db, kSelectTiersOfSet, database::makeArgs(setID), scanLimitRuleTier);
  if (!tiers) return base::Fail(tiers.error());
  attachRules(*sets, std::move(*rules), std::move(*tiers));
  return std::move(sets->front());
}

// Needs s.ID to be the id of a stored set. Ids are written back into s as the rows go in, so after
// a failure s can hold ids from the rows inserted before it.
base::Status insertLimitRules_DB(database::Tx& tx, LimitRuleSet& s) {
  for (size_t i = 0; i < s.Rules.size(); ++i) {
    auto& r = s.Rules[i];
    r.RuleSetID = s.ID;
    // Position in the vector decides the order, and any SortOrder the caller set is overwritten:
    // three rules are stored as 0, 1 and 2.
    r.SortOrder = static_cast<int64_t>(i);
    auto inserted = tx.Exec(kInsertRule, r.RuleSetID, r.Kind, r.Selector, r.CategoryID, r.PerUnitAmount, r.PerUnitCap,
                            r.SortOrder);
    if (!inserted) return base::Fail(inserted.error());
    r.ID = inserted->lastInsertId;
    // An absent tier list and an empty one are stored alike, as no tier rows.
    if (!r.Tiers) continue;
    for (auto& t : *r.Tiers) {
      t.RuleID = r.ID;
      auto tier = tx.Exec(kInsertTier, t.RuleID, t.Threshold, t.Amount);
      if (!tier) return base::Fail(tier.error());
      t.ID = tier->lastInsertId;
    }
  }
  return {};
}

// Tiers go first because their DELETE finds them through the rules; with the rules already gone it
// would match nothing and leave the tiers behind.
base::Status deleteLimitRulesForSet_DB(database::Tx& tx, int64_t setID) {
  if (auto r = tx.Exec(kDeleteTiersOfSet, setID); !r) return base::Fail(r.error());
  if (auto r = tx.Exec(kDeleteRulesOfSet, setID); !r) return base::Fail(r.error());
  return {};
}

// Takes a querier so that it can run on a transaction, as in an update, or directly on a
// connection, as in archiving. COUNT gives a row even when nothing matches, so a missing set is
// false and not an error.
base::Result<bool> limitRuleSetExists_DB(database::querier& q, int64_t setID, int64_t fbID) {
  int64_t n = 0;
  if (auto st = q.QueryRow(kCountSet, setID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

base::Status createLimitRuleSet_DB(LimitRuleSet& s) {
  const auto now = nowToTheSecond();
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto inserted = tx.Exec(kInsertSet, s.FbID, s.Name, s.Description, s.MinClamp, s.MaxClamp, now, now);
    if (!inserted) return base::Fail(inserted.error());
    // The new id has to be on the struct before insertLimitRules_DB copies it into each rule.
    s.ID = inserted->lastInsertId;
    s.CreatedAt = rfc3339UTC(now);
    s.UpdatedAt = s.CreatedAt;
    return insertLimitRules_DB(tx, s);
  });
}

base::Status updateLimitRuleSet_DB(LimitRuleSet& s) {
  const auto now = nowToTheSecond();
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto updated = tx.Exec(kUpdateSet, s.Name, s.Description, s.MinClamp, s.MaxClamp, now, s.ID, s.FbID);
    if (!updated) return base::Fail(updated.error());
    // MySQL can report rows changed rather than rows matched. Saving a set twice within one second
    // with the same name and clamps then affects 0 rows although the set exists, so only the count
    // tells that case from a missing set.
    if (updated->rowsAffected == 0) {
      auto exists = limitRuleSetExists_DB(tx, s.ID, s.FbID);
      if (!exists) return base::Fail(exists.error());
      if (!*exists) return base::Fail(errLimitRuleSetNotFound);
    }
    // Rules are replaced whole, not compared, so each update gives them and their tiers new ids.
    // The ids s brought along are overwritten.
    if (auto st = deleteLimitRulesForSet_DB(tx, s.ID); !st) return st;
    if (auto st = insertLimitRules_DB(tx, s); !st) return st;
    // Set last, so that a failed step leaves the caller's old time in place.
    s.UpdatedAt = rfc3339UTC(now);
    return {};
  });
}

base::Status setLimitRuleSetArchived_DB(int64_t setID, int64_t fbID, bool archived) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kArchiveSet, archived, nowToTheSecond(), setID, fbID);
  if (!r) return base::Fail(r.error());
  // Zero rows is not yet a missing set: archiving an already archived set again within the same
  // second may change nothing, and that still succeeds.
  if (r->rowsAffected == 0) {
    auto exists = limitRuleSetExists_DB(**db, setID, fbID);
    if (!exists) return base::Fail(exists.error());
    if (!*exists) return base::Fail(errLimitRuleSetNotFound);
  }
  return {};
}

base::Status deleteLimitRuleSet_DB(int64_t setID, int64_t fbID) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    int64_t locked = 0;
    if (auto st = tx.QueryRow(kLockSet, setID, fbID).Scan(locked); !st) {
      // No row to lock means the set does not exist under this food bank. Other errors, such as a
      // lock failure, pass through unchanged.
      return st.error().Is(database::ErrNoRows.kind) ? base::Fail(errLimitRuleSetNotFound) : st;
    }
    if (auto st = deleteLimitRulesForSet_DB(tx, setID); !st) return st;
    if (auto r = tx.Exec(kDeleteSet, setID, fbID); !r) return base::Fail(r.error());
    return {};
  });
}

// The counts are taken by set id alone, and an id that nothing names gives 0 and 0 rather than an
// error.
base::Result<AttachmentCounts> getLimitRuleSetAttachmentCounts_DB(int64_t setID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  AttachmentCounts out;
  if (auto st = (*db)->QueryRow(kCountItemsNaming, setID).Scan(out.items); !st) return base::Fail(st.error());
  if (auto st = (*db)->QueryRow(kCountGroupsNaming, setID).Scan(out.groups); !st) return base::Fail(st.error());
  return out;
}

// Expects rows of set id and count, in that order. The flag picks the field to write, and ids
// outside the map are skipped.
base::Status accumulateAttachmentCounts(database::Rows& rows, std::map<int64_t, LimitRuleSet*>& byID, bool items) {
  return database::EachRow(rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0, n = 0;
    if (auto st = row.Scan(id, n); !st) return st;
    if (auto it = byID.find(id); it != byID.end()) (items ? it->second->AttachedItemCount : it->second->AttachedGroupCount) = n;
    return {};
  });
}

base::Status applyLimitRuleSetAttachmentCounts(std::vector<LimitRuleSet>& sets) {
  // An empty list would produce "IN ()", which MySQL rejects as a syntax error.
  if (sets.empty()) return {};
  std::map<int64_t, LimitRuleSet*> byID;
  database::Args ids;
  std::string marks;
  for (auto& s : sets) {
    byID[s.ID] = &s;
    ids.emplace_back(s.ID);
    // Only placeholders enter the SQL text, one per set: three sets give "?, ?, ?", with the ids
    // bound in the same order. Both queries share the marks and the arguments.
    marks += marks.empty() ? "?" : ", ?";
  }
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const std::string items = fmt::format(
      "SELECT rule_set_id, COUNT(*) FROM SpecialItems WHERE rule_set_id IN ({}) GROUP BY rule_set_id", marks);
  const std::string groups = fmt::format(
      "SELECT rule_set_id, COUNT(*) FROM itemGroups WHERE rule_set_id IN ({}) GROUP BY rule_set_id", marks);
  auto itemRows = (*db)->Query(items, ids);
  if (!itemRows) return base::Fail(itemRows.error());
  // GROUP BY returns no row for a set that nothing names, so such a set keeps the count it came
  // with.
  if (auto st = accumulateAttachmentCounts(*itemRows, byID, /*items=*/true); !st) return st;
  auto groupRows = (*db)->Query(groups, ids);
  if (!groupRows) return base::Fail(groupRows.error());
  return accumulateAttachmentCounts(*groupRows, byID, /*items=*/false);
}

// The id set holds active categories only, while the list beside it keeps the inactive ones too.
base::Result<ActiveCategories> activeCategoryIDsForFB(int64_t fbID) {
  auto cats = getCategoriesForFoodbank_DB(fbID);
  if (!cats) return base::Fail(cats.error());
  ActiveCategories out;
  for (const auto& c : *cats) {
    if (c.Active) out.ids.insert(c.ID);
  }
  // Moved only after the loop, which still reads the list.
  out.categories = std::move(*cats);
  return out;
}

}  // namespace families
