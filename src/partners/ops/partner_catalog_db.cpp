// The partner catalogue: what one requester may order from one donor now, computed afresh on
// every call from listings, visibility, stock, keep floors and prices.
#include <algorithm>
#include <map>

#include "database/database.h"
#include "http/json_text.h"
#include "inventory/inventory.h"
#include "inventory/sql_lists.h"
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

std::string partnerCatalogJSONText(const std::vector<PartnerCatalogEntry>& entries) {
  std::string out;
  out.reserve(2 + entries.size() * 224);
  http::JSONWriter w(out);
  w.BeginArray();
  for (const auto& e : entries) {
    // Key for key the to_json form above.
    w.BeginObject();
    w.Field("listingID", e.ListingID);
    w.Field("itemID", e.ItemID);
    w.Field("itemName", e.ItemName);
    w.Key("packDefinitionID").IntOrNull(e.PackDefinitionID);
    w.Key("unitName");
    if (e.UnitName) {
      w.String(*e.UnitName);
    } else {
      w.Null();
    }
    w.Field("baseFactor", e.BaseFactor);
    w.Field("quantityAvailable", e.QuantityAvailable);
    w.Field("outOfStock", e.OutOfStock);
    w.Key("price");
    if (e.Price) {
      w.Double(*e.Price);
    } else {
      w.Null();
    }
    w.Field("isFree", e.IsFree);
    w.Key("currencyID").IntOrNull(e.CurrencyID);
    w.EndObject();
  }
  w.EndArray();
  return out;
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

namespace {

// A listed item's name and its live pack units (none listed: the base unit only).
struct CatalogueUnit {
  int64_t ID = 0;
  std::string Name;
  int64_t BaseFactor = 0;
};
struct CatalogueItem {
  std::string Name;
  std::vector<CatalogueUnit> Packs;
};

// The live items among these with their live pack units, in one read per chunk of ids.
base::Result<std::map<int64_t, CatalogueItem>> catalogueItems_DB(database::querier& q, int64_t fbID,
                                                                 const std::vector<int64_t>& itemIDs) {
  std::map<int64_t, CatalogueItem> out;
  for (const auto& chunk : inventory::idChunks(itemIDs)) {
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : chunk) args.emplace_back(id);
    auto rows = q.Query("SELECT i.id, i.name, p.id, p.name, p.base_factor FROM items i "
                        "LEFT JOIN pack_definitions p ON p.item_id = i.id AND p.fbID = i.fbID AND p.deletedAt = 0 "
                        "WHERE i.fbID = ? AND i.deletedAt = 0 AND i.id IN (" +
                            inventory::placeholders(chunk.size()) + ")",
                        args);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      int64_t itemID = 0;
      std::string name;
      std::optional<int64_t> packID, factor;
      std::optional<std::string> packName;
      if (auto st = rows->Scan(itemID, name, packID, packName, factor); !st) return base::Fail(st.error());
      CatalogueItem& it = out[itemID];
      if (it.Name.empty()) it.Name = std::move(name);
      if (packID) it.Packs.push_back({*packID, packName.value_or(""), factor.value_or(0)});
    }
  }
  return out;
}

// The live items of the listings as read with them, each with those of its live pack units that
// are listed (all the catalogue looks up).
std::map<int64_t, CatalogueItem> catalogueItemsOfLink(const LinkListings& link) {
  std::map<int64_t, CatalogueItem> out;
  for (size_t i = 0; i < link.Listings.size(); ++i) {
    const ListedUnit& u = link.Units[i];
    if (!u.ItemName) continue;
    CatalogueItem& it = out[link.Listings[i].ItemID];
    if (it.Name.empty()) it.Name = *u.ItemName;
    if (u.PackID) it.Packs.push_back({*u.PackID, u.PackName, u.BaseFactor});
  }
  return out;
}

