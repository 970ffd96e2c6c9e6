// Receive and distribute through a unit, onto the active pool or one lot.
#include <fmt/format.h>

#include "core/request_params.h"
#include "database/database.h"
#include "http/bind.h"
#include "inventory/inventory.h"
#include "inventory/json_fields.h"

namespace inventory {

using jsonfields::boolField;
using jsonfields::optionalInt;
using jsonfields::optionalIntField;

// Quantity is held to at least 1 because the direction of the change comes from the receive flag
// of applyLensChange_DB, never from the sign. That rule also lets the later negation fit in an
// int64_t.
void from_json(const nlohmann::ordered_json& j, InventoryLensRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.PackUnitID = optionalIntField(j, "packUnitId");
  r.Quantity = http::intField<int64_t>(j, "quantity");
  http::ruleRequired("quantity", r.Quantity);
  http::ruleMin("quantity", r.Quantity, 1);
  r.LocationID = optionalIntField(j, "locationId");
  r.Notes = http::textField(j, "notes", http::kUnstored);
  http::ruleMaxChars("notes", r.Notes, 2000);
  r.Confirm = boolField(j, "confirm");
}

// locationId is written only when a lot was changed, so its absence tells the client that newTotal
// is the active pool. With a lot, newTotal counts that lot's own unit, while factor and baseChange
// still describe base units.
void to_json(nlohmann::ordered_json& j, const InventoryLensResult& r) {
  j = nlohmann::ordered_json::object();
  j["itemID"] = r.ItemID;
  j["packUnitId"] = optionalInt(r.PackUnitID);
  j["quantity"] = r.Quantity;
  j["factor"] = r.Factor;
  j["baseChange"] = r.BaseChange;
  j["newTotal"] = r.NewTotal;
  if (r.LocationID) j["locationId"] = *r.LocationID;
}

void to_json(nlohmann::ordered_json& j, const ItemUnitAvailability& a) {
  j = nlohmann::ordered_json::object();
  j["itemID"] = a.ItemID;
  j["packUnitId"] = optionalInt(a.PackUnitID);
  j["includeActive"] = a.IncludeActive;
  j["baseTotal"] = a.BaseTotal;
  j["onHand"] = a.OnHand;
  j["available"] = a.Available;
}

std::string InsufficientInventoryError::Error() const {
  return fmt::format("insufficient inventory: {} available, {} requested", Available, Requested);
}

void to_json(nlohmann::ordered_json& j, const InsufficientInventoryError& e) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = e.ItemID;
  j["location_id"] = optionalInt(e.LocationID);
  j["available"] = e.Available;
  j["requested"] = e.Requested;
}

constexpr std::string_view kLensFactor =
    "SELECT base_factor FROM pack_definitions WHERE id = ? AND item_id = ? AND fbID = ? AND deletedAt = 0";

// No pack unit means base units, hence factor 1. The query ties the unit to both the item and the
// food bank, so an id that exists for another item is refused as invalid for this one.
// applySeedLots_Tx relies on the same check.
base::Result<int64_t> lensFactor_DB(database::querier& q, int64_t fbID, int64_t itemID,
                                    std::optional<int64_t> packUnitID) {
  if (!packUnitID) return 1;
  int64_t f = 0;
  if (auto st = q.QueryRow(kLensFactor, *packUnitID, itemID, fbID).Scan(f); !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrInvalidPackUnitForItem);
    return base::Fail(st.error());
  }
  return f;
}

