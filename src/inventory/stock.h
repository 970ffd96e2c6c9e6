#pragma once
// Stock of the active pool as checkout changes it, the inventory transaction log, and the history
// of monthly-limited items a household took.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
}

namespace inventory {

// Adds the signed change to the item's active pool inside the caller's transaction; no lower bound.
base::Status changeItemInventory_DB(int64_t itemID, int64_t change, database::Tx& tx);

// One row of the inventory transaction log, inside the caller's transaction; absent values are NULL.
struct InventoryTransaction {
  int64_t foodbankID = 0;
  int64_t itemID = 0;
  int64_t change = 0;
  int64_t newTotal = 0;
  int64_t volunteerID = 0;
  std::string type;
  std::optional<int64_t> locationID;
  std::optional<int64_t> referenceID;
  std::optional<int64_t> packUnitID;
  std::optional<int64_t> packQty;
  std::optional<std::string> notes;
};
base::Status logInventoryTransactionWithPack_DB(database::Tx& tx, const InventoryTransaction& t);

// One take of a monthly-limited item.
struct SpecialItemHistory {
  int64_t ItemID = 0;
  int64_t FamilyID = 0;
  int64_t UnixTime = 0;
  int64_t Qty = 0;
};
void to_json(nlohmann::json& j, const SpecialItemHistory& h);
void to_json(nlohmann::ordered_json& j, const SpecialItemHistory& h);

// The household's takes at or after the start (Unix seconds), read pool.
base::Result<std::vector<SpecialItemHistory>> getSpecialItemHistoryForFamily_DB(int64_t familyID, int64_t start);

}  // namespace inventory
