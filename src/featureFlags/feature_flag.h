#pragma once
// One per-food-bank switch as the featureFlags table holds it.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace featureFlags {

struct FeatureFlag {
  int64_t FoodBankID = 0;
  std::string Name;
  int Value = 0;
};
inline void to_json(nlohmann::ordered_json& j, const FeatureFlag& f) {
  j = nlohmann::ordered_json::object();
  j["fb_id"] = f.FoodBankID;
  j["name"] = f.Name;
  j["value"] = f.Value;
}

}  // namespace featureFlags
