// The availability breakdown of an item's listings: T, L, H and A of each unit and the keep floor.
#include <map>

#include "database/database.h"
#include "inventory/inventory.h"
#include "partners/ops/ops.h"

namespace partners {

// Builds one breakdown per listing of an item and turns it into JSON.
// getListingAvailabilityBreakdown_DB reads the listings, the near-expiry window, both keep-floor
// maps and the packs once, then asks for four stock figures per listing. The gaps between
// successive figures become the excluded amounts, so T minus the three exclusions is A. A failed
// read ends the call with its error and no partial list is returned. to_json writes an absent
// optional as null, so the keys are the same for each unit.
void to_json(nlohmann::ordered_json& j, const ListingUnitAvailabilityBreakdown& b) {
  auto orNull = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j = nlohmann::ordered_json::object();
  j["listingID"] = b.ListingID;
  j["packDefinitionID"] = orNull(b.PackDefinitionID);
  j["unitName"] = orNull(b.UnitName);
  j["baseFactor"] = b.BaseFactor;
  j["available"] = b.Available;
  j["activePoolExcluded"] = b.ActivePoolExcluded;
  j["expiredOrNearExpiredExcluded"] = b.ExpiredOrNearExpiredExcluded;
  j["nearExpiredWindowDays"] = b.NearExpiredWindowDays;
  j["reservedExcluded"] = b.ReservedExcluded;
  j["keepFloor"] = orNull(b.KeepFloor);
  j["keepFloorSource"] = orNull(b.KeepFloorSource);
  j["keepFloorReduction"] = b.KeepFloorReduction;
}

base::Result<std::vector<ListingUnitAvailabilityBreakdown>> getListingAvailabilityBreakdown_DB(int64_t fbID,
                                                                                              int64_t itemID) {
  std::vector<ListingUnitAvailabilityBreakdown> out;
  auto listings = getListingsForItem_DB(itemID, fbID);
  if (!listings) return base::Fail(listings.error());
  // An item without listings is a normal empty result, returned before the read connection is
  // opened.
  if (listings->empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  database::querier& q = **db;
  auto window = inventory::getNearExpiredWindowDays_DB(q, fbID);
  if (!window) return base::Fail(window.error());
  auto overrides = getKeepFloorOverridesMap_DB(q, fbID, itemID);
  if (!overrides) return base::Fail(overrides.error());
  auto names = getKeepFloorNameDefaultsMap_DB(q, fbID);
  if (!names) return base::Fail(names.error());
  auto packs = inventory::getPackDefinitionsForItem_DB(itemID, fbID);
  if (!packs) return base::Fail(packs.error());
  // The map points into *packs, so packs must stay in place and unchanged until the loop below is
  // done.
  std::map<int64_t, const inventory::PackDefinition*> live;
  for (const auto& p : *packs) live[p.ID] = &p;

  for (const auto& l : *listings) {
    // A listing without a pack keeps the default base factor, has no unit name and resolves its
    // keep floor with an empty pack name.
    ListingUnitAvailabilityBreakdown b{.ListingID = l.ID, .PackDefinitionID = l.PackDefinitionID};
    std::string packName;
    if (l.PackDefinitionID) {
      auto it = live.find(*l.PackDefinitionID);
      if (it == live.end()) continue;  // the pack was deleted
      b.UnitName = it->second->Name;
      b.BaseFactor = it->second->BaseFactor;
      packName = it->second->Name;
    }
    const auto unit = l.PackDefinitionID;
    auto T = inventory::onHand_DB(q, fbID, itemID, unit, /*includeActive=*/true, /*forUpdate=*/false);
    if (!T) return base::Fail(T.error());
    auto L = inventory::onHand_DB(q, fbID, itemID, unit, /*includeActive=*/false, /*forUpdate=*/false);
    if (!L) return base::Fail(L.error());
    auto H = inventory::onHandForRedistribution_DB(q, fbID, itemID, unit, /*forUpdate=*/false);
    if (!H) return base::Fail(H.error());
    auto A = inventory::availableForRedistribution_DB(q, fbID, itemID, unit);
    if (!A) return base::Fail(A.error());
    // With T=100, L=90, H=70 and A=60 the exclusions are 10, 20 and 10.
    b.ActivePoolExcluded = *T - *L;
    b.ExpiredOrNearExpiredExcluded = *L - *H;
    b.ReservedExcluded = *H - *A;
    b.NearExpiredWindowDays = *window;
    auto floor = resolveKeepFloor(*overrides, *names, unit, packName);
    if (floor) {
      b.KeepFloor = floor->Floor;
      b.KeepFloorSource = floor->Source;
      // d is what H leaves above the floor. With H=70, A=60 and a floor of 20, d is 50 and the
      // reduction 10; with a floor of 5, d is 65 and nothing is cut.
      const int64_t d = *H - floor->Floor;
      b.KeepFloorReduction = *A > d ? *A - d : 0;
    }
    // nullopt means that no floor was resolved, which is kept apart from a floor of 0.
    b.Available = partnerQuantity(*A, *H, floor ? std::optional<int64_t>(floor->Floor) : std::nullopt);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace partners
