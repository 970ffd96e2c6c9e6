// Auto-listing: with the switch on, each unit of an item that has a keep floor is listed while its
// on-hand for redistribution lies above the floor, and unlisted once it does not.
#include <map>

#include "database/database.h"
#include "inventory/inventory.h"
#include "partners/ops/ops.h"

namespace partners {

base::Status SyncAutoListingForItem(int64_t fbID, int64_t itemID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  database::querier& q = **db;
  auto enabled = getAutoListEnabled_DB(q, fbID);
  if (!enabled) return base::Fail(enabled.error());
  if (!*enabled) return {};
  auto packs = inventory::getPackDefinitionsForItem_DB(itemID, fbID);
  if (!packs) return base::Fail(packs.error());
  auto overrides = getKeepFloorOverridesMap_DB(q, fbID, itemID);
  if (!overrides) return base::Fail(overrides.error());
  auto defaults = getKeepFloorNameDefaultsMap_DB(q, fbID);
  if (!defaults) return base::Fail(defaults.error());
  auto listings = getListingsForItem_DB(itemID, fbID);
  if (!listings) return base::Fail(listings.error());
  std::map<int64_t, CommunityPartnerProductListing> byUnit;
  for (const auto& l : *listings) byUnit[l.PackDefinitionID.value_or(0)] = l;

  struct unit {
    std::optional<int64_t> pack;
    std::string name;
  };
  std::vector<unit> units{{std::nullopt, ""}};  // the base unit first
  for (const auto& p : *packs) units.push_back({p.ID, p.Name});
  for (const auto& u : units) {
    auto floor = resolveKeepFloor(*overrides, *defaults, u.pack, u.name);
    if (!floor) continue;
    auto onHand = inventory::onHandForRedistribution_DB(q, fbID, itemID, u.pack, /*forUpdate=*/false);
    if (!onHand) return base::Fail(onHand.error());
    const int64_t surplus = *onHand - floor->Floor;
    auto existing = byUnit.find(u.pack.value_or(0));
    if (surplus > 0) {
      if (existing == byUnit.end()) {
        auto created = createListing_DB(fbID, itemID, u.pack, /*active=*/true, /*manualSuppress=*/false, std::nullopt,
                                        /*isFree=*/false);
        if (!created) return base::Fail(created.error());
        if (auto st = seedDefaultListingVisibility_DB(fbID, created->ID); !st) return st;
      } else if (!existing->second.Active && !existing->second.ManualSuppress) {
        if (auto st = setListingActive_DB(fbID, existing->second.ID, true); !st) return st;
      }
      continue;
    }
    // A suppressed listing is still switched off when the surplus is gone.
    if (existing != byUnit.end() && existing->second.Active) {
      if (auto st = setListingActive_DB(fbID, existing->second.ID, false); !st) return st;
    }
  }
  return {};
}

void runAutoListingSync(int64_t fbID, const std::vector<int64_t>& itemIDs) {
  const auto ctx = logging::ContextWithFoodbankID(logging::Context::Background(), fbID);
  for (int64_t itemID : itemIDs) {
    // A racing sync that created the same listing first ends this item with the duplicate key.
    if (auto st = SyncAutoListingForItem(fbID, itemID); !st) {
      logging::Error(ctx, "syncAutoListingAsync: failed", "module", "cpp_keep_floor", "foodbank_id", fbID, "item_id",
                     itemID, "error", st.error());
    }
  }
}

}  // namespace partners
