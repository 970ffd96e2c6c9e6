// Effective limits of a cart for its household.
#include "carts/cartLimits.h"

#include "base/clock.h"
#include "database/database.h"
#include "families/family.h"
#include "families/limit_rules_db.h"
#include "families/points.h"
#include "foodbanks/foodbank.h"
#include "inventory/needed_items.h"

namespace carts {

// Turns the limits of a food bank's items and item groups into the figures that hold for one
// household. A limit is either a fixed number or the result of a rule set evaluated against the
// household's counts. Rule sets and counts are loaded only when an item or a limited group refers
// to one; items then go into the returned map, while groups are changed in place. Failing to load
// items or rule sets is an error, but trouble with the counts is logged and answered with simpler
// counts.
resolvedLimit resolveEffectiveLimit(bool hasLimit, int64_t staticLimit, std::optional<int64_t> ruleSetID,
                                    const std::map<int64_t, families::LimitRuleSet>& sets,
                                    const families::LimitSelectorCounts& counts) {
  if (!hasLimit) return {};
  if (ruleSetID) {
    if (auto it = sets.find(*ruleSetID); it != sets.end()) {
      return {.Limit = families::EvaluateLimitRuleSet(&it->second, counts),
              .HasLimit = true,
              .IsDynamic = true,
              .RuleSetName = it->second.Name};
    }
  }
  // Also reached when the rule set id is not among the loaded sets: a fixed limit of 4 then stays
  // 4 and is not marked dynamic.
  return {.Limit = staticLimit, .HasLimit = true};
}

// Falls back step by step: default counts without a household, counts without categories when
// those fail to load, and classic counts when the dates of birth are not required or cannot be
// used.
families::LimitSelectorCounts resolveFamilyLimitCounts(const logging::Context& ctx, int64_t fbID,
                                                       families::Family* household) {
  if (household == nullptr) return {};
  const auto fallBack = [&](const char* message, const base::Error& err) {
    logging::Error(ctx, message, "error", err, "foodbank_id", fbID, "family_id", household->ID);
  };
  auto categories = families::getCategoriesForFoodbank_DB(fbID);
  if (!categories) {
    fallBack("Failed to load point categories for limit resolution; falling back to family counts",
             categories.error());
    return families::buildLimitSelectorCounts(household, {}, nullptr);
  }
  const auto classic = [&] { return families::buildLimitSelectorCounts(household, *categories, nullptr); };
  auto fb = foodbanks::getFoodbankFromDBByID(ctx, fbID);
  if (!fb) {
    fallBack("Failed to load foodbank for limit resolution; falling back to classic counts", fb.error());
    return classic();
  }
  if (!fb->RequireMemberDOB) return classic();
  auto zone = fb->GetTimezone();
  if (!zone) {
    fallBack("Failed to load foodbank timezone for limit resolution; falling back to classic counts", zone.error());
    return classic();
  }
  if (household->Members.empty()) {
    // Fills the caller's household, so the members stay loaded after this call.
    if (auto st = household->loadMembers(); !st) {
      fallBack("Failed to load family members for limit resolution; falling back to classic counts", st.error());
      return classic();
    }
  }
  std::vector<families::Member> dated;
  for (const auto& m : household->Members) {
    // Members without a date of birth are left out of the derived counts, though the household
    // passed on below still holds them.
    if (m.DateOfBirth && !m.DateOfBirth->empty()) dated.push_back(m);
  }
  auto derived = families::DeriveFamilyCounts(dated, *categories,
                                              std::chrono::floor<std::chrono::seconds>(base::Now()), *zone);
  if (!derived) {
    fallBack("Failed to derive age-group counts for limit resolution; falling back to classic counts",
             derived.error());
    return classic();
  }
  return families::buildLimitSelectorCounts(household, *categories, &derived->perCategory);
}

base::Result<std::map<int64_t, EffectiveLimit>> buildCartEffectiveLimits(const logging::Context& ctx, int64_t fbID,
                                                                         families::Family* household,
                                                                         std::vector<inventory::ItemGroup>* groups) {
  auto limited = inventory::getLimitedItemsForFB_DB(fbID);
  // No rows means no limited items; the groups are still resolved.
  if (!limited && !limited.error().Is(database::ErrNoRows.kind)) return base::Fail(limited.error());
  const std::vector<inventory::limitedItem> items = limited ? std::move(*limited) : std::vector<inventory::limitedItem>{};

  bool needSets = false;
  for (const auto& i : items) needSets |= i.RuleSetID.has_value();
  if (!needSets && groups != nullptr) {
    // A group without a limit is ignored, since its rule set would never be evaluated.
    for (const auto& g : *groups) needSets |= g.HasLimit && g.RuleSetID.has_value();
  }
  std::map<int64_t, families::LimitRuleSet> sets;
  families::LimitSelectorCounts counts;
  if (needSets) {
    auto all = families::GetLimitRuleSetsForFB(fbID);
    if (!all) return base::Fail(all.error());
    for (auto& s : *all) sets.emplace(s.ID, std::move(s));
    counts = resolveFamilyLimitCounts(ctx, fbID, household);
  }

  std::map<int64_t, EffectiveLimit> out;
  for (const auto& i : items) {
    const auto r = resolveEffectiveLimit(true, i.MaxPerMonth, i.RuleSetID, sets, counts);
    // A fixed limit of 0 counts as no limit and gets no entry, whereas a rule set that yields 0 is
    // kept as a real limit of 0.
    if (r.IsDynamic || r.Limit != 0) {
      out[i.ItemID] = EffectiveLimit{.Limit = r.Limit, .HasLimit = r.HasLimit, .IsDynamic = r.IsDynamic,
                                     .RuleSetName = r.RuleSetName};
    }
  }
  if (groups != nullptr) {
    for (auto& g : *groups) {
      const auto r = resolveEffectiveLimit(g.HasLimit, g.Limit, g.RuleSetID, sets, counts);
      g.HasLimit = r.HasLimit;
      // Overwrites the group's fixed number with the resolved one. Unlike an item, a group with a
      // fixed limit of 0 keeps HasLimit.
      g.Limit = r.Limit;
      g.IsDynamic = r.IsDynamic;
      g.RuleSetName = r.RuleSetName;
    }
  }
  return out;
}

}  // namespace carts
