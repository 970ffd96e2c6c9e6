#pragma once
// The tenant record, with the fields the accounts layer reads so far.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/geocoding.h"

namespace database {
class Tx;
}

namespace foodbanks {

struct FoodBank {
  int64_t ID = 0;
  std::string Name;
  std::string Address;
  std::string City;
  std::string PostalCode;
  std::optional<std::string> Phone;
  std::string Email;
  double Lat = 0;
  double Lng = 0;
  int64_t Status = 0;  // membership state where a list fills it; left out of JSON when 0

  // The coordinates of "Address, City PostalCode" through core::latLngLookup.
  base::Result<core::LatLng> calculateCords() const;
};

void to_json(nlohmann::json& j, const FoodBank& fb);
void from_json(const nlohmann::json& j, FoodBank& fb);

// Deletes the membership of volunteerID at fbID and records who did it. Inside tx it neither
// commits nor rolls back; without one it runs in a transaction of its own.
base::Status removeVolunteerFromFoodbank_DB(int64_t fbID, int64_t volunteerID, int64_t actingVolunteerID,
                                            const std::string& clientIP, database::Tx* tx);

}  // namespace foodbanks