namespace {

// The returned status carries just a text and a code, so the figures a client needs to confirm go
// out through negative, which may be null. The text is taken before e is moved from.
base::Status negativeStock(NegativeStockWarning w, NegativeStockConfirmationRequiredError* negative) {
  NegativeStockConfirmationRequiredError e{.Warnings = {std::move(w)}};
  const std::string text = e.Error();
  if (negative != nullptr) *negative = std::move(e);
  return base::Fail(text, std::string(kNegativeStockConfirmationRequired));
}

constexpr std::string_view kLockPool = "SELECT currentInventory FROM items WHERE id = ? AND fbID = ? FOR UPDATE";
constexpr std::string_view kAddToPool = "UPDATE items SET currentInventory = currentInventory + ? WHERE id = ?";

// The row lock makes the stock check and the returned total hold until the transaction ends. With
// 20 in the pool, handing out 3 packs of 12 arrives as change -36: without confirm it is refused
// with Available 20, Requested 36 and Resulting -16; with confirm the pool goes to -16.
base::Result<int64_t> applyBaseChangeToActivePool_Tx(database::Tx& tx, int64_t fbID, int64_t itemID, int64_t change,
                                                     bool receive, bool confirm,
                                                     NegativeStockConfirmationRequiredError* negative) {
  int64_t current = 0;
  if (auto st = tx.QueryRow(kLockPool, itemID, fbID).Scan(current); !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrInventoryLocationNotFound);
    return base::Fail(st.error());
  }
  // Receiving skips this check, so stock that is still below zero after a delivery needs no
  // confirmation.
  if (!receive && !confirm && current + change < 0) {
    return base::Fail(negativeStock({.ItemID = itemID, .Available = current, .Requested = -change,
                                     .Resulting = current + change},
                                    negative)
                          .error());
  }
  if (auto r = tx.Exec(kAddToPool, change, itemID); !r) return base::Fail(r.error());
  return current + change;
}

constexpr std::string_view kLockLot =
    "SELECT qty, location, expire_date, pack_unit_id FROM inventory WHERE id = ? AND itemID = ? AND FoodBankID = ? "
    "AND deleted_at IS NULL FOR UPDATE";
constexpr std::string_view kSetLensLotQty = "UPDATE inventory SET qty = ? WHERE id = ?";

// Here change counts the lens unit, not base units. It goes straight onto the lot when both share
// a unit, two absent units included. Otherwise only a receipt in packaged mode can go on, and it
// lands in a sibling lot with the same place and expiry.
base::Result<LotWrite> applyLotPackChange_Tx(database::Tx& tx, int64_t fbID, int64_t itemID, int64_t lotID,
                                             std::optional<int64_t> lensUnit, int64_t change, bool receive,
                                             const std::string& mode, bool confirm,
                                             NegativeStockConfirmationRequiredError* negative) {
  lotRow lot{.ID = lotID, .ItemID = itemID, .FoodBankID = fbID};
  if (auto st = tx.QueryRow(kLockLot, lotID, itemID, fbID).Scan(lot.Qty, lot.Location, lot.ExpireUnix, lot.PackUnitID);
      !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrInventoryLocationNotFound);
    return base::Fail(st.error());
  }
  if (lot.PackUnitID == lensUnit) {
    if (!receive && !confirm && lot.Qty + change < 0) {
      return base::Fail(negativeStock({.ItemID = itemID, .LocationID = lotID, .PackUnitID = lot.PackUnitID,
                                       .Available = lot.Qty, .Requested = -change, .Resulting = lot.Qty + change},
                                      negative)
                            .error());
    }
    if (auto r = tx.Exec(kSetLensLotQty, lot.Qty + change, lotID); !r) return base::Fail(r.error());
    return LotWrite{lotID, lot.Qty + change};
  }
  // Stock is never converted between units here: taking single pieces from a lot counted in cases
  // is a mismatch, as is any differing unit outside packaged mode.
  if (!receive || mode != kModePackaged) return base::Fail(ErrPackUnitMismatch);
  return findOrCreateLot_Tx(tx, lot, lot.Location, lensUnit, change);
}

}  // namespace

// The null-safe <=> lets a lot without a pack unit match a null parameter, which plain = would
// never do. Of several matching lots the lowest id is taken, so repeated receipts gather in the
// same row.
constexpr std::string_view kFindLot =
    "SELECT id, qty FROM inventory WHERE itemID = ? AND FoodBankID = ? AND location = ? AND expire_date = ? AND "
    "pack_unit_id <=> ? AND deleted_at IS NULL ORDER BY id LIMIT 1 FOR UPDATE";
constexpr std::string_view kInsertLot =
    "INSERT INTO inventory (location, expire_date, qty, itemID, FoodBankID, capacity, pack_unit_id) "
    "VALUES (?, ?, ?, ?, ?, NULL, ?)";

