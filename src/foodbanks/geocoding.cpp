#include "foodbanks/geocoding.h"

#include <fmt/format.h>

#include "foodbanks/foodbank.h"

namespace foodbanks {

base::Result<core::LatLng> FoodBank::calculateCords() const {
  return core::latLngLookup(fmt::format("{}, {} {}", Address, City, PostalCode));
}

base::Status FoodBank::updateLatLngFromAddress() {
  auto cords = calculateCords();
  if (!cords) return base::Fail(cords.error());
  Lat = cords->Lat;
  Lng = cords->Lng;
  return {};
}

void calculateAllFBLatLng(bool activeOnly) {
  auto banks = getAllFoodbanks_DB(activeOnly);
  if (!banks) {
    logging::Plain().Print(fmt::format("Error getting all foodbanks from DB, error {}\n", banks.error().message));
    return;
  }
  for (auto& fb : *banks) {
    if (fb.Lat != 0 || fb.Lng != 0) continue;
    // One address the service cannot place must not keep the food banks after it without
    // coordinates until the next start, so the pass logs it and goes on.
    if (auto st = fb.updateLatLngFromAddress(); !st) {
      logging::Plain().Print(
          fmt::format("Error getting lat and lng for foodbank {} with address {}\n", fb.Name, fb.Address));
      logging::Plain().Print(fmt::format("Error {}\n", st.error().message));
      continue;
    }
    // Only the coordinates are written: the row listed a moment ago may have been edited since.
    if (auto st = updateFoodbankLatLng_DB(fb.ID, fb.Lat, fb.Lng); !st) {
      logging::Plain().Print(fmt::format("Error updating foodbank {} in database\n", fb.Name));
      logging::Plain().Print(fmt::format("Error {}\n", st.error().message));
      return;
    }
  }
}

}  // namespace foodbanks
