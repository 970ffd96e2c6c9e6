// The active pool's count, the inventory transaction log and the special-item history.
#include "database/database.h"
#include "inventory/stock.h"

namespace inventory {

constexpr std::string_view kChangePool = "UPDATE items SET currentInventory = currentInventory + ? WHERE id = ?";

base::Status changeItemInventory_DB(int64_t itemID, int64_t change, database::Tx& tx) {
  auto r = tx.Exec(kChangePool, change, itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

constexpr std::string_view kInsertTransaction =
    "INSERT INTO inventory_transactions (foodbank_id, item_id, location_id, change_amount, new_total, volunteer_id, "
    "created_at, transaction_type, reference_id, pack_unit_id, pack_qty, notes) "
    "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(), ?, ?, ?, ?, ?)";

base::Status logInventoryTransactionWithPack_DB(database::Tx& tx, const InventoryTransaction& t) {
  auto r = tx.Exec(kInsertTransaction, t.foodbankID, t.itemID, t.locationID, t.change, t.newTotal, t.volunteerID,
                   t.type, t.referenceID, t.packUnitID, t.packQty, t.notes);
  if (!r) return base::Fail(r.error());
  return {};
}

namespace {
template <class J>
void historyToJSON(J& j, const SpecialItemHistory& h) {
  j = J::object();
  j["itemID"] = h.ItemID;
  j["familyID"] = h.FamilyID;
  j["unixTime"] = h.UnixTime;
  j["qty"] = h.Qty;
}
}  // namespace

void to_json(nlohmann::json& j, const SpecialItemHistory& h) { historyToJSON(j, h); }
void to_json(nlohmann::ordered_json& j, const SpecialItemHistory& h) { historyToJSON(j, h); }

constexpr std::string_view kSelectHistory =
    "SELECT idSpecialItem, familyID, unixTime, qty FROM specialItemHistory WHERE familyID = ? AND unixTime >= ?";

base::Result<std::vector<SpecialItemHistory>> getSpecialItemHistoryForFamily_DB(int64_t familyID, int64_t start) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectHistory, familyID, start);
  if (!rows) return base::Fail(rows.error());
  std::vector<SpecialItemHistory> out;
  while (rows->Next()) {
    SpecialItemHistory h;
    if (auto st = rows->Scan(h.ItemID, h.FamilyID, h.UnixTime, h.Qty); !st) return base::Fail(st.error());
    out.push_back(h);
  }
  return out;
}

}  // namespace inventory
