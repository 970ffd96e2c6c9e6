// Households: an edit of one household's members sent twice at once.
#include <fmt/format.h>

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

const Case kFamilyCases[] = {
    {"HouseholdEditAddingTheSameMember", [](const Context& c) { return memberEdit(c, {"Lu"}); }},
    {"HouseholdEditsAddingOtherMembers", [](const Context& c) { return memberEdit(c, {"Lu", "Mo"}); }},
};

INSTANTIATE_TEST_SUITE_P(Families, DoubleSaves, testing::ValuesIn(kFamilyCases), caseName);

}  // namespace
}  // namespace doublesaves
