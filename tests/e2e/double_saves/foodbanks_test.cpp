// Food banks: the opening hours of a homepage saved twice at once.
#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

using FoodbanksJson = nlohmann::ordered_json;

// The food bank's hours start each round as one period on Monday; each body keeps it and adds one.
Round foodbanksHoursRound(const Context& c, std::vector<int> addedDays) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  w.exec("DELETE FROM `{s}`.foodbankAvailibility WHERE foodbankID = ?", fb);
  w.exec("INSERT INTO `{s}`.foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime) VALUES (?, 1, 900, 1700)",
         fb);
  auto period = [](int day) {
    return FoodbanksJson{{"dayOfWeek", day}, {"openHour", 9}, {"openMinute", 0}, {"closeHour", 17}, {"closeMinute", 0}};
  };
  Round r;
  for (int day : addedDays) {
    r.sends.push_back({"PUT", c.api("/homepage/staticValues"),
                       FoodbanksJson{{"missionStatement", "Feed the town"},
                                     {"availability", FoodbanksJson::array({period(1), period(day)})}}});
    r.outcomes.push_back(fmt::format("1|900|1700,{}|900|1700", day));
  }
  r.stored = [&w, fb] {
    return rowsText(w,
                    "SELECT CONCAT(dayOfWeek, '|', openTime, '|', closeTime) FROM `{s}`.foodbankAvailibility "
                    "WHERE foodbankID = ? ORDER BY dayOfWeek, openTime",
                    {fb});
  };
  r.status = 204;
  return r;
}

const Case kFoodbanksCases[] = {
    {"HomepageHoursAddingTheSamePeriod", [](const Context& c) { return foodbanksHoursRound(c, {3}); }},
    {"HomepageHoursAddingOtherPeriods", [](const Context& c) { return foodbanksHoursRound(c, {3, 5}); }},
};

INSTANTIATE_TEST_SUITE_P(Foodbanks, DoubleSaves, testing::ValuesIn(kFoodbanksCases), caseName);

}  // namespace
}  // namespace doublesaves
