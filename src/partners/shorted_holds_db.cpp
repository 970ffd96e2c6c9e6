// Short holds on items whose active pool has stock, the follow-up's hold, and the partner name
// resolver that the lists and reports share.
#include <fmt/format.h>

#include "database/database.h"
#include "partners/holds.h"
#include "partners/links.h"
#include "partners/partners.h"

namespace partners {

// Finds active reservations that have been allocated less than they asked for, either as a list
// for items with stock in the active pool or as one hold for the follow-up. The list query returns
// flat rows, which the loop turns into items with lines, filling in each requester's name through
// partnerNameResolver. The two to_json functions give the result its JSON form, the item's calling
// the line's for each entry. Both queries run on a read-only connection and are bound to the given
// food bank.
void to_json(nlohmann::ordered_json& j, const ShortedHoldLine& l) {
  j = nlohmann::ordered_json::object();
  j["reservation_id"] = l.ReservationID;
  j["request_id"] = l.RequestID;
  // The key is present even without a pack definition and then holds null, so clients can rely on
  // the field.
  j["pack_definition_id"] = l.PackDefinitionID ? nlohmann::ordered_json(*l.PackDefinitionID) : nlohmann::ordered_json();
  j["qty"] = l.Qty;
  j["allocated_qty"] = l.AllocatedQty;
  j["shortfall_qty"] = l.ShortfallQty;
  j["base_factor"] = l.BaseFactor;
  j["requester_name"] = l.RequesterName;
}

void to_json(nlohmann::ordered_json& j, const ShortedHoldItem& i) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = i.ItemID;
  j["item_name"] = i.ItemName;
  j["active_pool_qty"] = i.ActivePoolQty;
  j["lines"] = nlohmann::ordered_json::array();
  for (const auto& l : i.Lines) j["lines"].push_back(l);
}

// The cache key joins type and id because the same number can occur under both types: "agency:12"
// and "foodbank:12" are different partners. A partner without a link resolves to an empty name,
// which is cached too; a failed lookup is not, so the next call tries again.
base::Result<std::string> partnerNameResolver::resolve(std::string_view requesterType, int64_t requesterID) {
  const std::string key = fmt::format("{}:{}", requesterType, requesterID);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto link = getRequesterDonorLinkByFoodbankRequester_DB(fbID_, requesterType, requesterID);
  if (!link) return base::Fail(link.error());
  std::string name = *link ? (*link)->RequesterDisplayName : std::string();
  cache_[key] = name;
  return name;
}

// The inner join on items drops holds whose item is deleted or has no stock. The join on pack
// definitions is a LEFT JOIN, so a hold without a pack stays in and gets factor 1.
constexpr std::string_view kShortedHolds =
    "SELECT r.id, r.request_id, r.item_id, i.name, i.currentInventory, r.pack_definition_id, r.qty, r.allocated_qty, "
    "COALESCE(pd.base_factor, 1), q.requester_type, q.requester_id FROM community_partner_reservation r "
    "JOIN items i ON i.id = r.item_id AND i.fbID = r.foodbank_id AND i.deletedAt = 0 AND i.currentInventory > 0 "
    "JOIN community_partner_request q ON q.id = r.request_id "
    "LEFT JOIN pack_definitions pd ON r.pack_definition_id <> 0 AND pd.id = r.pack_definition_id "
    "WHERE r.foodbank_id = ? AND r.status = 'ACTIVE' AND r.allocated_qty < r.qty ORDER BY i.name, r.id";

base::Result<std::vector<ShortedHoldItem>> listShortedHoldsWithActiveStock_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kShortedHolds, fbID);
  if (!rows) return base::Fail(rows.error());
  partnerNameResolver names(fbID);
  std::vector<ShortedHoldItem> out;
  while (rows->Next()) {
    ShortedHoldLine l;
    int64_t itemID = 0, pool = 0, pack = 0;
    std::string itemName, type;
    int64_t requester = 0;
    if (auto st = rows->Scan(l.ReservationID, l.RequestID, itemID, itemName, pool, pack, l.Qty, l.AllocatedQty,
                             l.BaseFactor, type, requester);
        !st) {
      return base::Fail(st.error());
    }
    // The column uses 0 for no pack; leaving the optional empty turns that into null in the JSON.
    if (pack != 0) l.PackDefinitionID = pack;
    if (l.BaseFactor <= 0) l.BaseFactor = 1;
    // With 10 asked for and 4 allocated the shortfall is 6. It cannot be 0 or less, since the
    // query keeps only rows with allocated_qty below qty.
    l.ShortfallQty = l.Qty - l.AllocatedQty;
    auto name = names.resolve(type, requester);
    if (!name) return base::Fail(name.error());
    l.RequesterName = std::move(*name);
    if (out.empty() || out.back().ItemID != itemID) {
      out.push_back(ShortedHoldItem{.ItemID = itemID, .ItemName = itemName, .ActivePoolQty = pool});
    }
    out.back().Lines.push_back(std::move(l));
  }
  return out;
}

constexpr std::string_view kShortedHold =
    "SELECT item_id, pack_definition_id, request_id, qty - allocated_qty FROM community_partner_reservation "
    "WHERE id = ? AND foodbank_id = ? AND status = 'ACTIVE' AND allocated_qty < qty";

// Unlike the list, this does not look at the item's stock. An unknown id, another food bank's
// hold, one that is no longer active and one allocated in full all end in ErrShortedHoldNotFound.
base::Result<ShortedHoldForFollowUp> shortedHoldForFollowUp_DB(int64_t fbID, int64_t holdID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kShortedHold, holdID, fbID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(ErrShortedHoldNotFound);
  ShortedHoldForFollowUp h;
  int64_t pack = 0;
  if (auto st = rows->Scan(h.ItemID, pack, h.RequestID, h.Shortfall); !st) return base::Fail(st.error());
  if (pack != 0) h.PackUnitID = pack;
  return h;
}

}  // namespace partners
