#pragma once
// The most-needed list a food bank publishes, and the monthly-limited items with a household's
// takes of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "inventory/inventory.h"

namespace inventory {

// ---- Most-needed items --------------------------------------------------------------------------
struct NeededItem {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string ItemName;
  int64_t AmountWanted = 0;
  int64_t AmountRecevied = 0;
  int64_t AmountMissing = 0;
  std::string UnitString;
};
// Zero numbers are left out.
void to_json(nlohmann::ordered_json& j, const NeededItem& n);
void from_json(const nlohmann::ordered_json& j, NeededItem& n);

base::Status UpsertNeededItems(int64_t fbID, std::vector<NeededItem> items);
base::Result<std::vector<NeededItem>> GetNeededItemsForFB(int64_t fbID);
base::Result<std::vector<NeededItem>> GetTopNeededItems_DB(int64_t fbID, int64_t count);

// ---- Monthly-limited items ----------------------------------------------------------------------
struct SpecialItem {
  int64_t MaxPerMonth = 0;
  int64_t ItemID = 0;
};
void to_json(nlohmann::ordered_json& j, const SpecialItem& s);

struct limitedItem {
  int64_t ItemID = 0;
  int64_t MaxPerMonth = 0;
  std::optional<int64_t> RuleSetID;
};

base::Result<std::vector<SpecialItem>> getSpecialItemsForFB_DB(int64_t fbID, bool includeDisabled);
base::Result<std::vector<limitedItem>> getLimitedItemsForFB_DB(int64_t fbID);

}  // namespace inventory
