// Lots: the row operations and readers, an item save's lot edits, and the stock dashboard.
#include <map>
#include <set>

#include "base/clock.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"

namespace inventory {

// ExpireUnix counts seconds. A zero comes out as the epoch itself, so callers must test the field
// for a missing date, as kExpiringStats does with expire_date > 0.
base::TimePoint Inventory::GetExpireTime() const { return base::TimePoint{std::chrono::seconds{ExpireUnix}}; }

// Loaded on first use and kept in item_, which owns the object; the caller gets a borrowed pointer
// and must not delete it. A failed load stores nothing, so the next call tries again.
base::Result<const Item*> Inventory::GetItem() const {
  if (!item_) {
    auto item = getItemByID(ItemID, /*includeDisabledLimit=*/false);
    if (!item) return base::Fail(item.error());
    item_ = std::make_shared<const Item>(std::move(*item));
  }
  return item_.get();
}

// Same lazy scheme as GetItem, with the food bank kept in foodBank_.
base::Result<const foodbanks::FoodBank*> Inventory::GetFoodBank() const {
  if (!foodBank_) {
    auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), FoodBankID);
    if (!fb) return base::Fail(fb.error());
    foodBank_ = std::make_shared<const foodbanks::FoodBank>(std::move(*fb));
  }
  return foodBank_.get();
}

constexpr std::string_view kCreateLot =
    "INSERT INTO inventory (location, expire_date, qty, itemID, FoodBankID, capacity, pack_unit_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Every editable column is overwritten, so the object must be fully filled before an update: a
// field left at its default replaces the stored value.
constexpr std::string_view kUpdateLot =
    "UPDATE inventory SET location = ?, expire_date = ?, qty = ?, itemID = ?, FoodBankID = ?, capacity = ?, "
    "pack_unit_id = ? WHERE id = ?";
constexpr std::string_view kSoftDeleteLot = "UPDATE inventory SET deleted_at = ? WHERE id = ?";

// A transaction is required, so a lot cannot be written outside the save it belongs to. On success
// ID takes the new row's id, which UpdateInventoryLocations then puts in its log entry.
base::Status Inventory::CreateNewInventory(database::Tx* tx) {
  if (tx == nullptr) return base::Fail(ErrNoTransaction);
  auto r = tx->Exec(kCreateLot, Location, ExpireUnix, Quantity, ItemID, FoodBankID, Capacity, PackUnitID);
  if (!r) return base::Fail(r.error());
  ID = r->lastInsertId;
  return {};
}

base::Status Inventory::UpdateInventoryInDB(database::Tx* tx) const {
  if (tx == nullptr) return base::Fail(ErrNoTransaction);
  if (auto r = tx->Exec(kUpdateLot, Location, ExpireUnix, Quantity, ItemID, FoodBankID, Capacity, PackUnitID, ID); !r) {
    return base::Fail(r.error());
  }
  return {};
}

// The row stays, with its last quantity, and merely gets a deletion time; the lot readers leave it
// out through deleted_at IS NULL. The object itself is not changed.
base::Status Inventory::SoftDeleteInventoryFromDB(database::Tx* tx) const {
  if (tx == nullptr) return base::Fail(ErrNoTransaction);
  if (auto r = tx->Exec(kSoftDeleteLot, base::NowUnix(), ID); !r) return base::Fail(r.error());
  return {};
}

namespace {

// The column order is a contract with scanLot, which reads by position; change both together.
constexpr std::string_view kLotColumns =
    "SELECT id, location, expire_date, qty, capacity, itemID, FoodBankID, pack_unit_id FROM inventory ";

base::Result<Inventory> scanLot(database::rowScanner& row) {
  Inventory l;
  if (auto st = row.Scan(l.ID, l.Location, l.ExpireUnix, l.Quantity, l.Capacity, l.ItemID, l.FoodBankID, l.PackUnitID);
      !st) {
    return base::Fail(st.error());
  }
  return l;
}

// Taking a querier lets the same reader serve the read-only handle and an open transaction. The
// statement must start with kLotColumns and have exactly one parameter.
base::Result<std::vector<Inventory>> queryLots(database::querier& q, std::string_view sql, int64_t arg) {
  auto rows = q.Query(sql, arg);
  if (!rows) return base::Fail(rows.error());
  std::vector<Inventory> out;
  while (rows->Next()) {
    auto l = scanLot(*rows);
    if (!l) return base::Fail(l.error());
    out.push_back(std::move(*l));
  }
  return out;
}

}  // namespace