// The catalogue of these listings (visible to the requester, by item and then id): each further kind
// of row (items with their pack units unless the caller has them, floors, stock, holds and price
// rules) is read once for all of them, so a call costs the same few statements however many
// listings the donor offers.
base::Result<std::vector<PartnerCatalogEntry>> catalogueOfListings_DB(
    database::querier& q, int64_t fbID, std::string_view requesterType, int64_t requesterID,
    const std::vector<CommunityPartnerProductListing>& listings,
    std::optional<std::map<int64_t, CatalogueItem>> knownItems = std::nullopt) {
  std::vector<PartnerCatalogEntry> out;
  if (listings.empty()) return out;

  std::map<int64_t, CatalogueItem> items;
  if (knownItems) {
    items = std::move(*knownItems);
  } else {
    // The listed items, ascending (the listings come by item, then id).
    std::vector<int64_t> itemIDs;
    for (const auto& l : listings) {
      if (itemIDs.empty() || itemIDs.back() != l.ItemID) itemIDs.push_back(l.ItemID);
    }
    auto read = catalogueItems_DB(q, fbID, itemIDs);
    if (!read) return base::Fail(read.error());
    items = std::move(*read);
  }
  if (items.empty()) return out;
  auto floors = getKeepFloorRules_DB(q, fbID);
  if (!floors) return base::Fail(floors.error());

  // The listings whose item and unit are live, each with its pack unit (none: the base unit).
  struct Offered {
    const CommunityPartnerProductListing* Listing;
    const CatalogueItem* Item;
    const CatalogueUnit* Pack;
  };
  std::vector<Offered> offered;
  std::vector<inventory::StockUnit> units;
  std::map<int64_t, int64_t> factors;  // of the offered packs, as read with them
  offered.reserve(listings.size());
  units.reserve(listings.size());
  for (const auto& l : listings) {
    const auto it = items.find(l.ItemID);
    if (it == items.end()) continue;
    const CatalogueUnit* p = nullptr;
    if (l.PackDefinitionID) {
      const auto& packs = it->second.Packs;
      auto found = std::find_if(packs.begin(), packs.end(),
                                [&](const CatalogueUnit& u) { return u.ID == *l.PackDefinitionID; });
      if (found == packs.end()) continue;
      p = &*found;
      factors.emplace(p->ID, p->BaseFactor);
    }
    offered.push_back({&l, &it->second, p});
    units.emplace_back(l.ItemID, l.PackDefinitionID);
  }
  if (offered.empty()) return out;
  auto figures = inventory::redistributionFigures_DB(q, fbID, units, factors);
  if (!figures) return base::Fail(figures.error());
  auto prices = getRequesterPriceRules_DB(q, fbID, requesterType, requesterID);
  if (!prices) return base::Fail(prices.error());

  static const KeepFloorOverridesMap kNoOverrides;
  static const std::string kNoPackName;
  out.reserve(offered.size());
  for (const auto& [l, item, p] : offered) {
    const int64_t itemID = l->ItemID;
    PartnerCatalogEntry e{.ListingID = l->ID, .ItemID = itemID, .ItemName = item->Name,
                          .PackDefinitionID = l->PackDefinitionID};
    if (p) {
      e.UnitName = p->Name;
      e.BaseFactor = p->BaseFactor;
    }
    const auto& fig = figures->at({itemID, l->PackDefinitionID});
    const auto itemOverrides = floors->OverridesByItem.find(itemID);
    auto floor =
        resolveKeepFloor(itemOverrides == floors->OverridesByItem.end() ? kNoOverrides : itemOverrides->second,
                         floors->NameDefaults, l->PackDefinitionID, p ? p->Name : kNoPackName);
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

}  // namespace

base::Result<std::vector<PartnerCatalogEntry>> getPartnerCatalogForLink_DB(const RequesterDonorLink& link) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto listings = visibleActiveListings_DB(**db, link.FoodbankID, link.RequesterType, link.RequesterID);
  if (!listings) return base::Fail(listings.error());
  return catalogueOfListings_DB(**db, link.FoodbankID, link.RequesterType, link.RequesterID, *listings);
}

base::Result<std::vector<PartnerCatalogEntry>> getPartnerCatalog_DB(std::string_view requesterType,
                                                                    int64_t requesterID, int64_t linkID) {
  // Every read below goes to the read pool: one connection serves them all, taken once.
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto pin = (*db)->PinConnection();
  // The link and its listings in one read, as approvedLinkForRequester_DB and
  // getPartnerCatalogForLink_DB read them.
  auto link = linkWithVisibleListings_DB(**db, linkID, requesterType, requesterID);
  if (!link) return base::Fail(link.error());
  if (!*link || (*link)->Status != kLinkApproved) return base::Fail(ErrCatalogAccessDenied);
  return catalogueOfListings_DB(**db, (*link)->FoodbankID, (*link)->RequesterType, (*link)->RequesterID,
                                (*link)->Listings, catalogueItemsOfLink(**link));
}

}  // namespace partners
