#pragma once
// Popular-item statistics: what households took in a period, against the period before it, and
// how close the takers came to an item's monthly limit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "inventory/inventory.h"

namespace inventory {

struct ItemStat {
  std::optional<inventory::Item> Item;
  int64_t ItemID = 0;  // not written
  int64_t Limit = 0;
  int64_t Count = 0;
  int64_t LastMonth = 0;
  double PercentOfMonthlyLimit = 0;
};
void to_json(nlohmann::ordered_json& j, const ItemStat& s);

base::Result<std::vector<ItemStat>> getItemStatsFromDB(int64_t start, int64_t compareStart, int64_t end, int64_t fbID,
                                                       const std::string& limitFilter);
base::Result<std::map<int64_t, double>> GetSpecialItemsAverageOverTimespan(int64_t start, int64_t end, int64_t fbID);
base::Status BindItemsToStats(std::vector<ItemStat>& stats, int64_t fbID);

}  // namespace inventory
