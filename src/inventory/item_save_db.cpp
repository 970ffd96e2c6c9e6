// Item creation, pool correction and deletion, and the item save with its confirmations: barcode
// conflicts, stock going below zero and partner holds the lower stock no longer covers.
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "inventory/inventory.h"
#include "inventory/json_fields.h"
#include "inventory/sql_lists.h"

namespace inventory {

using jsonfields::boolField;
using jsonfields::optionalInt;
using jsonfields::optionalIntField;

// ---- Warnings and their errors -------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const BarcodeConflictWarning& w) {
  j = nlohmann::ordered_json::object();
  j["barcode"] = w.Barcode;
  j["conflicting_items"] = nlohmann::ordered_json::array();
  for (const auto& c : w.ConflictingItems) {
    j["conflicting_items"].push_back(
        nlohmann::ordered_json{{"item_id", c.ItemID}, {"name", c.Name}, {"track_inventory", c.TrackInventory}});
  }
}

// The item count is summed per barcode, so an item that shares two of the barcodes counts twice.
// Two warnings with 2 and 1 conflicting items give "2 barcode(s) already assigned to 3 other
// item(s)".
std::string BarcodeConflictRequiredError::Error() const {
  size_t items = 0;
  for (const auto& w : Warnings) items += w.ConflictingItems.size();
  return fmt::format("{} barcode(s) already assigned to {} other item(s); resubmit with {}=true to proceed",
                     Warnings.size(), items, "confirmBarcodeConflict");
}

// The text and the list come from the same Warnings, so the numbers in "error" agree with the
// entries below it. Each entry is converted by the to_json above.
nlohmann::ordered_json BarcodeConflictRequiredError::Body() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = Error();
  j["warnings"] = nlohmann::ordered_json::array();
  for (const auto& w : Warnings) j["warnings"].push_back(w);
  return j;
}

void to_json(nlohmann::ordered_json& j, const NegativeStockWarning& w) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = w.ItemID;
  // The pool's own warning carries neither location nor pack unit; both keys are still written, so
  // a reader can tell the pool from a location by the null location_id.
  j["location_id"] = optionalInt(w.LocationID);
  j["pack_unit_id"] = optionalInt(w.PackUnitID);
  j["available"] = w.Available;
  j["requested"] = w.Requested;
  j["resulting"] = w.Resulting;
}

std::string NegativeStockConfirmationRequiredError::Error() const {
  // Requested minus Available is how far below zero a place ends: 3 available and 5 requested add
  // 2. If the stock was already at -2 and 3 more are taken, the place adds 5, its whole distance
  // from zero and not just the new part. The underscore is there because short is a keyword.
  int64_t short_ = 0;
  for (const auto& w : Warnings) short_ += w.Requested - w.Available;
  return fmt::format(
      "this would take {} location(s) below zero by {} unit(s) in total; resubmit with confirm=true to proceed",
      Warnings.size(), short_);
}

nlohmann::ordered_json NegativeStockConfirmationRequiredError::Body() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = Error();
  j["negative_stock_warnings"] = nlohmann::ordered_json::array();
  for (const auto& w : Warnings) j["negative_stock_warnings"].push_back(w);
  return j;
}

// Builds the text from the parts that apply. One stock warning and two holds give "1 location(s)
// would go below zero; 2 active hold(s) would be demoted; resubmit with confirm=true to proceed".
std::string InventoryConfirmationRequiredError::Error() const {
  std::vector<std::string> parts;
  if (!NegativeStock.empty()) parts.push_back(fmt::format("{} location(s) would go below zero", NegativeStock.size()));
  // One demotion warning can affect several holds, so the holds are counted and not the warnings.
  size_t holds = 0;
  for (const auto& d : Demotions) holds += d.AffectedHolds.size();
  if (holds > 0) parts.push_back(fmt::format("{} active hold(s) would be demoted", holds));
  return fmt::format("{}; resubmit with confirm=true to proceed", fmt::join(parts, "; "));
}

