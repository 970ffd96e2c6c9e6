// Items and inventory: the most-needed list saved twice at once, naming the same needs in other
// orders.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/double_saves/double_saves.h"

namespace doublesaves {
namespace {

using Json = nlohmann::ordered_json;

const std::vector<std::string> kInventoryNeeds = {"Beans", "Flour", "Oil", "Rice"};

// The tenant's list starts each round empty, or holding the needs with amounts of 1 when `byID`.
// Send k names every need in order (k = 0) or in reverse (k = 1), with amounts and unit of its own;
// with `byID` its elements carry the rows' ids, else only the names.
Round inventoryNeedLists(const Context& c, bool byID) {
  const fixture::World& w = c.world;
  const int64_t fb = c.tenant.fb;
  w.exec("DELETE FROM `{s}`.MostNeededItems WHERE foodbankID = ?", fb);
  std::vector<int64_t> ids;
  if (byID) {
    for (const std::string& name : kInventoryNeeds) {
      ids.push_back(w.exec("INSERT INTO `{s}`.MostNeededItems (foodbankID, ItemName, AmountWanted, AmountReceived, "
                           "unitString) VALUES (?, ?, 1, 1, 'box')",
                           fb, name));
    }
  }
  Round r;
  for (int k = 0; k < 2; ++k) {
    const int64_t wanted = 10 * (k + 1), received = k + 1;
    const std::string unit = k == 0 ? "kg" : "cans";
    Json list = Json::array();
    std::vector<std::string> outcome;
    for (size_t n = 0; n < kInventoryNeeds.size(); ++n) {
      const size_t at = k == 0 ? n : kInventoryNeeds.size() - 1 - n;
      Json e = {{"name", kInventoryNeeds[at]},
                {"amount_wanted", wanted},
                {"amount_received", received},
                {"unit_string", unit}};
      if (byID) e["id"] = ids[at];
      list.push_back(e);
      outcome.push_back(fmt::format("{}|{}|{}|{}", kInventoryNeeds[at], wanted, received, unit));
    }
    r.sends.push_back({"POST", c.api("/neededItems"), list});
    r.outcomes.push_back(sortedList(outcome));
  }
  r.stored = [&w, fb] {
    return rowsText(w,
                    "SELECT CONCAT_WS('|', ItemName, AmountWanted, AmountReceived, unitString) "
                    "FROM `{s}`.MostNeededItems WHERE foodbankID = ? ORDER BY 1",
                    {fb});
  };
  r.status = 202;
  return r;
}

const Case kInventoryCases[] = {
    {"NeedListsNamingTheSameNeedsInOtherOrders", [](const Context& c) { return inventoryNeedLists(c, false); }},
    {"NeedListsUpdatingTheSameRowsInOtherOrders", [](const Context& c) { return inventoryNeedLists(c, true); }},
};

INSTANTIATE_TEST_SUITE_P(Inventory, DoubleSaves, testing::ValuesIn(kInventoryCases), caseName);

}  // namespace
}  // namespace doublesaves
