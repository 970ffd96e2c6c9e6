// The tiered quota of a household: per person position, the points of its category's tier of the
// month; counts by family field or per category; missing tiers logged once per counted person.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "families/family.h"
#include "families/points.h"
#include "support/log_capture.h"

namespace tiered_points_test {

using families::PointCategory;
using families::TieredPointRule;

// Builds categories, tier rules and households in memory and passes them to
// CalculateTieredPointsForFamily for month 3, then checks the returned quota and the log lines
// about missing tiers. The quota is a sum over people: each person has a position within a
// category, starting at 1, and brings the points of the tier with the highest threshold not above
// that position. The first test runs a table of cases for sums and line counts, the second checks
// the fields of one such line.
constexpr int64_t kFoodbank = 41;
constexpr int64_t kAdults = 1, kChildren = 2, kSeniors = 3;

// Name copies the string before FamilyField moves it away. Designated initializers run in
// declaration order, so swapping the two would leave Name with a moved-from string.
PointCategory category(int64_t id, std::string field, bool active = true) {
  return PointCategory{.ID = id, .FbID = kFoodbank, .Name = field, .FamilyField = std::move(field), .SortOrder = id,
                       .Active = active};
}

// The default month equals the month the tests ask for; only the "another month" case passes a
// different one.
TieredPointRule tier(int64_t categoryID, int64_t threshold, double points, int8_t month = 3) {
  return TieredPointRule{.CategoryID = categoryID, .Month = month, .Threshold = threshold, .PointsPerPerson = points};
}

families::Family household(int64_t adults, int64_t children = 0, int64_t infants = 0) {
  families::Family f;
  f.FBID = kFoodbank;
  f.Adults = adults;
  f.Children = children;
  f.Infants = infants;
  return f;
}

class TieredPoints : public testutil::LogCaptureTest {
 protected:
  // Captured lines pile up over a whole test, so callers either compare counts before and after or
  // make a single computation.
  std::vector<testutil::CapturingHandler::Line> missing() const {
    std::vector<testutil::CapturingHandler::Line> out;
    for (const auto& l : Lines()) {
      if (l.message == "tiered point rule missing") out.push_back(l);
    }
    return out;
  }
};

TEST_F(TieredPoints, QuotaByHouseholdAndTiers) {
  // Adults: 30 each for the first two, 20 from the third; children 15 each (rules given lowest
  // threshold first: the computation picks the highest threshold not above the position).
  const std::vector<TieredPointRule> example{tier(kAdults, 1, 30), tier(kAdults, 3, 20), tier(kChildren, 1, 15)};
  // Highest threshold first, the reverse of the example rules, so the result may not depend on the
  // order in which rules arrive. With these, 3 adults bring 10 + 10 + 5 = 25.
  const std::vector<TieredPointRule> steps{tier(kAdults, 3, 5), tier(kAdults, 1, 10)};
  const std::vector<PointCategory> both{category(kAdults, "adults"), category(kChildren, "children")};
  struct Case {
    const char* name;
    families::Family f;
    std::vector<TieredPointRule> rules;
    std::vector<PointCategory> categories;
    // When set, these counts are used in place of the family's fields, and a category not in the
    // map counts nobody.
    std::optional<std::map<int64_t, int64_t>> perCategory;
    double quota;
    int missingLines;
  };
  // In the first case the adults bring 30 + 30 + 20 + 20 and the children 15 + 15, so 130. With
  // counts per category of 3 adults the sum is 30 + 30 + 20 = 80, and the family's 5 children add
  // nothing because the map has no entry for them.
  const Case cases[] = {
      {"4 adults and 2 children", household(4, 2), example, both, std::nullopt, 130, 0},
      {"1 adult", household(1), steps, both, std::nullopt, 10, 0},
      {"2 adults", household(2), steps, both, std::nullopt, 20, 0},
      {"3 adults: the second tier starts", household(3), steps, both, std::nullopt, 25, 0},
      {"4 adults", household(4), steps, both, std::nullopt, 30, 0},
      {"nobody in a category: nothing and no log", household(0, 0, 3), example, both, std::nullopt, 0, 0},
      {"children without a tier of the month: 0 and one line each", household(1, 2), steps, both, std::nullopt, 10, 2},
      {"the tiers of another month do not apply", household(2), {tier(kAdults, 1, 30, 4)}, both, std::nullopt, 0, 2},
      {"a family field in capitals counts nobody", household(3), example, {category(kAdults, "Adults")}, std::nullopt, 0,
       0},
      {"an unknown family field counts nobody", household(3), example, {category(kAdults, "members")}, std::nullopt, 0,
       0},
      {"a deleted category brings nothing though its tiers remain", household(4, 2), example,
       {category(kAdults, "adults", false), category(kChildren, "children")}, std::nullopt, 30, 0},
      {"counts per category replace the family fields", household(1, 5), example, both,
       std::map<int64_t, int64_t>{{kAdults, 3}}, 80, 0},
      {"a category counted per category needs no family field", household(0),
       {tier(kSeniors, 1, 12)}, {category(kSeniors, "")}, std::map<int64_t, int64_t>{{kSeniors, 2}}, 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines from earlier cases are still in the capture, so each case is judged by the difference.
    const size_t before = missing().size();
    // A copy to compare with afterwards: the computation has to leave the caller's rules in their
    // given order.
    const auto rulesBefore = c.rules;
    // A null pointer selects counting by family field; an empty map would be a different input.
    const double quota = families::CalculateTieredPointsForFamily(logging::Context::Background(), c.f, c.rules,
                                                                  c.categories, 3, c.perCategory ? &*c.perCategory : nullptr);
    // Exact comparison of doubles works here because the points are small whole numbers, whose
    // sums are represented exactly.
    EXPECT_EQ(quota, c.quota);
    EXPECT_EQ(static_cast<int>(missing().size() - before), c.missingLines);
    // Fatal, so that the loop below cannot index past the shorter list.
    ASSERT_EQ(c.rules.size(), rulesBefore.size());
    for (size_t i = 0; i < c.rules.size(); ++i) EXPECT_EQ(c.rules[i].Threshold, rulesBefore[i].Threshold);
  }
}

TEST_F(TieredPoints, AMissingTierNamesTheFoodbankCategoryMonthAndPosition) {
  const std::vector<PointCategory> categories{category(kAdults, "adults"), category(kChildren, "children")};
  // Children's only tier starts at the second child: the first is missing, the second counts.
  const double quota = families::CalculateTieredPointsForFamily(
      logging::Context::Background(), household(1, 2), {tier(kAdults, 1, 10), tier(kChildren, 2, 7)}, categories, 3,
      nullptr);
  // One adult brings 10, the first child 0 and the second child 7. A missing tier costs only that
  // position and does not stop the count.
  EXPECT_EQ(quota, 17);
  const auto lines = missing();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_EQ(lines[0].Int("foodbank_id"), kFoodbank);
  EXPECT_EQ(lines[0].Int("category_id"), kChildren);
  EXPECT_EQ(lines[0].Int("month"), 3);
  // Positions start at 1, so this is the first child.
  EXPECT_EQ(lines[0].Int("position"), 1);
}

}  // namespace tiered_points_test