// Both lists are optional keys: "warnings" holds the hold demotions and "negative_stock_warnings"
// the stock, and a list without entries is left out rather than written as an empty array.
nlohmann::ordered_json InventoryConfirmationRequiredError::Body() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = Error();
  if (!Demotions.empty()) {
    j["warnings"] = nlohmann::ordered_json::array();
    for (const auto& d : Demotions) j["warnings"].push_back(d);
  }
  if (!NegativeStock.empty()) {
    j["negative_stock_warnings"] = nlohmann::ordered_json::array();
    for (const auto& w : NegativeStock) j["negative_stock_warnings"].push_back(w);
  }
  return j;
}

// Gives callers that know only the partner error the hold part of this one. With stock warnings
// alone there is no such part and the result is empty. The demotions are copied, so this error
// stays complete.
std::optional<partners::OutflowConfirmationRequiredError> InventoryConfirmationRequiredError::Unwrap() const {
  if (Demotions.empty()) return std::nullopt;
  return partners::OutflowConfirmationRequiredError{.Warnings = Demotions};
}

// ---- Barcode conflicts ----------------------------------------------------------------------------

base::Result<std::vector<BarcodeConflictWarning>> findBarcodeConflicts_DB(int64_t fbID, int64_t itemID,
                                                                          const std::vector<std::string>& barcodes) {
  // The distinct list keeps the order of the input and becomes the query arguments; the set beside
  // it drops duplicates here and later serves as the exact-match test on the returned rows.
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& b : barcodes) {
    if (b.empty() || !seen.insert(b).second) continue;
    distinct.push_back(b);
  }
  std::vector<BarcodeConflictWarning> out;
  // An empty list would produce "IN ()", which is not valid SQL, so the query is skipped when no
  // barcode is left.
  if (distinct.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Only live items of the same food bank count as conflicts, and the item being saved is excluded
  // by its id, so keeping its own barcode raises no warning.
  const std::string sql =
      "SELECT b.barcode, i.id, i.name, i.autoTrackInventory FROM item_barcodes b JOIN items i ON i.id = b.item_id "
      "WHERE b.barcode IN (" + placeholders(distinct.size()) +
      ") AND i.fbID = ? AND i.deletedAt = 0 AND i.id <> ? ORDER BY b.barcode, i.name";
  // The arguments must follow the placeholders: first the barcodes for the IN list, then the food
  // bank, then the excluded item.
  database::Args args(distinct.begin(), distinct.end());
  args.emplace_back(fbID);
  args.emplace_back(itemID);
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  // Maps a barcode to its position in the result. Codes that the collation treats as equal may
  // alternate in the sorted rows, so comparing with the previous row would not be enough. An index
  // stays valid when the vector grows, where a pointer would not.
  std::map<std::string, size_t> at;
  while (rows->Next()) {
    std::string code;
    ConflictingItem c;
    if (auto st = rows->Scan(code, c.ItemID, c.Name, c.TrackInventory); !st) return base::Fail(st.error());
    // The column's collation pads trailing blanks; only the exact barcode is a conflict.
    if (!seen.contains(code)) continue;
    auto it = at.find(code);
    if (it == at.end()) {
      it = at.emplace(code, out.size()).first;
      out.push_back({.Barcode = code});
    }
    out[it->second].ConflictingItems.push_back(std::move(c));
  }
  return out;
}

// Turns found conflicts into a failure with the code kBarcodeConflictRequired, which tells the
// caller that a resubmission can succeed. The details go to the conflict argument, which may be
// null. With confirmed set, the lookup is not run at all.
base::Status checkBarcodeConflicts(int64_t fbID, int64_t itemID, const std::vector<std::string>& barcodes,
                                   bool confirmed, BarcodeConflictRequiredError* conflict) {
  if (confirmed) return {};
  auto warnings = findBarcodeConflicts_DB(fbID, itemID, barcodes);
  if (!warnings) return base::Fail(warnings.error());
  if (warnings->empty()) return {};
  BarcodeConflictRequiredError e{.Warnings = std::move(*warnings)};
  // The text must be built before the move below, since it counts the warnings that the move takes
  // away.
  const std::string text = e.Error();
  if (conflict != nullptr) *conflict = std::move(e);
  return base::Fail(text, std::string(kBarcodeConflictRequired));
}

