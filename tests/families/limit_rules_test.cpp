// Limit rule sets as values: the household's counts, evaluation with clamps, validation in its
// order with the fields it clears, and the one-line summary.
#include <gtest/gtest.h>

#include "families/limit_rules.h"

namespace {

using families::LimitRule;
using families::LimitRuleSet;
using families::LimitRuleTier;
using families::LimitSelectorCounts;

// Steps are kept in the order given, which matters because validation numbers tiers by position
// and evaluation breaks ties by it. Tiers is set even for empty steps, so tiers({}) is a rule with
// an empty list, not one without a list.
LimitRule tiers(std::vector<std::pair<int64_t, int64_t>> steps, std::string selector = "family_size",
                std::optional<int64_t> category = std::nullopt) {
  LimitRule r{.Kind = "tier", .Selector = std::move(selector), .CategoryID = category};
  r.Tiers = std::vector<LimitRuleTier>{};
  for (auto [threshold, amount] : steps) r.Tiers->push_back({.Threshold = threshold, .Amount = amount});
  return r;
}
// Leaves Tiers absent. Amount and cap stay optional because an absent cap means no cap, while a
// cap of 0 lowers everything to 0.
LimitRule perUnit(std::optional<int64_t> amount, std::optional<int64_t> cap, std::string selector = "family_size",
                  std::optional<int64_t> category = std::nullopt) {
  return {.Kind = "per_unit", .Selector = std::move(selector), .CategoryID = category, .PerUnitAmount = amount,
          .PerUnitCap = cap};
}
// The fixed name passes validation, so a case built on it fails only for what that case changes.
LimitRuleSet set(std::vector<LimitRule> rules, std::optional<int64_t> min = std::nullopt,
                 std::optional<int64_t> max = std::nullopt) {
  return {.Name = "Set", .MinClamp = min, .MaxClamp = max, .Rules = std::move(rules)};
}

TEST(LimitRuleEvaluation, RulesAndClamps) {
  // The highest threshold not above the count gives the whole amount, and tiers do not add up: 5
  // reaches 0 and 3 but not 6, so the rule gives 4, not 2 + 4.
  const LimitRule steps = tiers({{0, 2}, {3, 4}, {6, 5}});
  const LimitRule noZero = tiers({{3, 4}, {6, 5}});
  // 3 units give 6, under the cap of 7; 4 units would give 8 and are lowered to 7.
  const LimitRule capped = perUnit(2, 7);
  struct Case {
    const char* name;
    const LimitRule* rule;
    int64_t count;
    int64_t want;
  } cases[] = {
      {"tier from 0", &steps, 0, 2},       {"tier below the second step", &steps, 2, 2},
      {"tier at the second step", &steps, 3, 4}, {"tier between", &steps, 5, 4},
      {"tier from the last step on", &steps, 60, 5}, {"no tier at 0", &noZero, 2, 0},
      {"per unit below the cap", &capped, 3, 6}, {"per unit at the cap", &capped, 4, 7},
      {"negative count", &steps, -1, 0},   {"no rule", nullptr, 3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(families::evaluateLimitRule(c.rule, c.count), c.want) << c.name;

  const LimitRule zeroCap = perUnit(3, 0);
  const LimitRule uncapped = perUnit(3, std::nullopt);
  const LimitRule noAmount = perUnit(std::nullopt, 5);
  LimitRule otherKind = perUnit(3, std::nullopt);
  // A kind that is neither "tier" nor "per_unit" evaluates to 0 although the rule carries an
  // amount; it does not fall back to per-unit.
  otherKind.Kind = "bonus";
  EXPECT_EQ(families::evaluateLimitRule(&zeroCap, 9), 0);
  EXPECT_EQ(families::evaluateLimitRule(&uncapped, 9), 27);
  EXPECT_EQ(families::evaluateLimitRule(&noAmount, 9), 0);
  EXPECT_EQ(families::evaluateLimitRule(&otherKind, 9), 0);
  // Of two tiers with one threshold the first in list order counts.
  const LimitRule twins = tiers({{2, 9}, {2, 1}});
  EXPECT_EQ(families::evaluateLimitRule(&twins, 4), 9);

  // The rules below use the family_size selector, so each of them sees a count of 3.
  const LimitSelectorCounts three{.FamilySize = 3};
  struct SetCase {
    const char* name;
    LimitRuleSet s;
    int64_t want;
  } sets[] = {
      {"no rules, no clamps", set({}), 0},
      {"no rules: the minimum", set({}, 5), 5},
      {"no rules: the minimum lowered to the maximum", set({}, 5, 4), 4},
      {"sum 3 raised to 5", set({perUnit(1, std::nullopt)}, 5), 5},
      {"sum 9 lowered to 4", set({perUnit(3, std::nullopt)}, std::nullopt, 4), 4},
      {"rules add up", set({perUnit(1, std::nullopt), tiers({{0, 2}})}), 5},
  };
  // Clamps act on the sum of the rules, minimum first and maximum second: with no rules, 0 is
  // raised to 5 and then lowered to 4. The other order would leave 5.
  for (const auto& c : sets) EXPECT_EQ(families::EvaluateLimitRuleSet(&c.s, three), c.want) << c.name;
  EXPECT_EQ(families::EvaluateLimitRuleSet(nullptr, three), 0);
}

TEST(LimitRuleEvaluation, CountsFromTheHouseholdOrTheCallersMap) {
  families::Family f;
  f.FamilySize = 5;
  f.Adults = 2;
  f.Children = 3;
  // Two active categories with known household fields, one inactive, and one active whose field
  // the household does not have. The inactive one gets no key at all; the unknown field gets a key
  // with 0.
  const std::vector<families::PointCategory> categories = {
      {.ID = 1, .FamilyField = "adults", .Active = true},
      {.ID = 2, .FamilyField = "children", .Active = true},
      {.ID = 3, .FamilyField = "children", .Active = false},
      {.ID = 4, .FamilyField = "pets", .Active = true},
  };
  // Without a map the counts come from the household's own fields: 2 adults for category 1, 3
  // children for category 2.
  auto fromHousehold = families::buildLimitSelectorCounts(&f, categories, nullptr);
  EXPECT_EQ(fromHousehold.FamilySize, 5);
  EXPECT_EQ(fromHousehold.PerCategory, (std::map<int64_t, int64_t>{{1, 2}, {2, 3}, {4, 0}}));

  // A given map replaces the household's category counts: category 1 reads 7, not the 2 adults.
  // Category 3 is dropped as inactive even though the map names it, category 4 is missing from the
  // map and reads 0, and -4 is kept as it is, because evaluation deals with negative counts. The
  // family size still comes from the household.
  const std::map<int64_t, int64_t> given = {{1, 7}, {3, 9}, {2, -4}};
  auto fromMap = families::buildLimitSelectorCounts(&f, categories, &given);
  EXPECT_EQ(fromMap.PerCategory, (std::map<int64_t, int64_t>{{1, 7}, {2, -4}, {4, 0}}));

  // A null household is allowed: the active categories keep their keys, each with 0.
  auto none = families::buildLimitSelectorCounts(nullptr, categories, nullptr);
  EXPECT_EQ(none.FamilySize, 0);
  EXPECT_EQ(none.PerCategory, (std::map<int64_t, int64_t>{{1, 0}, {2, 0}, {4, 0}}));

  // An inactive or unknown category reads 0: a tier at 0 still gives its amount, a per-unit rule 0;
  // a negative count contributes 0.
  const LimitRuleSet s = set({tiers({{0, 2}, {1, 6}}, "category", 3), perUnit(4, std::nullopt, "category", 99),
                              perUnit(10, std::nullopt, "category", 2)});
  // Category 3 reads 0 and its tier at 0 gives 2; category 99 gives 4 x 0 = 0; category 2 holds -4
  // and gives 0 instead of -40. The sum is 2.
  EXPECT_EQ(families::EvaluateLimitRuleSet(&s, fromMap), 2);
  EXPECT_EQ(fromMap.countFor(perUnit(1, std::nullopt, "category")), 0);
  EXPECT_EQ(fromMap.countFor(perUnit(1, std::nullopt)), 5);
}

TEST(LimitRuleValidation, FirstFailureInOrder) {
  const std::set<int64_t> active = {7};
  // Takes the set by value because validation trims and clears fields in the set it is given; the
  // copy keeps the case table as written.
  auto failure = [&](LimitRuleSet s) {
    auto r = families::validateLimitRuleSet(s, active);
    return r ? std::string("passed") : r.error().message;
  };
  LimitRuleSet emptyName = set({perUnit(std::nullopt, std::nullopt)});
  // Blanks count as empty once trimmed. The set's only rule lacks an amount as well, so the
  // expected message shows that the name is checked before the rules.
  emptyName.Name = "   ";
  LimitRuleSet longName = set({});
  longName.Name = std::string(101, 'n');
  LimitRuleSet longDescription = set({});
  longDescription.Description = std::string(256, 'd');
  std::vector<LimitRule> many(51, perUnit(1, std::nullopt));
  std::vector<std::pair<int64_t, int64_t>> manyTiers;
  // Thresholds 0 to 20 are all different, so the shared-threshold check cannot be what fails this
  // rule.
  for (int i = 0; i < 21; ++i) manyTiers.emplace_back(i, 1);
  LimitRule badSelector = perUnit(1, std::nullopt, "age");
  LimitRule badKind = perUnit(1, std::nullopt);
  badKind.Kind = "Tier";

  // Messages number rules and tiers from 1, in list order. Length and count cases sit one past
  // their limit, and the last case passes on the bounds themselves.
  struct Case {
    const char* name;
    LimitRuleSet s;
    std::string want;
  } cases[] = {
      {"empty name before a bad rule", emptyName, "name is required"},
      {"name of 101 bytes", longName, "name must be 100 characters or fewer"},
      {"description of 256 bytes", longDescription, "description must be 255 characters or fewer"},
      {"min clamp -1", set({}, -1), "min_clamp must be between 0 and 10000"},
      {"max clamp 10001", set({}, std::nullopt, 10001), "max_clamp must be between 0 and 10000"},
      {"clamps crossed", set({}, 5, 4), "min_clamp must be less than or equal to max_clamp"},
      {"51 rules", set(many), "a rule set may have at most 50 rules"},
      {"category without id", set({perUnit(1, std::nullopt, "category")}),
       "rule 1: a category is required when the selector is a point category"},
      {"inactive category", set({tiers({{0, 1}}), perUnit(1, std::nullopt, "category", 8)}),
       "rule 2: category 8 is not an active point category of this foodbank"},
      {"unknown selector", set({badSelector}), "rule 1: selector must be \"family_size\" or \"category\""},
      {"no tiers", set({tiers({})}), "rule 1: a tiered rule needs at least one tier"},
      {"21 tiers", set({tiers(manyTiers)}), "rule 1: a tiered rule may have at most 20 tiers"},
      {"tier threshold out of range", set({tiers({{0, 1}, {10001, 1}})}),
       "rule 1 tier 2 threshold must be between 0 and 10000"},
      {"tier amount out of range", set({tiers({{0, -1}})}), "rule 1 tier 1 amount must be between 0 and 10000"},
      {"shared threshold", set({tiers({{3, 1}, {3, 2}})}), "rule 1: two tiers share the threshold 3"},
      {"per unit without amount", set({perUnit(std::nullopt, 1)}), "rule 1: an amount is required for a per-unit rule"},
      {"per unit amount out of range", set({perUnit(10001, std::nullopt)}), "rule 1 amount must be between 0 and 10000"},
      {"per unit cap out of range", set({perUnit(1, -1)}), "rule 1 cap must be between 0 and 10000"},
      {"kind compared exactly", set({badKind}), "rule 1: kind must be \"per_unit\" or \"tier\""},
      {"bounds 0 and 10000 pass", set({perUnit(0, 10000)}, 0, 10000), "passed"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.s), c.want) << c.name;
}

TEST(LimitRuleValidation, TrimsClearsAndWarns) {
  // Category 7 on the first rule is a leftover, since its selector is family_size; the tiers of
  // the second are out of threshold order.
  LimitRuleSet s = set({perUnit(2, 3, "family_size", 7), tiers({{4, 1}, {2, 5}}), perUnit(1, std::nullopt)});
  // 104 bytes before trimming and 100 after, so the name passes only if it is trimmed before its
  // length is checked.
  s.Name = "  " + std::string(100, 'x') + " \t";
  s.Description = " about ";
  s.Rules[1].PerUnitAmount = 9;
  s.Rules[1].PerUnitCap = 9;
  s.Rules[2].Tiers = std::vector<LimitRuleTier>{{.Threshold = 0, .Amount = 1}};
  // No category is active here, yet the leftover category 7 is no failure: it is cleared, not
  // looked up.
  auto warnings = families::validateLimitRuleSet(s, {});
  ASSERT_TRUE(warnings) << warnings.error().message;
  EXPECT_EQ(s.Name, std::string(100, 'x'));
  EXPECT_EQ(s.Description, "about");
  // Each rule keeps only the fields that its kind and selector use, so a stored rule cannot carry
  // values from an earlier choice.
  EXPECT_FALSE(s.Rules[0].CategoryID);
  EXPECT_EQ(s.Rules[0].PerUnitAmount, 2);
  EXPECT_FALSE(s.Rules[1].PerUnitAmount);
  EXPECT_FALSE(s.Rules[1].PerUnitCap);
  EXPECT_FALSE(s.Rules[2].Tiers);
  // The lowest threshold counts, not the first listed: of 4 and 2 the warning names 2. The third
  // rule does not warn, because its tiers are cleared.
  EXPECT_EQ(*warnings, std::vector<std::string>{
                           "Rule 2 has no tier starting at 0, so families below 2 contribute nothing from this rule."});
}

TEST(LimitRuleSummary, Describe) {
  // Only category 4 has a name; category 9 is described by its number.
  const std::map<int64_t, std::string> names = {{4, "Teens"}};
  struct Case {
    const char* name;
    LimitRuleSet s;
    std::string want;
  } cases[] = {
      {"the example", set({perUnit(2, 8), tiers({{0, 1}, {2, 2}, {5, 3}}, "category", 4)}, 1, 10),
       "2 per family size (max 8) + 3 tiers on Teens, clamped 1-10"},
      {"clamps without rules", set({}, 1, 10), "no rules"},
      {"unnamed category, maximum only", set({perUnit(std::nullopt, std::nullopt, "category", 9)}, std::nullopt, 6),
       "0 per category 9, max 6"},
      {"minimum only", set({tiers({{0, 1}})}, 2), "1 tiers on family size, min 2"},
  };
  // An absent amount reads as 0, and a set without rules says so and leaves its clamps out.
  for (const auto& c : cases) EXPECT_EQ(c.s.Describe(names), c.want) << c.name;
}

}  // namespace
