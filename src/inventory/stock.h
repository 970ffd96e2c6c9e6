#pragma once
// The history of monthly-limited items a household took.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace inventory {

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