// Reports only shortages that this save causes or deepens. Stock that was negative before and is
// unchanged or raised, such as a pool going from -5 to -3, gives no warning.
std::vector<NegativeStockWarning> negativeStockWarningsForItemSave(const Item& item, int64_t oldActivePool,
                                                                   const std::vector<LocationLogEntry>& entries) {
  std::vector<NegativeStockWarning> out;
  const int64_t pool = item.CurrentInventory;
  // A pool lowered from 4 to -3 gives Available 4, Requested 7 and Resulting -3.
  if (pool < 0 && pool < oldActivePool) {
    out.push_back({.ItemID = item.ID, .Available = oldActivePool, .Requested = oldActivePool - pool, .Resulting = pool});
  }
  for (const auto& e : entries) {
    // A pack unit change is not a removal of stock, and a place that gained stock or ends at zero
    // or above needs no warning. For the rest, the earlier amount is worked out from the entry:
    // NewTotal -2 with Delta -5 means 3 were available and 5 requested.
    if (e.PackUnitChanged || e.Delta >= 0 || e.NewTotal >= 0) continue;
    out.push_back({.ItemID = item.ID, .LocationID = e.LocationID, .PackUnitID = e.PackUnitID,
                   .Available = e.NewTotal - e.Delta, .Requested = -e.Delta, .Resulting = e.NewTotal});
  }
  return out;
}

// ---- Creation, pool correction, deletion ------------------------------------------------------------

constexpr std::string_view kInsertItem =
    "INSERT INTO items (fbID, name, pointValue, currentInventory, autoTrackInventory, weightKG, capacity, "
    "availableOnline, reorder_threshold, default_pack_unit_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Shared by creation and by the save of an item that has no limit row yet. The limit comes before
// the item id in the argument order.
constexpr std::string_view kInsertLimit = "INSERT INTO SpecialItems (MaxPerMonth, itemID, rule_set_id) VALUES (?, ?, ?)";

// Checks the references first, then writes item, limit, barcodes and lots in one transaction. On
// failure the caller's item keeps its data, except that its ID is already 0.
base::Status Item::SaveAsNew() {
  ID = 0;  // a new record throughout, also for the pack check
  if (auto st = validateItemPackRefs_DB(*this); !st) return st;
  if (HasLimit) {
    if (auto st = checkRuleSetBelongsToFB_DB(RuleSetID, FbID); !st) return st;
  }
  // The transaction works on a copy, because the steps below set the new id and clean the
  // barcodes. The caller's item takes over these changes only after the transaction has succeeded.
  Item saved = *this;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto r = tx.Exec(kInsertItem, saved.FbID, saved.Name, saved.PointValue, saved.CurrentInventory,
                     saved.TrackInventory, saved.WeightKG, saved.Capacity, saved.AvailableOnline,
                     saved.ReorderThreshold, saved.DefaultPackUnitID);
    if (!r) return base::Fail(r.error());
    // Must come before the steps below: the limit row and the barcode rows are stored under this
    // id.
    saved.ID = r->lastInsertId;
    // A limit of 0 without a rule set gets no row, since such a row is how a switched-off limit is
    // stored (see applyLimit).
    if (saved.HasLimit && (saved.Limit > 0 || saved.RuleSetID)) {
      if (auto l = tx.Exec(kInsertLimit, saved.Limit, saved.ID, saved.RuleSetID); !l) return base::Fail(l.error());
    }
    if (auto b = saved.updateBarcodes(tx); !b) return b;
    // Creating an item logs no stock change, neither for the pool nor for its first lots.
    if (auto lots = saved.UpdateInventoryLocations(&tx); !lots) return base::Fail(lots.error());
    return {};
  });
  if (!st) return st;
  *this = std::move(saved);
  return {};
}

constexpr std::string_view kPoolOfItem = "SELECT currentInventory FROM items WHERE id = ?";

