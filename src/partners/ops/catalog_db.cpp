// Listings and keep-floor overrides of pack units: the unit must be a live pack of the item.
#include <algorithm>

#include "inventory/inventory.h"
#include "partners/ops/ops.h"

namespace partners {

namespace {
// Guards the inserts that may name a pack unit. createListing_DB and createKeepFloorOverride_DB
// first ask isLivePack whether the pack is in the item's set of active pack ids, and then pass the
// row on to their insert function. A failed lookup returns its own error, kept apart from the
// invalid-pack error that each of the two has for itself.
base::Result<bool> isLivePack(int64_t itemID, int64_t fbID, int64_t packID) {
  auto ids = inventory::getActivePackDefIDSet_DB(itemID, fbID);
  if (!ids) return base::Fail(ids.error());
  return std::find(ids->begin(), ids->end(), packID) != ids->end();
}
}  // namespace

base::Result<CommunityPartnerProductListing> createListing_DB(int64_t fbID, int64_t itemID,
                                                              std::optional<int64_t> packID, bool active,
                                                              bool manualSuppress, std::optional<double> price,
                                                              bool isFree) {
  // Without a pack id there is nothing to check. An id of 0 still counts as a value, so it is
  // looked up like another id and refused when the set lacks it.
  if (packID) {
    auto live = isLivePack(itemID, fbID, *packID);
    if (!live) return base::Fail(live.error());
    if (!*live) return base::Fail(ErrListingInvalidPackUnit);
  }
  return insertListing_DB(fbID, itemID, packID, active, manualSuppress, price, isFree);
}

base::Result<KeepFloorOverride> createKeepFloorOverride_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> packID,
                                                           int64_t keepFloor) {
  if (packID) {
    auto live = isLivePack(itemID, fbID, *packID);
    if (!live) return base::Fail(live.error());
    if (!*live) return base::Fail(ErrKeepFloorInvalidPackUnit);
  }
  return insertKeepFloorOverride_DB(fbID, itemID, packID, keepFloor);
}

}  // namespace partners
