#pragma once
// The food bank, the tenant record.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/geocoding.h"

namespace foodbanks {

struct FoodBank {
  int64_t ID = 0;
  std::string Name;
  std::string Address;
  std::string City;
  std::string PostalCode;
  double Lat = 0;
  double Lng = 0;

  // The coordinates of "Address, City PostalCode" through core::latLngLookup.
  base::Result<core::LatLng> calculateCords() const;
};

}  // namespace foodbanks
