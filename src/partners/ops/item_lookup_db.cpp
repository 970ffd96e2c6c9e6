// Names of a donor's items and pack units for the partner portal.
#include <map>
#include <set>

#include "inventory/inventory.h"
#include "partners/links.h"
#include "partners/ops/ops.h"

namespace partners {

// Turns item and pack ids into display names, for a requester's lookup and for code that takes its
// name readers as callbacks. resolvePartnerItemNames_DB first finds the requester's link, takes
// the food bank from it and reads all names under that id, so the caller can't choose the donor.
// inventoryNameReaders wraps the same inventory reads for callers that pass the food bank
// themselves, with no link check.
void to_json(nlohmann::ordered_json& j, const PartnerItemLookupEntry& e) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = e.ItemID;
  // A base unit entry leaves out both pack keys instead of writing null, so readers must test for
  // the key.
  if (e.PackDefinitionID) j["pack_definition_id"] = *e.PackDefinitionID;
  j["item_name"] = e.ItemName;
  if (e.UnitName) j["unit_name"] = *e.UnitName;
}

base::Result<std::vector<PartnerItemLookupEntry>> resolvePartnerItemNames_DB(std::string_view requesterType,
                                                                             int64_t requesterID, int64_t linkID,
                                                                             const std::vector<PartnerItemLookupPair>& pairs) {
  // Comes before the check for empty input, so a link that isn't the requester's is refused even
  // when no pairs are sent.
  auto link = getRequesterDonorLinkByRequester_DB(linkID, requesterType, requesterID);
  if (!link) {
    if (link.error() == ErrRequesterLinkNotFound) return base::Fail(ErrCatalogAccessDenied);
    return base::Fail(link.error());
  }
  const int64_t fbID = link->FoodbankID;
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const auto& p : pairs) {
    // Ids of zero or less are dropped and repeats are read once: items 5, 5, 0 and 7 give the ids
    // 5 and 7.
    if (p.ItemID > 0 && seen.insert(p.ItemID).second) ids.push_back(p.ItemID);
  }
  std::vector<PartnerItemLookupEntry> out;
  if (ids.empty()) return out;
  auto items = inventory::getItemsByIDs_DB(fbID, ids);
  if (!items) return base::Fail(items.error());
  std::map<int64_t, std::string> names;
  for (const auto& it : *items) names[it.ID] = it.Name;
  std::map<int64_t, std::map<int64_t, std::string>> packsByItem;  // read once per item
  // Walks the pairs, not the ids, so the output keeps the input order and a repeated pair gives a
  // repeated entry. Skipped pairs make it shorter than the input, so match entries by id, not by
  // position.
  for (const auto& p : pairs) {
    auto name = names.find(p.ItemID);
    if (name == names.end()) continue;
    if (!p.PackDefinitionID) {
      out.push_back(PartnerItemLookupEntry{.ItemID = p.ItemID, .ItemName = name->second});
      continue;
    }
    // Packs are read when a pair first names one for the item, so base unit lookups cost no pack
    // query.
    auto packs = packsByItem.find(p.ItemID);
    if (packs == packsByItem.end()) {
      auto defs = inventory::getPackDefinitionsForItem_DB(p.ItemID, fbID);
      if (!defs) return base::Fail(defs.error());
      std::map<int64_t, std::string> m;
      for (const auto& d : *defs) m[d.ID] = d.Name;
      packs = packsByItem.emplace(p.ItemID, std::move(m)).first;
    }
    // The search stays within this item's packs, so a pack id that belongs to another item is left
    // out.
    auto unit = packs->second.find(*p.PackDefinitionID);
    if (unit == packs->second.end()) continue;
    out.push_back(PartnerItemLookupEntry{
        .ItemID = p.ItemID, .PackDefinitionID = p.PackDefinitionID, .ItemName = name->second, .UnitName = unit->second});
  }
  return out;
}

PartnerNameReaders inventoryNameReaders() {
  return PartnerNameReaders{
      .ItemName = [](int64_t fbID, int64_t itemID) -> base::Result<std::optional<std::string>> {
        auto items = inventory::getItemsByIDs_DB(fbID, {itemID});
        if (!items) return base::Fail(items.error());
        // An item that isn't found is an empty optional, not an error; errors are kept for failed
        // reads.
        if (items->empty()) return std::optional<std::string>{};
        return std::optional<std::string>{items->front().Name};
      },
      .PackNames = [](int64_t fbID, int64_t itemID) -> base::Result<std::map<int64_t, std::string>> {
        // The inventory call takes the item first and the food bank second, the reverse of this
        // callback. Both are plain int64_t, so a swap would still compile.
        auto packs = inventory::getPackDefinitionsForItem_DB(itemID, fbID);
        if (!packs) return base::Fail(packs.error());
        std::map<int64_t, std::string> names;
        for (const auto& p : *packs) names[p.ID] = p.Name;
        return names;
      }};
}

}  // namespace partners
