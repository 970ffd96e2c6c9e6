#pragma once
// Networked scales: the readings an outside scale service publishes, and which food banks own a scale.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace inventory {

struct Weight {
  double Value = 0;
  std::string Units;
};
inline void to_json(nlohmann::ordered_json& j, const Weight& w) { j = nlohmann::ordered_json{{"value", w.Value}, {"units", w.Units}}; }
inline void from_json(const nlohmann::ordered_json& j, Weight& w) {
  j.at("value").get_to(w.Value);
  j.at("units").get_to(w.Units);
}

// One message on "foodbank-pub:scale_updates".
struct ScaleWeightEvent {
  int64_t ScaleID = 0;
  inventory::Weight Weight;
};
inline void to_json(nlohmann::ordered_json& j, const ScaleWeightEvent& e) {
  j = nlohmann::ordered_json::object();
  j["scale_id"] = e.ScaleID;
  j["weight"] = e.Weight;
}
inline void from_json(const nlohmann::ordered_json& j, ScaleWeightEvent& e) {
  j.at("scale_id").get_to(e.ScaleID);
  j.at("weight").get_to(e.Weight);
}

struct Scale {
  int64_t ID = 0;
  std::string Name;  // the friendly name, else the scale's own identifier
  int64_t FoodbankID = 0;
};
inline void to_json(nlohmann::ordered_json& j, const Scale& s) {
  j = nlohmann::ordered_json{{"id", s.ID}, {"name", s.Name}, {"foodbankID", s.FoodbankID}};
}

// The food bank's scales, through the devices it owns (read pool).
base::Result<std::vector<Scale>> getScalesForFoodbank_DB(int64_t fbID);
// The key under which the scale service keeps a scale's last reading.
std::string scaleWeightKey(int64_t scaleID);

// The distinct food banks that own the scale (empty for an unknown scale).
base::Result<std::vector<int64_t>> getFoodbankIDsByScaleID_DB(int64_t scaleID);

}  // namespace inventory
