#include "foodbanks/geocoding.h"

#include <fmt/format.h>

#include "foodbanks/foodbank.h"

namespace foodbanks {

base::Result<core::LatLng> FoodBank::calculateCords() const {
  return core::latLngLookup(fmt::format("{}, {} {}", Address, City, PostalCode));
}

void calculateAllFBLatLng(bool) {}

}  // namespace foodbanks
