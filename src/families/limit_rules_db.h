#pragma once
// Storage of limit rule sets: reads on the read pool, writes on the main pool.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/error.h"
#include "families/limit_rules.h"
#include "families/points.h"

namespace database {
class Tx;
class querier;
class Rows;
class rowScanner;
}  // namespace database

namespace families {

inline const base::Error errLimitRuleSetNotFound{"limit rule set not found", "families.limit_rule_set_not_found"};

// All sets of the food bank ordered by name, with rules and tiers: three queries whatever their number.
base::Result<std::vector<LimitRuleSet>> GetLimitRuleSetsForFB(int64_t fbID);
// errLimitRuleSetNotFound unless the set belongs to the food bank.
base::Result<LimitRuleSet> getLimitRuleSetByID_DB(int64_t setID, int64_t fbID);
// Fill in the ids and times they write.
base::Status createLimitRuleSet_DB(LimitRuleSet& s);
// Replaces the rules; the archived flag and creation time stay as stored.
base::Status updateLimitRuleSet_DB(LimitRuleSet& s);
base::Status setLimitRuleSetArchived_DB(int64_t setID, int64_t fbID, bool archived);
base::Status deleteLimitRuleSet_DB(int64_t setID, int64_t fbID);

struct AttachmentCounts {
  int64_t items = 0;   // SpecialItems rows naming the set, a deleted item's included
  int64_t groups = 0;  // itemGroups rows naming the set
};
base::Result<AttachmentCounts> getLimitRuleSetAttachmentCounts_DB(int64_t setID);
// Both counts of every set, in two grouped queries.
base::Status applyLimitRuleSetAttachmentCounts(std::vector<LimitRuleSet>& sets);

struct ActiveCategories {
  std::set<int64_t> ids;
  std::vector<PointCategory> categories;
};
base::Result<ActiveCategories> activeCategoryIDsForFB(int64_t fbID);

// Inner steps.
base::Result<LimitRuleSet> scanLimitRuleSet(database::rowScanner& row);
void sortLimitRuleSet(LimitRuleSet& s);
base::Status insertLimitRules_DB(database::Tx& tx, LimitRuleSet& s);
base::Status deleteLimitRulesForSet_DB(database::Tx& tx, int64_t setID);
base::Result<bool> limitRuleSetExists_DB(database::querier& q, int64_t setID, int64_t fbID);
base::Status accumulateAttachmentCounts(database::Rows& rows, std::map<int64_t, LimitRuleSet*>& byID, bool items);

}  // namespace families
