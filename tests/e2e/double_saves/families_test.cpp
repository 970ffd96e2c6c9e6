// Households and their point rules: an edit of one household's members, a save of a month's tiered
// rules and a save of the food bank's monthly templates, each sent twice at once.
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

using Json = nlohmann::ordered_json;

// A household with one member, Ana; each body keeps her and adds one member, with the fulfilment
// fields sent empty as the edit form sends them to keep the stored ones.
Round memberEdit(const Context& c, std::vector<std::string> added) {
  const fixture::World& w = c.world;
  const int64_t fam = w.exec("INSERT INTO `{s}`.family (fbID, LastName, MonthlyPoints, PointsAvailable, refreshDay) "
                             "VALUES (?, 'Okoro', 80, 5, 1)",
                             c.tenant.fb);
  const int64_t ana = w.exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ana', ?)", fam);
  Round r;
  for (const std::string& name : added) {
    Json body = {{"lastName", "Okoro"},           {"point_quota", 80},
                 {"points", 5},                   {"refresh_day", 1},
                 {"fulfillment_mode", ""},        {"pickup_appointment_mode", ""},
                 {"delivery_appointment_mode", ""},
                 {"members", Json::array({{{"id", ana}, {"firstname", "Ana"}}, {{"firstname", name}}})}};
    r.sends.push_back({"POST", c.api(fmt::format("/family/{}", fam)), body});
    r.outcomes.push_back(sortedList({"Ana", name}));
  }
  r.stored = [&w, fam] {
    return rowsText(w, "SELECT FirstName FROM `{s}`.members WHERE FamilyID = ? AND deleted_at IS NULL ORDER BY FirstName",
                    {fam});
  };
  r.status = 202;
  return r;
}

constexpr int64_t kTieredRulesMonth = 3;

// One tier list: (threshold, points per person) pairs, in ascending threshold.
using TierList = std::vector<std::pair<int, int>>;

// `categories` fresh categories, each with `stored` as its rules of the month when not empty; each
// body names every category with its own tiers, as the rules form saves a month. Every category
// is saved in a transaction of its own, so two different bodies naming several categories may
// leave some categories from each: their cases name one.
Round tieredRulesSave(const Context& c, int categories, const TierList& stored, std::vector<TierList> bodies) {
  const fixture::World& w = c.world;
  std::vector<int64_t> cats;
  for (int i = 0; i < categories; ++i) {
    cats.push_back(w.exec("INSERT INTO `{s}`.point_categories (fb_id, name, family_field, sort_order, active) "
                          "VALUES (?, ?, 'adults', ?, 1)",
                          c.tenant.fb, fmt::format("Band {}", i), i));
    for (const auto& [threshold, points] : stored) {
      w.exec("INSERT INTO `{s}`.tiered_point_rules (category_id, month, threshold, points_per_person) "
             "VALUES (?, ?, ?, ?)",
             cats.back(), kTieredRulesMonth, threshold, points);
    }
  }
  Round r;
  for (const TierList& tiers : bodies) {
    Json body = Json::array();
    std::vector<std::string> rows;
    for (int64_t cat : cats) {
      Json rules = Json::array();
      for (const auto& [threshold, points] : tiers) {
        rules.push_back({{"threshold", threshold}, {"points_per_person", points}});
        rows.push_back(fmt::format("{}|{}|{}", cat, threshold, points));
      }
      body.push_back({{"category_id", cat}, {"rules", rules}});
    }
    r.sends.push_back({"POST", c.api(fmt::format("/tieredPointRules/{}", kTieredRulesMonth)), body});
    r.outcomes.push_back(fmt::format("{}", fmt::join(rows, ",")));
  }
  r.stored = [&w, cats] {
    database::Args args{kTieredRulesMonth};
    std::string marks;
    for (int64_t cat : cats) {
      marks += marks.empty() ? "?" : ", ?";
      args.emplace_back(cat);
    }
    return rowsText(w,
                    "SELECT CONCAT(category_id, '|', threshold, '|', points_per_person) FROM `{s}`.tiered_point_rules "
                    "WHERE month = ? AND category_id IN (" + marks +
                        ") ORDER BY category_id, threshold, points_per_person",
                    args);
  };
  r.status = 204;
  return r;
}

