/*
 * Turns limit rule sets into JSON, evaluates them for a household, validates edited ones and sums
 * them up in one line of text. For evaluation, buildLimitSelectorCounts gathers the household's
 * counts, countFor picks the one a rule reads, evaluateLimitRule turns it into an amount, and
 * EvaluateLimitRuleSet adds the amounts and clamps the sum. Validation belongs before storing: it
 * normalises the set in place, and the evaluator relies on little of it, giving 0 for rules that
 * lack their data. The functions keep no shared state and touch no database.
 */
#include "families/limit_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "core/request_params.h"

namespace families {
namespace {

// An absent number becomes an explicit null, so its key is still present in the output.
nlohmann::ordered_json optionalNumber(const std::optional<int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LimitRuleTier& t) {
  // Starting from a fresh object drops whatever j held; ordered_json then keeps the keys in the
  // order assigned here.
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["rule_id"] = t.RuleID;
  j["threshold"] = t.Threshold;
  j["amount"] = t.Amount;
}

void to_json(nlohmann::ordered_json& j, const LimitRule& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["rule_set_id"] = r.RuleSetID;
  j["kind"] = r.Kind;
  j["selector"] = r.Selector;
  j["category_id"] = optionalNumber(r.CategoryID);
  j["per_unit_amount"] = optionalNumber(r.PerUnitAmount);
  j["per_unit_cap"] = optionalNumber(r.PerUnitCap);
  j["sort_order"] = r.SortOrder;
  // Absent tiers are written as null and a present but empty list as [], so the two states stay
  // distinct for the reader.
  if (r.Tiers) {
    j["tiers"] = nlohmann::ordered_json::array();
    for (const auto& t : *r.Tiers) j["tiers"].push_back(t);
  } else {
    j["tiers"] = nullptr;
  }
}

void to_json(nlohmann::ordered_json& j, const LimitRuleSet& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["fbID"] = s.FbID;
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["min_clamp"] = optionalNumber(s.MinClamp);
  j["max_clamp"] = optionalNumber(s.MaxClamp);
  j["archived"] = s.Archived;
  j["created_at"] = s.CreatedAt;
  j["updated_at"] = s.UpdatedAt;
  // Unlike tiers, rules is always an array, [] for a set without rules.
  j["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : s.Rules) j["rules"].push_back(r);
  j["attached_item_count"] = s.AttachedItemCount;
  j["attached_group_count"] = s.AttachedGroupCount;
}

// ---- Counts and evaluation ----

int64_t LimitSelectorCounts::countFor(const LimitRule& r) const {
  // The selector is tested before CategoryID, so a category id left on a family-size rule has no
  // effect.
  if (r.Selector == kLimitSelectorFamilySize) return FamilySize;
  if (!r.CategoryID) return 0;
  auto it = PerCategory.find(*r.CategoryID);
  return it == PerCategory.end() ? 0 : it->second;
}

LimitSelectorCounts buildLimitSelectorCounts(const Family* f, const std::vector<PointCategory>& categories,
                                             const std::map<int64_t, int64_t>* counts) {
  LimitSelectorCounts out;
  out.FamilySize = f != nullptr ? f->FamilySize : 0;
  for (const auto& c : categories) {
    // Inactive categories get no entry, and countFor then reads 0 for them. A per-unit rule on
    // such a category adds nothing, but a tiered rule with a tier at 0 still adds that tier's
    // amount.
    if (!c.Active) continue;
    int64_t n = 0;
    // A given map replaces the family's own fields completely: a category missing from it counts 0
    // and does not fall back to FamilyFieldCount.
    if (counts != nullptr) {
      auto it = counts->find(c.ID);
      n = it == counts->end() ? 0 : it->second;
    } else if (f != nullptr) {
      n = c.FamilyFieldCount(*f);
    }
    out.PerCategory[c.ID] = n;
  }
  return out;
}

int64_t evaluateLimitRule(const LimitRule* r, int64_t count) {
  if (r == nullptr || count < 0) return 0;
  if (r->Kind == kLimitRuleKindTier) {
    if (!r->Tiers) return 0;
    // Picks the tier with the highest threshold not above count; tiers do not add up and may be in
    // any order. With thresholds 0, 4 and 6 worth 2, 3 and 5, a count of 5 gives 3. If every
    // threshold is above count, the rule gives 0.
    const LimitRuleTier* best = nullptr;
    for (const auto& t : *r->Tiers) {
      if (t.Threshold > count) continue;
      if (best == nullptr || t.Threshold > best->Threshold) best = &t;  // the first of equal thresholds stays
    }
    return best == nullptr ? 0 : best->Amount;
  }
  if (r->Kind == kLimitRuleKindPerUnit) {
    if (!r->PerUnitAmount) return 0;
    const int64_t product = *r->PerUnitAmount * count;
    // The cap limits this one rule, before the set is summed: 2 per unit with a cap of 8 gives 6
    // for a count of 3, and 8 for a count of 5.
    if (r->PerUnitCap && *r->PerUnitCap < product) return *r->PerUnitCap;
    return product;
  }
  return 0;
}

int64_t EvaluateLimitRuleSet(const LimitRuleSet* set, const LimitSelectorCounts& counts) {
  if (set == nullptr) return 0;
  int64_t sum = 0;
  for (const auto& r : set->Rules) sum += evaluateLimitRule(&r, counts.countFor(r));
  // Clamps apply to the sum, not to single rules: 8 + 3 with a maximum of 10 gives 10. A minimum
  // also lifts a set without rules, so no rules and a minimum of 3 give 3. Should the two bounds
  // cross, the maximum wins because it is applied last.
  if (set->MinClamp && sum < *set->MinClamp) sum = *set->MinClamp;
  if (set->MaxClamp && sum > *set->MaxClamp) sum = *set->MaxClamp;
  return std::max<int64_t>(sum, 0);
}

// ---- Validation ----

base::Status validateLimitBound(std::string_view label, const std::optional<int64_t>& value) {
  // An absent value passes, so a caller that needs one must test for it first, as the per-unit
  // amount does. Both ends of the range are allowed.
  if (!value) return {};
  if (*value < 0 || *value > kLimitBoundMax) {
    return base::Fail(fmt::format("{} must be between 0 and {}", label, kLimitBoundMax));
  }
  return {};
}

// Changes r while checking it, so a rule may already have lost its category id when a later check
// fails; use r only after success.
base::Result<std::vector<std::string>> validateLimitRule(size_t position, LimitRule& r,
                                                         const std::set<int64_t>& activeCategoryIDs) {
  const size_t n = position + 1;
  std::vector<std::string> warnings;
  if (r.Selector == kLimitSelectorCategory) {
    if (!r.CategoryID) {
      return base::Fail(fmt::format("rule {}: a category is required when the selector is a point category", n));
    }
    if (!activeCategoryIDs.contains(*r.CategoryID)) {
      return base::Fail(fmt::format("rule {}: category {} is not an active point category of this foodbank", n,
                                    *r.CategoryID));
    }
  } else if (r.Selector == kLimitSelectorFamilySize) {
    // Cleared rather than refused, so switching a rule from a category to family size does not
    // need the old id removed first.
    r.CategoryID.reset();
  } else {
    return base::Fail(fmt::format("rule {}: selector must be {} or {}", n, base::Quoted(kLimitSelectorFamilySize),
                                  base::Quoted(kLimitSelectorCategory)));
  }

  if (r.Kind == kLimitRuleKindTier) {
    const size_t tiers = r.Tiers ? r.Tiers->size() : 0;
    if (tiers == 0) return base::Fail(fmt::format("rule {}: a tiered rule needs at least one tier", n));
    if (tiers > kLimitTiersMax) {
      return base::Fail(fmt::format("rule {}: a tiered rule may have at most {} tiers", n, kLimitTiersMax));
    }
    std::set<int64_t> seen;
    int64_t lowest = 0;
    for (size_t i = 0; i < tiers; ++i) {
      const auto& t = (*r.Tiers)[i];
      const size_t m = i + 1;
      if (auto st = validateLimitBound(fmt::format("rule {} tier {} threshold", n, m), t.Threshold); !st) {
        return base::Fail(st.error());
      }
      if (auto st = validateLimitBound(fmt::format("rule {} tier {} amount", n, m), t.Amount); !st) {
        return base::Fail(st.error());
      }
      // insert reports false for a threshold already seen. Of two equal tiers the evaluator would
      // only ever use the first, so the second could never count.
      if (!seen.insert(t.Threshold).second) {
        return base::Fail(fmt::format("rule {}: two tiers share the threshold {}", n, t.Threshold));
      }
      // The first tier seeds lowest; starting from the initial 0 would make the minimum 0 for
      // every rule and silence the warning below. Thresholds 3, 1 and 5 give 1.
      lowest = i == 0 ? t.Threshold : std::min(lowest, t.Threshold);
    }
    r.PerUnitAmount.reset();
    r.PerUnitCap.reset();
    // Only a warning, since the rule still evaluates: counts under the lowest threshold match no
    // tier and give 0.
    if (lowest > 0) {
      warnings.push_back(fmt::format(
          "Rule {} has no tier starting at 0, so families below {} contribute nothing from this rule.", n, lowest));
    }
  } else if (r.Kind == kLimitRuleKindPerUnit) {
    if (!r.PerUnitAmount) return base::Fail(fmt::format("rule {}: an amount is required for a per-unit rule", n));
    if (auto st = validateLimitBound(fmt::format("rule {} amount", n), r.PerUnitAmount); !st) {
      return base::Fail(st.error());
    }
    // The cap is optional and passes when absent, leaving the rule uncapped.
    if (auto st = validateLimitBound(fmt::format("rule {} cap", n), r.PerUnitCap); !st) return base::Fail(st.error());
    r.Tiers.reset();
  } else {
    return base::Fail(fmt::format("rule {}: kind must be {} or {}", n, base::Quoted(kLimitRuleKindPerUnit),
                                  base::Quoted(kLimitRuleKindTier)));
  }
  return warnings;
}

base::Result<std::vector<std::string>> validateLimitRuleSet(LimitRuleSet& s, const std::set<int64_t>& activeCategoryIDs) {
  // Trimming comes before the checks, so a name of blanks fails as missing and outer spaces do not
  // count towards the limits.
  s.Name = std::string(core::trimSpace(s.Name));
  s.Description = std::string(core::trimSpace(s.Description));
  if (s.Name.empty()) return base::Fail("name is required");
  if (s.Name.size() > kLimitRuleSetNameMax) {
    return base::Fail(fmt::format("name must be {} characters or fewer", kLimitRuleSetNameMax));
  }
  if (s.Description.size() > kLimitRuleSetDescriptionMax) {
    return base::Fail(fmt::format("description must be {} characters or fewer", kLimitRuleSetDescriptionMax));
  }
  if (auto st = validateLimitBound("min_clamp", s.MinClamp); !st) return base::Fail(st.error());
  if (auto st = validateLimitBound("max_clamp", s.MaxClamp); !st) return base::Fail(st.error());
  // Equal bounds pass and fix the limit at that value whatever the rules add up to.
  if (s.MinClamp && s.MaxClamp && *s.MaxClamp < *s.MinClamp) {
    return base::Fail("min_clamp must be less than or equal to max_clamp");
  }
  if (s.Rules.size() > kLimitRulesMax) {
    return base::Fail(fmt::format("a rule set may have at most {} rules", kLimitRulesMax));
  }
  std::vector<std::string> warnings;
  for (size_t i = 0; i < s.Rules.size(); ++i) {
    // Each rule is normalised in place. The first failing rule ends the check, and warnings
    // gathered from earlier rules are dropped with it.
    auto w = validateLimitRule(i, s.Rules[i], activeCategoryIDs);
    if (!w) return base::Fail(w.error());
    warnings.insert(warnings.end(), w->begin(), w->end());
  }
  return warnings;
}

// ---- Summary ----

std::string LimitRuleSet::Describe(const std::map<int64_t, std::string>& categoryNames) const {
  // Returns before the clamp text, so a set without rules reads the same with or without clamps.
  if (Rules.empty()) return "no rules";
  std::string out;
  for (const auto& r : Rules) {
    std::string label = "family size";
    if (r.Selector == kLimitSelectorCategory && r.CategoryID) {
      auto it = categoryNames.find(*r.CategoryID);
      // A category id missing from the map still gets a label, such as "category 7".
      label = it != categoryNames.end() ? it->second : fmt::format("category {}", *r.CategoryID);
    }
    std::string part;
    if (r.Kind == kLimitRuleKindTier) {
      part = fmt::format("{} tiers on {}", r.Tiers ? r.Tiers->size() : 0, label);
    } else if (r.Kind == kLimitRuleKindPerUnit) {
      part = fmt::format("{} per {}", r.PerUnitAmount.value_or(0), label);
      if (r.PerUnitCap) part += fmt::format(" (max {})", *r.PerUnitCap);
    }
    if (part.empty()) continue;  // a rule of another kind adds nothing
    // The separator depends on text already written, not on the rule's index, so a skipped first
    // rule leaves no leading " + ".
    if (!out.empty()) out += " + ";
    out += part;
  }
  // Both bounds are tested first; otherwise a set with 1 and 10 would show only its maximum
  // instead of "clamped 1-10".
  if (MinClamp && MaxClamp) {
    out += fmt::format(", clamped {}-{}", *MinClamp, *MaxClamp);
  } else if (MaxClamp) {
    out += fmt::format(", max {}", *MaxClamp);
  } else if (MinClamp) {
    out += fmt::format(", min {}", *MinClamp);
  }
  return out;
}

}  // namespace families
