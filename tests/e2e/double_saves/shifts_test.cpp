// Shifts: a staff roster update of one shift sent twice at once.
#include <atomic>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

// A fresh shift each round, a week ahead in a slot of its own, with Una on it; each body is a whole
// roster of the food bank's members, named by first name.
Round shiftsRosterUpdate(const Context& c, std::vector<std::vector<std::string>> rosters) {
  static std::atomic<int64_t> rounds{0};
  const fixture::World& w = c.world;
  const int64_t start = std::time(nullptr) + 7 * 86400;
  const int64_t shift = w.exec("INSERT INTO `{s}`.shifts (foodbankID, role, startUnix, endUnix, maxVolunteers) "
                               "VALUES (?, ?, ?, ?, 10)",
                               c.tenant.fb, fmt::format("Roster {}", rounds++), start, start + 3600);
  std::map<std::string, int64_t> ids;
  auto person = [&](const std::string& first) {
    auto [it, fresh] = ids.try_emplace(first, 0);
    if (fresh) {
      it->second = w.volunteer({.first = first, .last = "Member"}).id;
      w.membership(it->second, c.tenant.fb);
    }
    return it->second;
  };
  w.exec("INSERT INTO `{s}`.volunteer_shifts (idshift, idvolunteer) VALUES (?, ?)", shift, person("Una"));
  Round r;
  for (const auto& roster : rosters) {
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const std::string& first : roster) body.push_back({{"id", person(first)}});
    r.sends.push_back({"PUT", c.api(fmt::format("/shifts/{}/updateVolunteers", shift)), body});
    r.outcomes.push_back(sortedList(roster));
  }
  r.stored = [&w, shift] {
    return rowsText(w,
                    "SELECT v.FirstName FROM `{s}`.volunteer_shifts vs JOIN `{s}`.volunteer v ON v.id = vs.idvolunteer "
                    "WHERE vs.idshift = ? ORDER BY v.FirstName",
                    {shift});
  };
  r.status = 202;
  return r;
}

const Case kShiftsCases[] = {
    {"RosterUpdateToTheSameRoster", [](const Context& c) { return shiftsRosterUpdate(c, {{"Ada", "Bo"}}); }},
    {"RosterUpdatesToOtherRosters", [](const Context& c) { return shiftsRosterUpdate(c, {{"Ada", "Bo"}, {"Cy"}}); }},
};

INSTANTIATE_TEST_SUITE_P(Shifts, DoubleSaves, testing::ValuesIn(kShiftsCases), caseName);

}  // namespace
}  // namespace doublesaves