// The food bank's twelve monthly templates, with a set whose base is `stored` + the month stored
// first when given; each body is a set whose base is `base` + the month.
Round monthlyTemplatesSave(const Context& c, std::optional<int> stored, std::vector<int> bases) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  w.exec("DELETE FROM `{s}`.monthlyPointDetails WHERE fbID = ?", fb);
  if (stored) {
    for (int m = 0; m < 12; ++m) {
      w.exec("INSERT INTO `{s}`.monthlyPointDetails (fbID, month, base) VALUES (?, ?, ?)", fb, m, *stored + m);
    }
  }
  Round r;
  for (int base : bases) {
    Json body = Json::array();
    std::vector<std::string> rows;
    for (int m = 0; m < 12; ++m) {
      body.push_back(
          {{"month", m}, {"base", base + m}, {"adult", 5}, {"child", 3}, {"infant", 1}, {"adultsInBase", 1}});
      rows.push_back(fmt::format("{:02}|{}", m, base + m));
    }
    r.sends.push_back({"POST", c.api("/point_templates/active"), body});
    r.outcomes.push_back(fmt::format("{}", fmt::join(rows, ",")));
  }
  r.stored = [&w, fb] {
    return rowsText(w, "SELECT CONCAT(LPAD(month, 2, '0'), '|', base) FROM `{s}`.monthlyPointDetails "
                       "WHERE fbID = ? AND active = 1 ORDER BY month, base",
                    {fb});
  };
  r.status = 202;
  return r;
}

const TierList kRuleTiers = {{1, 10}, {3, 5}};
const TierList kOtherRuleTiers = {{1, 12}};

// A limit rule set with one rule, replaced by one send and deleted by the other: whichever comes
// first, the set is gone at the end, and the replacement of a set deleted first answers 404.
Round limitRuleSetReplacedAndDeleted(const Context& c) {
  const fixture::World& w = c.world;
  const int64_t teens =
      w.exec("INSERT INTO `{s}`.point_categories (fb_id, name, active) VALUES (?, 'Teens', 1)", c.tenant.fb);
  auto set = [teens](std::string_view name, int amount) {
    return Json{{"name", name},
                {"rules",
                 {{{"kind", "tier"}, {"selector", "category"}, {"category_id", teens},
                   {"tiers", {{{"threshold", 0}, {"amount", amount}}}}}}}};
  };
  auto created = w.client(c.tenant.staff).call("POST", c.api("/limitRuleSets"), set("Cereal", 1));
  EXPECT_EQ(created.status, 200) << created.body;
  const int64_t id = fixture::json(created)["rule_set"]["id"].get<int64_t>();
  Round r;
  r.sends = {{"PUT", c.api(fmt::format("/limitRuleSets/{}", id)), set("Cereal", 3)},
             {"DELETE", c.api(fmt::format("/limitRuleSets/{}", id)), {}}};
  r.statuses = {{200, 404}, {200, 404}};
  r.outcomes = {"set,rule", ""};
  r.stored = [&w, id] {
    return rowsText(w,
                    "SELECT 'set' FROM `{s}`.limit_rule_sets WHERE id = ? "
                    "UNION ALL SELECT 'rule' FROM `{s}`.limit_rules WHERE rule_set_id = ?",
                    {id, id});
  };
  return r;
}

const Case kFamilyCases[] = {
    {"HouseholdEditAddingTheSameMember", [](const Context& c) { return memberEdit(c, {"Lu"}); }},
    {"HouseholdEditsAddingOtherMembers", [](const Context& c) { return memberEdit(c, {"Lu", "Mo"}); }},
    // Three categories, as a month's form saves them: the saves meet across categories too.
    {"TieredRulesFirstSave", [](const Context& c) { return tieredRulesSave(c, 3, {}, {kRuleTiers}); }},
    {"TieredRulesReplacedByOtherTiers",
     [](const Context& c) { return tieredRulesSave(c, 1, {{1, 7}}, {kRuleTiers, kOtherRuleTiers}); }},
    {"MonthlyTemplatesFirstSave", [](const Context& c) { return monthlyTemplatesSave(c, std::nullopt, {40}); }},
    {"MonthlyTemplatesReplacedByOtherSets", [](const Context& c) { return monthlyTemplatesSave(c, 20, {40, 60}); }},
    {"LimitRuleSetReplacedAndDeleted", limitRuleSetReplacedAndDeleted},
};

INSTANTIATE_TEST_SUITE_P(Families, DoubleSaves, testing::ValuesIn(kFamilyCases), caseName);

}  // namespace
}  // namespace doublesaves