// From tmpl come the item, food bank and expiry; place and packUnitID are passed apart, so the
// target may differ from the template in both. A match grows by add, and otherwise a new lot
// starts at add with no capacity. The returned id may therefore name another lot than tmpl.ID.
base::Result<LotWrite> findOrCreateLot_Tx(database::Tx& tx, const lotRow& tmpl, const std::string& place,
                                          std::optional<int64_t> packUnitID, int64_t add) {
  int64_t id = 0, qty = 0;
  auto st = tx.QueryRow(kFindLot, tmpl.ItemID, tmpl.FoodBankID, place, tmpl.ExpireUnix, packUnitID).Scan(id, qty);
  if (st) {
    if (auto r = tx.Exec(kSetLensLotQty, qty + add, id); !r) return base::Fail(r.error());
    return LotWrite{id, qty + add};
  }
  // Only a missing row leads to an insert; any other database error must stop here, or a failed
  // lookup would create a second lot.
  if (st.error() != database::ErrNoRows) return base::Fail(st.error());
  auto r = tx.Exec(kInsertLot, place, tmpl.ExpireUnix, add, tmpl.ItemID, tmpl.FoodBankID, packUnitID);
  if (!r) return base::Fail(r.error());
  return LotWrite{r->lastInsertId, add};
}

// Factor and mode are read first, then one lot or the pool is changed, and the log entry comes
// last in the same transaction. When confirmation is needed the call fails and negative, if given,
// holds the figures.
base::Result<InventoryLensResult> applyLensChange_DB(int64_t fbID, int64_t itemID, int64_t volunteerID,
                                                     const InventoryLensRequest& req, bool receive,
                                                     NegativeStockConfirmationRequiredError* negative) {
  InventoryLensResult out{.ItemID = itemID, .PackUnitID = req.PackUnitID, .Quantity = req.Quantity};
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto factor = lensFactor_DB(tx, fbID, itemID, req.PackUnitID);
    if (!factor) return base::Fail(factor.error());
    auto mode = getInventoryMode_DB(tx, fbID);
    if (!mode) return base::Fail(mode.error());
    const int64_t change = receive ? req.Quantity : -req.Quantity;
    int64_t baseChange = 0;
    // The product is checked before any stock is written. It is computed for lots too, because
    // BaseChange is reported either way.
    if (__builtin_mul_overflow(change, *factor, &baseChange)) return base::Fail("quantity out of range", "inventory.range");
    out.Factor = *factor;
    out.BaseChange = baseChange;
    int64_t logged = 0;
    if (req.LocationID) {
      auto w = applyLotPackChange_Tx(tx, fbID, itemID, *req.LocationID, req.PackUnitID, change, receive, *mode,
                                     req.Confirm, negative);
      if (!w) return base::Fail(w.error());
      out.NewTotal = w->newQty;
      // This is the lot really written, which can differ from the requested one after
      // findOrCreateLot_Tx.
      out.LocationID = w->lotID;
      logged = change;
    } else {
      // Packs cannot be received into the pool in packaged mode, as the pool holds a bare
      // base-unit count and would lose the unit. Distributing packs from it stays possible and is
      // converted by the factor.
      if (receive && req.PackUnitID && *mode == kModePackaged) return base::Fail(ErrPackReceiveNeedsLot);
      auto pool = applyBaseChangeToActivePool_Tx(tx, fbID, itemID, baseChange, receive, req.Confirm, negative);
      if (!pool) return base::Fail(pool.error());
      out.NewTotal = *pool;
      // The logged amount uses the unit of NewTotal: base units for the pool, the lot's own unit
      // for a lot. Receiving 2 packs of 12 logs 24 in the first case and 2 in the second.
      logged = baseChange;
    }
    const std::string notes(core::trimSpace(req.Notes));
    // Its status is the lambda's result, so a log entry that cannot be written fails the stock
    // change with it.
    return logInventoryTransactionWithPack_DB(
        tx, fbID, itemID, logged, out.NewTotal, volunteerID, receive ? "Receive" : "Distribute",
        {.locationID = out.LocationID, .packUnitID = req.PackUnitID, .packQty = req.Quantity,
         .notes = notes.empty() ? std::nullopt : std::optional<std::string>(notes)});
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace inventory
