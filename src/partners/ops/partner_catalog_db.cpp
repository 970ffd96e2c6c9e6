// The partner catalogue: what one requester may order from one donor now, computed afresh on
// every call from listings, visibility, stock, keep floors and prices.
#include <algorithm>
#include <map>

#include "database/database.h"
#include "inventory/inventory.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/pricing.h"

namespace partners {

void to_json(nlohmann::ordered_json& j, const PartnerCatalogEntry& e) {
  j = nlohmann::ordered_json::object();
  j["listingID"] = e.ListingID;
  j["itemID"] = e.ItemID;
  j["itemName"] = e.ItemName;
  j["packDefinitionID"] = e.PackDefinitionID ? nlohmann::ordered_json(*e.PackDefinitionID) : nlohmann::ordered_json();
  j["unitName"] = e.UnitName ? nlohmann::ordered_json(*e.UnitName) : nlohmann::ordered_json();
  j["baseFactor"] = e.BaseFactor;
  j["quantityAvailable"] = e.QuantityAvailable;
  j["outOfStock"] = e.OutOfStock;
  j["price"] = e.Price ? nlohmann::ordered_json(*e.Price) : nlohmann::ordered_json();
  j["isFree"] = e.IsFree;
  j["currencyID"] = e.CurrencyID ? nlohmann::ordered_json(*e.CurrencyID) : nlohmann::ordered_json();
}

base::Result<RequesterDonorLink> approvedLinkForRequester_DB(std::string_view requesterType, int64_t requesterID,
                                                             int64_t linkID) {
  auto link = getRequesterDonorLinkByRequester_DB(linkID, requesterType, requesterID);
  if (!link) {
    if (link.error() == ErrRequesterLinkNotFound) return base::Fail(ErrCatalogAccessDenied);
    return base::Fail(link.error());
  }
  if (link->Status != kLinkApproved) return base::Fail(ErrCatalogAccessDenied);
  return std::move(*link);
}

// Each kind of row is read once for the whole catalogue (listings, visibility, items, pack units,
// floors, stock, holds and price rules), so a call costs the same few statements however many
// listings the donor offers.
base::Result<std::vector<PartnerCatalogEntry>> getPartnerCatalogForLink_DB(const RequesterDonorLink& link) {
  const int64_t fbID = link.FoodbankID;
  const std::string_view requesterType = link.RequesterType;
  const int64_t requesterID = link.RequesterID;
  std::vector<PartnerCatalogEntry> out;
  auto listings = getActiveListingsForFoodbank_DB(fbID);
  if (!listings) return base::Fail(listings.error());
  auto kept = listingsVisibleToRequester_DB(fbID, *listings, requesterType, requesterID);
  if (!kept) return base::Fail(kept.error());
  if (kept->empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  database::querier& q = **db;
  auto nameDefaults = getKeepFloorNameDefaultsMap_DB(q, fbID);
  if (!nameDefaults) return base::Fail(nameDefaults.error());

  // Items in order of first appearance, each with its listings by ascending id.
  std::vector<int64_t> itemIDs;
  std::map<int64_t, std::vector<CommunityPartnerProductListing>> byItem;
  for (const auto& l : *kept) {
    auto& v = byItem[l.ItemID];
    if (v.empty()) itemIDs.push_back(l.ItemID);
    v.push_back(l);
  }
  for (auto& [id, v] : byItem) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  }
  auto items = inventory::getItemsByIDs_DB(fbID, itemIDs);
  if (!items) return base::Fail(items.error());
  std::map<int64_t, std::string> names;
  for (const auto& it : *items) names[it.ID] = it.Name;
  std::erase_if(itemIDs, [&](int64_t id) { return !names.contains(id); });
  if (itemIDs.empty()) return out;

  auto overrides = getKeepFloorOverridesByItem_DB(q, fbID);
  if (!overrides) return base::Fail(overrides.error());
  auto packs = inventory::getPackDefinitionsForItems_DB(fbID, itemIDs);
  if (!packs) return base::Fail(packs.error());

  // The listings whose unit is live, each with its pack definition (none: the base unit).
  struct Offered {
    const CommunityPartnerProductListing* Listing;
    const inventory::PackDefinition* Pack;
  };
  std::vector<Offered> offered;
  std::vector<inventory::StockUnit> units;
  for (int64_t itemID : itemIDs) {
    const auto live = packs->find(itemID);
    for (const auto& l : byItem[itemID]) {
      const inventory::PackDefinition* p = nullptr;
      if (l.PackDefinitionID) {
        if (live == packs->end()) continue;
        auto found = std::find_if(live->second.begin(), live->second.end(),
                                  [&](const inventory::PackDefinition& d) { return d.ID == *l.PackDefinitionID; });
        if (found == live->second.end()) continue;
        p = &*found;
      }
      offered.push_back({&l, p});
      units.emplace_back(itemID, l.PackDefinitionID);
    }
  }
  if (offered.empty()) return out;
  auto figures = inventory::redistributionFigures_DB(q, fbID, units);
  if (!figures) return base::Fail(figures.error());
  auto prices = getRequesterPriceRules_DB(fbID, requesterType, requesterID);
  if (!prices) return base::Fail(prices.error());

  static const KeepFloorOverridesMap kNoOverrides;
  for (const auto& [l, p] : offered) {
    const int64_t itemID = l->ItemID;
    PartnerCatalogEntry e{.ListingID = l->ID, .ItemID = itemID, .ItemName = names[itemID],
                          .PackDefinitionID = l->PackDefinitionID};
    std::string packName;
    if (p) {
      e.UnitName = p->Name;
      e.BaseFactor = p->BaseFactor;
      packName = p->Name;
    }
    const auto& fig = figures->at({itemID, l->PackDefinitionID});
    const auto itemOverrides = overrides->find(itemID);
    auto floor = resolveKeepFloor(itemOverrides == overrides->end() ? kNoOverrides : itemOverrides->second,
                                  *nameDefaults, l->PackDefinitionID, packName);
    e.QuantityAvailable =
        partnerQuantity(fig.Available, fig.OnHand, floor ? std::optional<int64_t>(floor->Floor) : std::nullopt);
    e.OutOfStock = e.QuantityAvailable == 0;
    // The listing is the food bank's only one of its unit, so it is the unit's own price.
    const ResolvedPrice price = prices->Resolve(l->PackDefinitionID, *l);
    e.IsFree = price.IsFree;
    e.Price = price.Price;
    e.CurrencyID = price.CurrencyID;
    out.push_back(std::move(e));
  }
  // Byte order of the names, so the order is the same on every call and in every locale.
  std::sort(out.begin(), out.end(), [](const PartnerCatalogEntry& a, const PartnerCatalogEntry& b) {
    if (a.ItemName != b.ItemName) return a.ItemName < b.ItemName;
    return a.ListingID < b.ListingID;
  });
  return out;
}

base::Result<std::vector<PartnerCatalogEntry>> getPartnerCatalog_DB(std::string_view requesterType,
                                                                    int64_t requesterID, int64_t linkID) {
  auto link = approvedLinkForRequester_DB(requesterType, requesterID, linkID);
  if (!link) return base::Fail(link.error());
  return getPartnerCatalogForLink_DB(*link);
}

}  // namespace partners