const std::string kLotsOfItem = std::string(kLotColumns) + "WHERE itemID = ? AND deleted_at IS NULL ORDER BY id";
const std::string kLotsOfFB = std::string(kLotColumns) + "WHERE FoodBankID = ? AND deleted_at IS NULL ORDER BY id";

base::Result<std::vector<Inventory>> GetInventoryForItem_DB(int64_t itemID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return queryLots(**db, kLotsOfItem, itemID);
}

// Items without live lots get no key, so look them up with find rather than at. Within an item the
// lots keep the id order of the query.
base::Result<std::map<int64_t, std::vector<Inventory>>> GetInventoryMapForFoodBank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto lots = queryLots(**db, kLotsOfFB, fbID);
  if (!lots) return base::Fail(lots.error());
  std::map<int64_t, std::vector<Inventory>> out;
  // std::move is just a cast here, so l.ItemID is still intact when it is used as the key.
  for (auto& l : *lots) out[l.ItemID].push_back(std::move(l));
  return out;
}

// On failure InventoryLocations keeps its former content, since it is replaced only after a
// successful read.
base::Status Item::LoadInventory() {
  auto lots = GetInventoryForItem_DB(ID);
  if (!lots) return base::Fail(lots.error());
  InventoryLocations = std::move(*lots);
  return {};
}

base::Result<std::vector<Inventory>> Item::GetInventory() const { return GetInventoryForItem_DB(ID); }

