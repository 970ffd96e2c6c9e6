#pragma once
// Limit rule sets: how many units of a monthly-limited item (or of an item group's items together)
// a household may take in its allowance period, summed from rules over the household's make-up and
// clamped. The model, its evaluation and validation are pure; storage is in limit_rules_db.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "families/family.h"
#include "families/points.h"

namespace families {

inline constexpr std::string_view kLimitRuleKindTier = "tier";
inline constexpr std::string_view kLimitRuleKindPerUnit = "per_unit";
inline constexpr std::string_view kLimitSelectorFamilySize = "family_size";
inline constexpr std::string_view kLimitSelectorCategory = "category";

inline constexpr size_t kLimitRuleSetNameMax = 100;
inline constexpr size_t kLimitRuleSetDescriptionMax = 255;
inline constexpr int64_t kLimitBoundMax = 10000;
inline constexpr size_t kLimitRulesMax = 50;
inline constexpr size_t kLimitTiersMax = 20;

struct LimitRuleTier {
  int64_t ID = 0;
  int64_t RuleID = 0;
  int64_t Threshold = 0;
  int64_t Amount = 0;
};
void to_json(nlohmann::ordered_json& j, const LimitRuleTier& t);

struct LimitRule {
  int64_t ID = 0;
  int64_t RuleSetID = 0;
  std::string Kind;
  std::string Selector;
  std::optional<int64_t> CategoryID;
  std::optional<int64_t> PerUnitAmount;
  std::optional<int64_t> PerUnitCap;
  int64_t SortOrder = 0;
  // Absent (null in JSON) once validation cleared them from a per-unit rule; loaded rules start empty.
  std::optional<std::vector<LimitRuleTier>> Tiers;
};
void to_json(nlohmann::ordered_json& j, const LimitRule& r);

struct LimitRuleSet {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::string Name;
  std::string Description;
  std::optional<int64_t> MinClamp;
  std::optional<int64_t> MaxClamp;
  bool Archived = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<LimitRule> Rules;
  int64_t AttachedItemCount = 0;
  int64_t AttachedGroupCount = 0;

  // One line: "2 per family size (max 8) + 3 tiers on Teens, clamped 1-10"; "no rules" without rules.
  std::string Describe(const std::map<int64_t, std::string>& categoryNames) const;
};
void to_json(nlohmann::ordered_json& j, const LimitRuleSet& s);

// The counts of one household that every rule reads.
struct LimitSelectorCounts {
  int64_t FamilySize = 0;
  std::map<int64_t, int64_t> PerCategory;  // a category without an entry counts 0

  int64_t countFor(const LimitRule& r) const;
};

// Family size from the household (0 without one); one entry per active category: the caller's
// count when a map is given, else the household's family-field count, else 0.
LimitSelectorCounts buildLimitSelectorCounts(const Family* f, const std::vector<PointCategory>& categories,
                                             const std::map<int64_t, int64_t>* counts);
// The set's limit for the counts, 0 or more; 0 without a set.
int64_t EvaluateLimitRuleSet(const LimitRuleSet* set, const LimitSelectorCounts& counts);
int64_t evaluateLimitRule(const LimitRule* r, int64_t count);

// Trims name and description, clears what does not belong to each rule's selector and kind, and
// checks the set; the first failure is the error, its message the text to show. The warnings of
// every rule otherwise, in rule order.
base::Result<std::vector<std::string>> validateLimitRuleSet(LimitRuleSet& s, const std::set<int64_t>& activeCategoryIDs);
// position counts from 0; messages count from 1.
base::Result<std::vector<std::string>> validateLimitRule(size_t position, LimitRule& r,
                                                         const std::set<int64_t>& activeCategoryIDs);
base::Status validateLimitBound(std::string_view label, const std::optional<int64_t>& value);

}  // namespace families