// Applies a relative change to the pool and logs it in the same transaction, so neither is stored
// without the other. The object is const: its CurrentInventory still shows the old amount
// afterwards.
base::Status Item::ModifyInventory(int64_t delta, int64_t fbID, int64_t volunteerID) const {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    if (auto st = changeItemInventory_DB(ID, delta, tx); !st) return st;
    int64_t pool = 0;
    // The log needs the total after the change. It is read back in the same transaction, which
    // sees its own update, because the amount held by this object may be out of date.
    if (auto st = tx.QueryRow(kPoolOfItem, ID).Scan(pool); !st) return st;
    return logInventoryTransactionWithPack_DB(tx, fbID, ID, delta, pool, volunteerID, "CountCorrection");
  });
}

// The row stays and is only stamped with the time of deletion; the loaders that want live items
// ask for deletedAt = 0.
constexpr std::string_view kDeleteItem = "UPDATE items SET deletedAt = ? WHERE id = ?";
constexpr std::string_view kLiveLotIDsOfItem = "SELECT id FROM inventory WHERE itemID = ? AND deleted_at IS NULL";

// Marks the item and then its live lots as deleted in one transaction, so a failure on any lot
// also leaves the item live.
base::Status deleteItemByID_DB(int64_t itemID) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    if (auto r = tx.Exec(kDeleteItem, base::NowUnix(), itemID); !r) return base::Fail(r.error());
    auto rows = tx.Query(kLiveLotIDsOfItem, itemID);
    if (!rows) return base::Fail(rows.error());
    // The ids are read to the end before the first lot is deleted, so no other statement runs on
    // the transaction while this result is open. Only the ID of each lot is filled in.
    std::vector<Inventory> lots;
    while (rows->Next()) {
      Inventory l;
      if (auto st = rows->Scan(l.ID); !st) return st;
      lots.push_back(l);
    }
    for (const auto& l : lots) {
      if (auto st = l.SoftDeleteInventoryFromDB(&tx); !st) return st;
    }
    return {};
  });
}

// ---- Saving an item ----------------------------------------------------------------------------------

constexpr std::string_view kLockItemPool = "SELECT currentInventory FROM items WHERE id = ? FOR UPDATE";
constexpr std::string_view kUpdateItem =
    "UPDATE items SET name = ?, pointValue = ?, currentInventory = ?, autoTrackInventory = ?, weightKG = ?, "
    "capacity = ?, availableOnline = ?, reorder_threshold = ?, default_pack_unit_id = ? WHERE id = ?";
constexpr std::string_view kCountLimitRows = "SELECT COUNT(*) FROM SpecialItems WHERE itemID = ?";
// Keeps the row as 0 without a rule set, the state that applyLimit reads as no limit.
constexpr std::string_view kDisableLimit = "UPDATE SpecialItems SET MaxPerMonth = 0, rule_set_id = NULL WHERE itemID = ?";
constexpr std::string_view kSetLimit = "UPDATE SpecialItems SET MaxPerMonth = ?, rule_set_id = ? WHERE itemID = ?";