// Brings the stored lots in line with InventoryLocations and returns the differences as entries,
// without logging them itself. Say lots 1 (qty 5) and 2 (qty 3) are stored and the edit holds lot
// 1 with qty 8 and a new lot with qty 4: the entries are +4 for the new lot, -3 for lot 2 and +3
// for lot 1. An empty InventoryLocations retires every live lot of the item.
base::Result<std::vector<LocationLogEntry>> Item::UpdateInventoryLocations(database::Tx* tx) {
  std::vector<LocationLogEntry> entries;
  auto st = database::InTx(tx, [&](database::Tx& t) -> base::Status {
    // Item and food bank are forced onto each lot, whatever the edit carried, before any row is
    // written.
    for (auto& l : InventoryLocations) {
      l.ItemID = ID;
      l.FoodBankID = FbID;
    }
    // The current lots as the main database holds them, inside the save's transaction.
    auto current = queryLots(t, kLotsOfItem, ID);
    if (!current) return base::Fail(current.error());
    // The pointers refer to elements of current, which must not be changed or moved while stored
    // is in use.
    std::map<int64_t, const Inventory*> stored;
    for (const auto& l : *current) stored.emplace(l.ID, &l);
    std::set<int64_t> edited;
    for (const auto& l : InventoryLocations) edited.insert(l.ID);

    for (auto& l : InventoryLocations) {  // added
      // An id that is not among the live lots, such as 0 or that of a retired lot, means a new
      // row; the id given is then replaced by the inserted one.
      if (stored.contains(l.ID)) continue;
      if (auto s = l.CreateNewInventory(&t); !s) return s;
      if (l.Quantity != 0) {
        entries.push_back({.LocationID = l.ID, .Delta = l.Quantity, .NewTotal = l.Quantity, .PackUnitID = l.PackUnitID});
      }
    }
    for (const auto& l : *current) {  // removed
      if (edited.contains(l.ID)) continue;
      if (auto s = l.SoftDeleteInventoryFromDB(&t); !s) return s;
      if (l.Quantity > 0) {
        entries.push_back({.LocationID = l.ID, .Delta = -l.Quantity, .NewTotal = 0, .PackUnitID = l.PackUnitID});
      }
    }
    for (const auto& l : InventoryLocations) {  // kept
      auto it = stored.find(l.ID);
      // Lots inserted above now carry fresh ids that are missing from stored, so they are skipped
      // here and not logged twice.
      if (it == stored.end()) continue;
      const Inventory& old = *it->second;
      // Written even when the quantity is equal, because place, expiry or capacity may have
      // changed; those edits produce no entry.
      if (auto s = l.UpdateInventoryInDB(&t); !s) return s;
      if (l.Quantity != old.Quantity) {
        entries.push_back({.LocationID = l.ID, .Delta = l.Quantity - old.Quantity, .NewTotal = l.Quantity,
                           .PackUnitID = l.PackUnitID});
      }
      // A unit change gets its own entry with Delta 0, next to a quantity entry if both changed.
      if (l.PackUnitID != old.PackUnitID) {
        entries.push_back({.LocationID = l.ID, .Delta = 0, .NewTotal = l.Quantity, .PackUnitChanged = true,
                           .NewPackUnitID = l.PackUnitID});
      }
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return entries;
}

// ---- Dashboard ----------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const InventoryStats& s) {
  j = nlohmann::ordered_json::object();
  j["total_items_tracked"] = s.TotalItemsTracked;
  j["items_at_zero_stock"] = s.ItemsAtZeroStock;
  j["items_expiring_7_days"] = s.ItemsExpiring7Days;
  j["items_expiring_30_days"] = s.ItemsExpiring30Days;
  j["total_active_weight_kg"] = s.TotalActiveWeightKG;
  j["items_below_reorder_threshold"] = s.ItemsBelowReorderThreshold;
}

void to_json(nlohmann::ordered_json& j, const LowStockItem& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["current_total"] = s.CurrentTotal;
  j["reorder_threshold"] = s.ReorderThreshold;
  j["shortage"] = s.Shortage;
}

// SUM over no rows is NULL, so COALESCE turns an empty food bank into zeros. The casts bring the
// DECIMAL sums back to integers for the scan, and an item without a reorder threshold never counts
// as below it.
constexpr std::string_view kItemStats =
    "SELECT CAST(COUNT(*) AS SIGNED), CAST(COALESCE(SUM(currentInventory = 0), 0) AS SIGNED), "
    "COALESCE(SUM(currentInventory * weightKG), 0), "
    "CAST(COALESCE(SUM(reorder_threshold IS NOT NULL AND currentInventory < reorder_threshold), 0) AS SIGNED) "
    "FROM items WHERE fbID = ? AND deletedAt = 0 AND autoTrackInventory = 1";
// Items are counted, not lots: one item with three expiring lots adds 1. Lots that are empty,
// undated or already expired are left out.
constexpr std::string_view kExpiringStats =
    "SELECT CAST(COUNT(DISTINCT CASE WHEN expire_date <= ? THEN itemID END) AS SIGNED), "
    "CAST(COUNT(DISTINCT CASE WHEN expire_date <= ? THEN itemID END) AS SIGNED) FROM inventory "
    "WHERE FoodBankID = ? AND deleted_at IS NULL AND qty > 0 AND expire_date > 0 AND expire_date > ?";

// The first expiry figure uses the food bank's own near-expiry window, whatever its name says; a
// window of 14 reaches 14 * 86400 = 1209600 seconds ahead. The second always reaches 30 days. The
// figures overlap, so they must not be added up.
base::Result<InventoryStats> getInventoryStats_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  InventoryStats s;
  if (auto st = (*db)->QueryRow(kItemStats, fbID)
                    .Scan(s.TotalItemsTracked, s.ItemsAtZeroStock, s.TotalActiveWeightKG, s.ItemsBelowReorderThreshold);
      !st) {
    return base::Fail(st.error());
  }
  auto window = getNearExpiredWindowDays_DB(**db, fbID);
  if (!window) return base::Fail(window.error());
  const int64_t now = base::NowUnix();
  if (auto st = (*db)->QueryRow(kExpiringStats, now + *window * 86400, now + 30 * 86400, fbID, now)
                    .Scan(s.ItemsExpiring7Days, s.ItemsExpiring30Days);
      !st) {
    return base::Fail(st.error());
  }
  return s;
}

// The total is the active pool plus all live lots in base units. With 4 in the pool and a lot of 3
// packs of 12 it is 40, so a threshold of 50 gives a shortage of 10. The inner query exists so
// that total can be used in the outer WHERE, and the largest shortage comes first.
constexpr std::string_view kLowStock =
    "SELECT id, name, total, reorder_threshold, reorder_threshold - total AS shortage FROM ("
    "SELECT i.id, i.name, i.reorder_threshold, i.currentInventory + CAST(COALESCE(("
    "SELECT SUM(l.qty * COALESCE(pd.base_factor, 1)) FROM inventory l LEFT JOIN pack_definitions pd ON "
    "pd.id = l.pack_unit_id WHERE l.itemID = i.id AND l.deleted_at IS NULL), 0) AS SIGNED) AS total "
    "FROM items i WHERE i.fbID = ? AND i.deletedAt = 0 AND i.autoTrackInventory = 1 AND i.reorder_threshold IS NOT NULL"
    ") t WHERE total < reorder_threshold ORDER BY shortage DESC";

base::Result<std::vector<LowStockItem>> getLowStockItems_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kLowStock, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<LowStockItem> out;
  while (rows->Next()) {
    LowStockItem s;
    if (auto st = rows->Scan(s.ID, s.Name, s.CurrentTotal, s.ReorderThreshold, s.Shortage); !st) {
      return base::Fail(st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace inventory