// Writes the new state first and judges it afterwards: the lot update yields the changes per
// location from which the hold check, the stock warnings and the log are made. If a confirmation
// is needed, the failed status undoes the writes, and the caller repeats the call with confirm
// set.
base::Status Item::UpdateWithConfirm(int64_t volunteerID, int64_t fbID, int64_t /*oldActivePool*/, bool confirm,
                                     InventoryConfirmationRequiredError* confirmation) {
  if (auto st = validateItemPackRefs_DB(*this); !st) return st;
  if (HasLimit) {
    if (auto st = checkRuleSetBelongsToFB_DB(RuleSetID, fbID); !st) return st;
  }
  // Declared outside the transaction because the partners are notified from it once the save has
  // gone through.
  std::vector<partners::OutflowDemotionWarning> demotions;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The pool the warnings, the log type and the logged change are measured from: read under the
    // row's lock in this transaction, not the guard's earlier read-pool copy.
    int64_t oldPool = 0;
    // A missing item ends the save here, before anything is written. For an existing one the lock
    // makes a concurrent save of the same item wait until this transaction is over.
    if (auto s = tx.QueryRow(kLockItemPool, ID).Scan(oldPool); !s) return s;
    if (auto r = tx.Exec(kUpdateItem, Name, PointValue, CurrentInventory, TrackInventory, WeightKG, Capacity,
                         AvailableOnline, ReorderThreshold, DefaultPackUnitID, ID);
        !r) {
      return base::Fail(r.error());
    }
    auto entries = UpdateInventoryLocations(&tx);
    if (!entries) return base::Fail(entries.error());
    // Needs the entries of the lot update above, and runs in the same transaction so that it sees
    // the lowered stock.
    auto guard = partners::checkOutflowReservationGuardForLocations_TX(tx, fbID, ID, *entries, confirm);
    if (!guard) return base::Fail(guard.error());
    demotions = std::move(*guard);
    auto negative = negativeStockWarningsForItemSave(*this, oldPool, *entries);
    // Both kinds of warning are gathered before failing, so one confirmation answers them
    // together. Nothing has been logged yet at this point.
    if (!confirm && (!demotions.empty() || !negative.empty())) {
      InventoryConfirmationRequiredError e{.Demotions = demotions, .NegativeStock = std::move(negative)};
      const std::string text = e.Error();
      if (confirmation != nullptr) *confirmation = std::move(e);
      return base::Fail(text, std::string(kInventoryConfirmationRequired));
    }
    const int64_t poolChange = CurrentInventory - oldPool;
    // Pool and locations are added up to tell a move from a correction. A pool going from 10 to 7
    // with a location gaining 3 sums to 0 and is logged as a transfer; a pool going from 10 to 12
    // alone sums to 2 and is a correction.
    int64_t sum = poolChange;
    for (const auto& e : *entries) sum += e.Delta;
    const std::string_view type = sum != 0 ? "CountCorrection" : "LocationTransfer";
    // A save with volunteer id 0 changes the stock without writing log lines.
    if (volunteerID != 0) {
      for (const auto& e : *entries) {
        // A pack unit change is logged with a change of 0 and the new unit, so it does not alter
        // the sums of the log.
        auto s = e.PackUnitChanged
                     ? logInventoryTransactionWithPack_DB(tx, fbID, ID, 0, e.NewTotal, volunteerID, "PackUnitChange",
                                                          {.locationID = e.LocationID, .packUnitID = e.NewPackUnitID})
                     : logInventoryTransactionWithPack_DB(tx, fbID, ID, e.Delta, e.NewTotal, volunteerID, type,
                                                          {.locationID = e.LocationID});
        if (!s) return s;
      }
      // The pool's line carries no location, which sets it apart from the lines above.
      if (poolChange != 0) {
        if (auto s = logInventoryTransactionWithPack_DB(tx, fbID, ID, poolChange, CurrentInventory, volunteerID, type);
            !s) {
          return s;
        }
      }
    }
    int64_t limitRows = 0;
    if (auto s = tx.QueryRow(kCountLimitRows, ID).Scan(limitRows); !s) return s;
    // An existing row is updated or switched off, a missing one is inserted only when there is a
    // limit, and an item with neither is left alone. The rows are counted beforehand because MySQL
    // can report 0 changed rows for an update that matched but altered nothing.
    if (limitRows > 0) {
      auto r = HasLimit ? tx.Exec(kSetLimit, Limit, RuleSetID, ID) : tx.Exec(kDisableLimit, ID);
      if (!r) return base::Fail(r.error());
    } else if (HasLimit) {
      if (auto r = tx.Exec(kInsertLimit, Limit, ID, RuleSetID); !r) return base::Fail(r.error());
    }
    return updateBarcodes(tx);
  });
  if (!st) return st;
  // Runs only after the transaction has succeeded, so partners hear of no demotion that was rolled
  // back.
  partners::notifyPartnersOfHoldDemotions(fbID, demotions);
  return {};
}

// The save for callers that cannot ask back: if a confirmation is needed, it fails with the code
// kInventoryConfirmationRequired and nothing is stored.
base::Status Item::Update(int64_t volunteerID, int64_t fbID, int64_t oldActivePool) {
  return UpdateWithConfirm(volunteerID, fbID, oldActivePool, false);
}

}  // namespace inventory
