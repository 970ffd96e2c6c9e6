// Outbound locations and transfers: stock leaving for destinations outside the food bank, and
// coming back when a transfer is deleted with the reverse flag.
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "http/bind.h"
#include "inventory/json_fields.h"
#include "inventory/outbound.h"
#include "inventory/sql_lists.h"

namespace inventory {

using jsonfields::optionalInt;
using jsonfields::optionalIntField;

// ---- Records ----------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const OutboundLocation& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.ID;
  j["foodbank_id"] = l.FoodbankID;
  j["name"] = l.Name;
  j["type"] = l.Type;
  j["active"] = l.Active;
  j["created_at"] = l.CreatedAt;
}

void from_json(const nlohmann::ordered_json& j, OutboundLocationRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  // The limit of 128 is given to the reader and to the rule; change both together.
  r.Name = http::textField(j, "name", http::varchar(128));
  http::ruleRequired("name", r.Name);
  http::ruleMaxChars("name", r.Name, 128);
  r.Type = http::textField(j, "type", http::varchar(32));
  http::ruleRequired("type", r.Type);
  // A new type must be added to this list before requests can use it. kOutboundRedistribution
  // spells the first of these values.
  http::ruleOneOf("type", r.Type, {"REDISTRIBUTION", "DIVERSION", "DISPOSAL"});
  // Absent and null both leave Active empty, so the caller can tell them from an explicit false.
  if (auto it = j.find("active"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) http::refuseField("active", "must be a boolean");
    r.Active = it->get<bool>();
  }
}

void to_json(nlohmann::ordered_json& j, const OutboundTransferItem& i) {
  j = nlohmann::ordered_json::object();
  j["id"] = i.ID;
  j["transfer_id"] = i.TransferID;
  j["item_id"] = i.ItemID;
  j["location_id"] = optionalInt(i.LocationID);
  j["quantity"] = i.Quantity;
  j["pack_unit_id"] = optionalInt(i.PackUnitID);
  j["base_factor"] = i.BaseFactor;
  j["base_quantity"] = i.BaseQuantity;
}

void to_json(nlohmann::ordered_json& j, const OutboundTransfer& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["foodbank_id"] = t.FoodbankID;
  j["destination_id"] = t.DestinationID;
  j["notes"] = t.Notes;
  j["volunteer_id"] = t.VolunteerID;
  j["created_at"] = t.CreatedAt;
  // Unset optional values and an empty line list are left out of the object, so a live transfer
  // has no deleted_at key at all.
  if (t.DeletedAt) j["deleted_at"] = *t.DeletedAt;
  if (t.ExtraWeightKG) j["extra_weight_kg"] = *t.ExtraWeightKG;
  if (t.Destination) j["destination"] = *t.Destination;
  if (!t.Items.empty()) j["items"] = t.Items;
}

void to_json(nlohmann::ordered_json& j, const OutboundTransferPage& p) {
  j = nlohmann::ordered_json::object();
  j["transfers"] = p.Transfers;
  j["total"] = p.Total;
  j["page"] = p.Page;
  j["page_size"] = p.PageSize;
}

void from_json(const nlohmann::ordered_json& j, CreateOutboundTransferRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.DestinationID = http::intField<int64_t>(j, "destination_id");
  http::ruleRequired("destination_id", r.DestinationID);
  r.Notes = http::textField(j, "notes", http::varchar(2000));
  http::ruleMaxChars("notes", r.Notes, 2000);
  // An absent or null weight stays unset. It is then stored as NULL and skips the weight rule,
  // which looks only at negative values.
  if (auto it = j.find("extra_weight_kg"); it != j.end() && !it->is_null()) {
    r.ExtraWeightKG = http::floatValue(*it, "extra_weight_kg");
  }
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) http::refuseField("items", "must be a list");
    size_t i = 0;
    for (const auto& e : *it) {
      // Names the entry by its position counted from 0, so a bad quantity in the third line is
      // reported as items[2].quantity.
      const std::string at = fmt::format("items[{}]", i++);
      if (!e.is_object()) http::refuseField(at, "must be an object");
      CreateTransferItemRequest line;
      line.ItemID = http::intField<int64_t>(e, "item_id");
      http::ruleRequired(at + ".item_id", line.ItemID);
      line.LocationID = optionalIntField(e, "location_id");
      line.Quantity = http::intField<int64_t>(e, "quantity");
      http::ruleRequired(at + ".quantity", line.Quantity);
      // The minimum of 1 matters beyond tidiness: creation negates the quantity to deduct it, so a
      // negative one would add stock.
      http::ruleMin(at + ".quantity", line.Quantity, 1);
      line.PackUnitID = optionalIntField(e, "pack_unit_id");
      r.Items.push_back(line);
    }
  }
  r.Confirm = jsonfields::boolField(j, "confirm");
}

// ---- Locations ----------------------------------------------------------------------------------

namespace {

// Ends in a space because callers append their WHERE clause directly. The CAST yields a signed
// integer that scans into CreatedAt.
constexpr std::string_view kLocationColumns =
    "SELECT id, foodbank_id, name, type, active, CAST(UNIX_TIMESTAMP(created_at) AS SIGNED) FROM outbound_locations ";

// Reads the columns in the order of kLocationColumns. It serves the single-row read as well as
// ScanAll, so both report the same fields.
base::Result<OutboundLocation> scanLocation(database::rowScanner& r) {
  OutboundLocation l;
  if (auto st = r.Scan(l.ID, l.FoodbankID, l.Name, l.Type, l.Active, l.CreatedAt); !st) return base::Fail(st.error());
  return l;
}

// Does not look at active, so a deactivated location still counts as found.
constexpr std::string_view kLocationExists = "SELECT COUNT(*) FROM outbound_locations WHERE id = ? AND foodbank_id = ?";

// An UPDATE that changed nothing may still have found its row (values already as written).
base::Status requireLocationRow(database::DB& db, const database::ExecResult& r, int64_t id, int64_t fbID) {
  // Saving the same values twice shows why zero is not yet a failure: the second UPDATE may report
  // 0 rows, the count then finds 1, and the call succeeds. The count runs on the caller's writable
  // handle, because a read that lags could miss a fresh row.
  if (r.rowsAffected > 0) return {};
  int64_t n = 0;
  if (auto st = db.QueryRow(kLocationExists, id, fbID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(ErrOutboundLocationNotFound);
  return {};
}

}  // namespace

base::Result<OutboundLocation> getOutboundLocationByID_DB(int64_t id, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);  // display reads may lag
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(std::string(kLocationColumns) + "WHERE id = ? AND foodbank_id = ?", id, fbID);
  auto l = scanLocation(row);
  // Only the missing row is translated. Other database errors go to the caller unchanged, so an
  // outage does not look like an unknown location.
  if (!l && l.error() == database::ErrNoRows) return base::Fail(ErrOutboundLocationNotFound);
  return l;
}

base::Result<std::vector<OutboundLocation>> getOutboundLocations_DB(int64_t fbID, bool includeInactive) {
  auto db = database::GetDB(/*readOnly=*/true);  // display reads may lag
  if (!db) return base::Fail(db.error());
  // The optional condition sits between the WHERE and the ORDER BY, and both added pieces need
  // their leading space.
  const std::string sql = std::string(kLocationColumns) + "WHERE foodbank_id = ?" +
                          (includeInactive ? "" : " AND active = 1") + " ORDER BY name ASC";
  auto rows = (*db)->Query(sql, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanLocation);
}

constexpr std::string_view kInsertLocation =
    "INSERT INTO outbound_locations (foodbank_id, name, type, active, created_at) VALUES (?, ?, ?, ?, FROM_UNIXTIME(?))";

// Takes the clock once, so the CreatedAt handed back equals the stored time without reading the
// row again. A failed insert leaves the passed record as it was.
base::Status createOutboundLocation_DB(OutboundLocation& l) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  const int64_t now = base::NowUnix();
  auto r = (*db)->Exec(kInsertLocation, l.FoodbankID, l.Name, l.Type, l.Active, now);
  if (!r) return base::Fail(r.error());
  l.ID = r->lastInsertId;
  l.CreatedAt = now;
  return {};
}

// Leaves created_at alone. The food bank in the WHERE clause keeps one food bank from changing
// another's location.
constexpr std::string_view kUpdateLocation =
    "UPDATE outbound_locations SET name = ?, type = ?, active = ? WHERE id = ? AND foodbank_id = ?";

base::Status updateOutboundLocation_DB(const OutboundLocation& l) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateLocation, l.Name, l.Type, l.Active, l.ID, l.FoodbankID);
  if (!r) return base::Fail(r.error());
  return requireLocationRow(**db, *r, l.ID, l.FoodbankID);
}

// Keeps the row, because transfer reads join to it for the destination's name. That join ignores
// active, so old transfers stay readable, while new ones are refused by kActiveDestination.
constexpr std::string_view kDeactivateLocation = "UPDATE outbound_locations SET active = 0 WHERE id = ? AND foodbank_id = ?";

base::Status softDeleteOutboundLocation_DB(int64_t id, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kDeactivateLocation, id, fbID);
  if (!r) return base::Fail(r.error());
  // Deactivating an inactive location again succeeds, since the row is still found.
  return requireLocationRow(**db, *r, id, fbID);
}

// ---- Transfer creation --------------------------------------------------------------------------

base::Result<std::vector<partners::OutflowDemotionWarning>> checkOutflowReservationGuard_TX(
    database::Tx& tx, int64_t fbID, const std::vector<CreateTransferItemRequest>& lines, bool confirm) {
  // Whether pool stock counts is asked once, before grouping, so the pool lines are treated alike.
  auto includePool = includeActivePoolInRedistribution_DB(tx, fbID);
  if (!includePool) return base::Fail(includePool.error());
  // (item, unit) -> total; a pool line counts under the base unit, and only when the pool counts.
  std::map<std::pair<int64_t, int64_t>, int64_t> groups;
  // Lines for the same item and unit are added up before the check. Two lines of 3 and 4 are
  // judged as one outflow of 7; judged alone, each could seem to fit beside the holds.
  for (const auto& l : lines) {
    if (l.LocationID) {
      // Unit 0 in the key stands for base units and is turned back into an empty optional below.
      // Lots of the same item and unit share a group, because the check is per item and unit and
      // not per lot.
      groups[{l.ItemID, l.PackUnitID.value_or(0)}] += l.Quantity;
    } else if (*includePool) {
      // The line's pack unit is ignored here; createOutboundTransfer_TX refuses a pool line that
      // names one.
      groups[{l.ItemID, 0}] += l.Quantity;
    }
  }
  std::vector<partners::OutflowDemotionWarning> out;
  // The map hands out its keys sorted by item, then unit. Transfers naming the same goods in
  // different orders thus ask for them in the same order, which makes crosswise waiting less
  // likely.
  for (const auto& [key, total] : groups) {
    const std::optional<int64_t> unit = key.second == 0 ? std::nullopt : std::optional<int64_t>(key.second);
    // Asks for the stock with forUpdate set, because the deduction follows later in the same
    // transaction and relies on this figure still holding.
    auto onHand = onHandForRedistribution_DB(tx, fbID, key.first, unit, /*forUpdate=*/true);
    if (!onHand) return base::Fail(onHand.error());
    auto w = partners::checkAndDemoteForOutflow_TX(tx, fbID, key.first, unit, *onHand, total, confirm);
    if (!w) return base::Fail(w.error());
    // An empty optional means this group gave no warning. The list is returned whether or not
    // confirm is set; the caller decides if it stops the transfer.
    if (*w) out.push_back(std::move(**w));
  }
  return out;
}

namespace {

// Stricter than kLocationExists: an inactive location can still be read and edited, but it cannot
// receive a new transfer.
constexpr std::string_view kActiveDestination =
    "SELECT COUNT(*) FROM outbound_locations WHERE id = ? AND foodbank_id = ? AND active = 1";
constexpr std::string_view kLiveLotOfFB =
    "SELECT COUNT(*) FROM inventory WHERE id = ? AND FoodBankID = ? AND deleted_at IS NULL";
constexpr std::string_view kItemWeight = "SELECT weightKG FROM items WHERE id = ?";
// FOR UPDATE keeps other transactions from changing the quantity between the strict check and the
// deduction.
constexpr std::string_view kLockLotQty = "SELECT qty FROM inventory WHERE id = ? FOR UPDATE";
constexpr std::string_view kLockPoolQty = "SELECT currentInventory FROM items WHERE id = ? FOR UPDATE";
// Matches the item as well as the lot, so a line that pairs a lot with the wrong item finds no
// row.
constexpr std::string_view kLotPackUnit =
    "SELECT pack_unit_id FROM inventory WHERE id = ? AND itemID = ? AND FoodBankID = ? AND deleted_at IS NULL";
// Adds to the stored value instead of writing a computed one, so changes made by two transactions
// add up.
constexpr std::string_view kChangeLotQty = "UPDATE inventory SET qty = qty + ? WHERE id = ?";
constexpr std::string_view kLotQty = "SELECT qty FROM inventory WHERE id = ?";
constexpr std::string_view kPoolQty = "SELECT currentInventory FROM items WHERE id = ?";
constexpr std::string_view kInsertTransfer =
    "INSERT INTO outbound_transfers (foodbank_id, destination_id, notes, volunteer_id, created_at, extra_weight_kg) "
    "VALUES (?, ?, ?, ?, FROM_UNIXTIME(?), ?)";
// The pack's factor is not stored with the line. Later reads take it from pack_definitions, as
// kLineColumns shows.
constexpr std::string_view kInsertTransferItem =
    "INSERT INTO outbound_transfer_items (transfer_id, item_id, location_id, quantity, pack_unit_id) VALUES (?, ?, ?, ?, ?)";

base::Result<bool> verifyLocationBelongsToFB_TX(database::Tx& tx, int64_t lotID, int64_t fbID) {
  int64_t n = 0;
  if (auto st = tx.QueryRow(kLiveLotOfFB, lotID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// The raw stock of a lot (by id) or of the item's active pool, row-locked.
base::Result<int64_t> getAvailableQty_TX(database::Tx& tx, int64_t itemID, std::optional<int64_t> lotID) {
  int64_t q = 0;
  // The lot decides alone when one is given; itemID is used only for the pool. A missing row
  // surfaces as an error and is not taken as zero stock.
  auto st = lotID ? tx.QueryRow(kLockLotQty, *lotID).Scan(q) : tx.QueryRow(kLockPoolQty, itemID).Scan(q);
  if (!st) return base::Fail(st.error());
  return q;
}

// Two kinds of emptiness must be kept apart: a failed result means there is no such live lot for
// this item, while a successful but empty optional means the lot is counted in base units.
base::Result<std::optional<int64_t>> getLotPackUnit_TX(database::Tx& tx, int64_t lotID, int64_t itemID, int64_t fbID) {
  std::optional<int64_t> unit;
  if (auto st = tx.QueryRow(kLotPackUnit, lotID, itemID, fbID).Scan(unit); !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrInventoryLocationNotFound);
    return base::Fail(st.error());
  }
  return unit;
}

// Adds delta to a lot's qty (no bound) and gives the qty after.
base::Result<int64_t> changeLocationInventory_TX(database::Tx& tx, int64_t lotID, int64_t delta) {
  // The UPDATE locks the row, so the SELECT after it in the same transaction reads exactly the
  // total this change produced. The log row needs that total.
  if (auto r = tx.Exec(kChangeLotQty, delta, lotID); !r) return base::Fail(r.error());
  int64_t q = 0;
  if (auto st = tx.QueryRow(kLotQty, lotID).Scan(q); !st) return base::Fail(st.error());
  return q;
}

// The pool counterpart of changeLocationInventory_TX. The change itself is left to
// changeItemInventory_DB, run on the same transaction, and the new total is then read back for the
// log.
base::Result<int64_t> changePool_TX(database::Tx& tx, int64_t itemID, int64_t delta) {
  if (auto st = changeItemInventory_DB(itemID, delta, tx); !st) return base::Fail(st.error());
  int64_t q = 0;
  if (auto st = tx.QueryRow(kPoolQty, itemID).Scan(q); !st) return base::Fail(st.error());
  return q;
}

// Two empty optionals compare equal, so a line without a pack unit matches a lot counted in base
// units. An empty one does not match any pack unit.
bool sameUnit(const std::optional<int64_t>& a, const std::optional<int64_t>& b) { return a == b; }

}  // namespace

base::Result<OutboundTransfer> createOutboundTransfer_TX(database::Tx& tx, int64_t fbID, int64_t volunteerID,
                                                         bool strict, int64_t destinationID, const std::string& notes,
                                                         std::optional<double> extraWeightKG,
                                                         const std::vector<CreateTransferItemRequest>& lines, bool,
                                                         strictInventoryError* strictOut) {
  // 1. The destination: an active location of this food bank.
  int64_t n = 0;
  // Checked before any write, as are the ownership, weight and strict checks below.
  if (auto st = tx.QueryRow(kActiveDestination, destinationID, fbID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(ErrOutboundLocationNotFound);

  // 2. Ownership, line by line; item ownership is read on the read pool (deleted items pass).
  for (const auto& l : lines) {
    auto ours = verifyItemBelongsToFB_DB(l.ItemID, fbID);
    if (!ours) return base::Fail(ours.error());
    if (!*ours) return base::Fail(ErrItemFoodbankRelation);
    // Pool lines have no lot to verify; their item was checked just above.
    if (l.LocationID) {
      auto lot = verifyLocationBelongsToFB_TX(tx, *l.LocationID, fbID);
      if (!lot) return base::Fail(lot.error());
      if (!*lot) return base::Fail(ErrLocationFoodbankRelation);
    }
  }

  // 3. The weight rule, only for a negative extra weight.
  if (extraWeightKG && *extraWeightKG < 0) {
    double total = *extraWeightKG;
    for (const auto& l : lines) {
      double w = 0;
      if (auto st = tx.QueryRow(kItemWeight, l.ItemID).Scan(w); !st) return base::Fail(st.error());
      auto f = packFactor_DB(tx, l.PackUnitID);
      if (!f) return base::Fail(f.error());
      // Quantity times item weight times pack factor. With an extra weight of -5, a line of 2
      // packs of 4 pieces at 1.5 kg adds 12, so the total is 7 and passes.
      total += static_cast<double>(l.Quantity) * w * static_cast<double>(*f);
    }
    // Exactly zero is refused too: the same line with an extra weight of -12 fails. A request
    // without lines keeps its negative start and fails as well.
    if (total <= 0) return base::Fail(ErrNegativeTotalWeight);
  }

  // 4. The strict check: raw stock per (item, lot), row-locked.
  if (strict) {
    // Lines drawing on the same stock must be summed first. With 10 in a lot, two lines of 6 would
    // each pass alone, but together they ask for 12.
    std::map<std::pair<int64_t, int64_t>, int64_t> groups;  // lot 0: the item's pool
    for (const auto& l : lines) groups[{l.ItemID, l.LocationID.value_or(0)}] += l.Quantity;
    strictInventoryError shortfalls;
    // Goes through all groups before refusing, so the user sees every shortfall at once. The
    // sorted keys also give a steady locking order.
    for (const auto& [key, requested] : groups) {
      const std::optional<int64_t> lot = key.second == 0 ? std::nullopt : std::optional<int64_t>(key.second);
      auto have = getAvailableQty_TX(tx, key.first, lot);
      if (!have) return base::Fail(have.error());
      // Stock equal to the request is enough and leaves 0. The comparison is in the lot's own
      // unit; that the line uses this unit is checked in step 6.
      if (*have < requested) {
        shortfalls.shortfalls.push_back(
            InsufficientInventoryError{.ItemID = key.first, .LocationID = lot, .Available = *have, .Requested = requested});
      }
    }
    if (!shortfalls.shortfalls.empty()) {
      // The details travel through the out parameter because the error holds only text and a code.
      // A caller passing null gets just the error.
      if (strictOut != nullptr) *strictOut = std::move(shortfalls);
      return base::Fail(ErrInsufficientInventory.message, std::string(kStrictInventory));
    }
  }

  // 5. The transfer row.
  const int64_t now = base::NowUnix();
  // The row goes in before the lines because they refer to its id. An unset extra weight is stored
  // as NULL.
  auto ins = tx.Exec(kInsertTransfer, fbID, destinationID, notes, volunteerID, now, extraWeightKG);
  if (!ins) return base::Fail(ins.error());
  OutboundTransfer t{.ID = ins->lastInsertId, .FoodbankID = fbID, .DestinationID = destinationID, .Notes = notes,
                     .VolunteerID = volunteerID, .CreatedAt = now, .ExtraWeightKG = extraWeightKG};

  // 6. Each line: its row, the deduction, the log row.
  for (const auto& l : lines) {
    // Written before the line's unit is checked. An error further down relies on the caller's
    // rollback to remove this row, the transfer row and the deductions of earlier lines.
    auto line = tx.Exec(kInsertTransferItem, t.ID, l.ItemID, l.LocationID, l.Quantity, l.PackUnitID);
    if (!line) return base::Fail(line.error());
    int64_t newTotal = 0;
    if (l.LocationID) {
      // The quantity is subtracted from the lot as it stands, so line and lot must use one unit.
      // Taking 5 pieces from a lot counted in boxes would remove 5 boxes.
      auto unit = getLotPackUnit_TX(tx, *l.LocationID, l.ItemID, fbID);
      if (!unit) return base::Fail(unit.error());
      if (!sameUnit(*unit, l.PackUnitID)) return base::Fail(ErrPackUnitMismatch);
      auto q = changeLocationInventory_TX(tx, *l.LocationID, -l.Quantity);
      if (!q) return base::Fail(q.error());
      newTotal = *q;
    } else {
      // The pool holds base units only, so a pack count cannot be subtracted from it directly.
      if (l.PackUnitID) return base::Fail(ErrPackUnitRequiresLot);
      // Without the strict flag nothing here compares the stock with the request first; the
      // deduction goes to changeItemInventory_DB as asked.
      auto q = changePool_TX(tx, l.ItemID, -l.Quantity);
      if (!q) return base::Fail(q.error());
      newTotal = *q;
    }
    // The change is logged as negative, while packQty keeps the positive count. newTotal is the
    // stock after this line, so two lines on one lot log falling totals: from 10, lines of 2 and 3
    // log 8 and then 5.
    if (auto st = logInventoryTransactionWithPack_DB(
            tx, fbID, l.ItemID, -l.Quantity, newTotal, volunteerID, "OutboundTransfer",
            {.locationID = l.LocationID, .referenceID = t.ID, .packUnitID = l.PackUnitID, .packQty = l.Quantity});
        !st) {
      return base::Fail(st.error());
    }
    auto f = packFactor_DB(tx, l.PackUnitID);
    if (!f) return base::Fail(f.error());
    // Builds the answer from what was just written, without a second read. For 3 packs with a
    // factor of 12, Quantity is 3 and BaseQuantity is 36.
    t.Items.push_back(OutboundTransferItem{.ID = line->lastInsertId, .TransferID = t.ID, .ItemID = l.ItemID,
                                          .LocationID = l.LocationID, .Quantity = l.Quantity,
                                          .PackUnitID = l.PackUnitID, .BaseFactor = *f,
                                          .BaseQuantity = l.Quantity * *f});
  }
  return t;
}

namespace {

// Carries the warnings out of the transaction next to the transfer, since the notices may only go
// out after the commit.
struct CreatedTransfer {
  OutboundTransfer transfer;
  std::vector<partners::OutflowDemotionWarning> warnings;
};

// Runs the guard and the creation in one transaction, so demoted holds and deducted stock are
// committed together or not at all. The result is handed out only if the transaction succeeded.
base::Result<CreatedTransfer> createOnceCommitted(int64_t fbID, int64_t volunteerID, bool strict, int64_t destinationID,
                                                  const std::string& notes, std::optional<double> extraWeightKG,
                                                  const std::vector<CreateTransferItemRequest>& lines, bool confirm,
                                                  TransferRefusal* refusal) {
  CreatedTransfer out;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The guard runs before any validation, so a request that would demote holds hears so first.
    auto warnings = checkOutflowReservationGuard_TX(tx, fbID, lines, confirm);
    if (!warnings) return base::Fail(warnings.error());
    // Returning an error here ends the transaction before any stock is deducted. With confirm set,
    // the warnings do not stop the transfer; they become the notices sent later.
    if (!warnings->empty() && !confirm) {
      partners::OutflowConfirmationRequiredError e{.Warnings = std::move(*warnings)};
      // The text is taken first, because the next step may move the warnings out of e.
      const std::string text = e.Error();
      if (refusal != nullptr) refusal->holds = std::move(e);
      return base::Fail(text, std::string(partners::kOutflowConfirmationRequired));
    }
    // The strict shortfalls go straight into the caller's refusal, if there is one; otherwise null
    // is passed and they are dropped.
    auto t = createOutboundTransfer_TX(tx, fbID, volunteerID, strict, destinationID, notes, extraWeightKG, lines,
                                       confirm, refusal != nullptr ? &refusal->strict : nullptr);
    if (!t) return base::Fail(t.error());
    out.transfer = std::move(*t);
    out.warnings = std::move(*warnings);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace

base::Result<OutboundTransfer> createOutboundTransfer_once(int64_t fbID, int64_t volunteerID, bool strict,
                                                           int64_t destinationID, const std::string& notes,
                                                           std::optional<double> extraWeightKG,
                                                           const std::vector<CreateTransferItemRequest>& lines,
                                                           bool confirm, TransferRefusal* refusal) {
  // Sends notices only on success: on any error it returns before reaching them, so no partner
  // hears of a demotion that was rolled back.
  auto done = createOnceCommitted(fbID, volunteerID, strict, destinationID, notes, extraWeightKG, lines, confirm, refusal);
  if (!done) return base::Fail(done.error());
  // Only after the commit that succeeded.
  partners::notifyPartnersOfHoldDemotions(fbID, done->warnings);
  // The explicit move avoids copying the lines; a member of a local result is not moved by itself
  // on return.
  return std::move(done->transfer);
}

base::Result<OutboundTransfer> createOutboundTransfer_DB(int64_t fbID, int64_t volunteerID, bool strict,
                                                         int64_t destinationID, const std::string& notes,
                                                         std::optional<double> extraWeightKG,
                                                         const std::vector<CreateTransferItemRequest>& lines,
                                                         bool confirm, TransferRefusal* refusal) {
  // A failed attempt rolled back and told nobody; the one that committed sends the notices.
  return database::retryTxOnLockErr([&]() -> base::Result<OutboundTransfer> {
    // Repeats the whole attempt, guard included, because stock and holds may have changed while it
    // waited for the lock.
    return createOutboundTransfer_once(fbID, volunteerID, strict, destinationID, notes, extraWeightKG, lines, confirm,
                                       refusal);
  });
}

// ---- Transfer reads -----------------------------------------------------------------------------

namespace {

// The LEFT JOIN keeps a transfer in the result even when its destination row is not found.
// Matching the food bank as well keeps another food bank's location name out.
constexpr std::string_view kTransferColumns =
    "SELECT t.id, t.foodbank_id, t.destination_id, t.notes, t.volunteer_id, "
    "CAST(UNIX_TIMESTAMP(t.created_at) AS SIGNED), CAST(UNIX_TIMESTAMP(t.deleted_at) AS SIGNED), t.extra_weight_kg, "
    "l.name, l.type, l.active "
    "FROM outbound_transfers t LEFT JOIN outbound_locations l ON l.id = t.destination_id AND l.foodbank_id = t.foodbank_id ";

// The joined columns are read into optionals, because an unmatched join yields NULL for all three.
base::Result<OutboundTransfer> scanTransfer(database::rowScanner& r) {
  OutboundTransfer t;
  std::optional<std::string> name, type;
  std::optional<bool> active;
  if (auto st = r.Scan(t.ID, t.FoodbankID, t.DestinationID, t.Notes, t.VolunteerID, t.CreatedAt, t.DeletedAt,
                       t.ExtraWeightKG, name, type, active);
      !st) {
    return base::Fail(st.error());
  }
  // Destination is set even when the join found nothing; it then has an empty name and type and is
  // inactive. The ids come from the transfer itself, and CreatedAt is 0 because the location's own
  // time is not selected.
  t.Destination = OutboundLocation{.ID = t.DestinationID, .FoodbankID = t.FoodbankID, .Name = name.value_or(""),
                                   .Type = type.value_or(""), .Active = active.value_or(false), .CreatedAt = 0};
  return t;
}

// The COALESCE gives factor 1 to lines in base units, which have no pack definition to join.
constexpr std::string_view kLineColumns =
    "SELECT i.id, i.transfer_id, i.item_id, i.location_id, i.quantity, i.pack_unit_id, COALESCE(p.base_factor, 1) "
    "FROM outbound_transfer_items i LEFT JOIN pack_definitions p ON p.id = i.pack_unit_id ";

base::Result<OutboundTransferItem> scanLine(database::rowScanner& r) {
  OutboundTransferItem i;
  if (auto st = r.Scan(i.ID, i.TransferID, i.ItemID, i.LocationID, i.Quantity, i.PackUnitID, i.BaseFactor); !st) {
    return base::Fail(st.error());
  }
  // Derived on reading in the same way as on creation: 3 packs with a factor of 12 give 36, and a
  // base-unit line keeps its quantity.
  i.BaseQuantity = i.Quantity * i.BaseFactor;
  return i;
}

// All lines of the transfers in one statement, attached to their transfers.
base::Status attachLines(database::querier& q, std::vector<OutboundTransfer>& transfers) {
  // An empty page must stop here, since IN () with nothing inside is not valid SQL.
  if (transfers.empty()) return {};
  database::Args ids;
  std::map<int64_t, size_t> at;
  for (size_t k = 0; k < transfers.size(); ++k) {
    database::detail::appendArg(ids, transfers[k].ID);
    // Remembers the position and not a pointer, so a line can find its transfer by id whatever
    // order the rows come in.
    at[transfers[k].ID] = k;
  }
  // The number of placeholders must equal the number of ids collected above; both come from the
  // same vector.
  auto rows = q.Query(std::string(kLineColumns) + "WHERE i.transfer_id IN (" + placeholders(transfers.size()) + ")", ids);
  if (!rows) return base::Fail(rows.error());
  return database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    auto line = scanLine(r);
    if (!line) return base::Fail(line.error());
    // The lookup finds an existing entry, because the WHERE clause admits only lines of the
    // collected ids.
    transfers[at[line->TransferID]].Items.push_back(std::move(*line));
    return {};
  });
}

}  // namespace

// Builds one filter for both the count and the page, so Total covers the transfers that match
// across all pages, not just those returned.
base::Result<OutboundTransferPage> listOutboundTransfers_DB(int64_t fbID, bool includeDeleted,
                                                            std::optional<int64_t> start, std::optional<int64_t> end,
                                                            int64_t page, int64_t pageSize) {
  auto db = database::GetDB(/*readOnly=*/true);  // display reads may lag
  if (!db) return base::Fail(db.error());
  std::string where = "WHERE t.foodbank_id = ?";
  database::Args args;
  database::detail::appendArg(args, fbID);
  if (!includeDeleted) where += " AND t.deleted_at IS NULL";
  // Conditions and arguments are added in step, because the placeholders are filled by position.
  // With only an end given, the arguments are the food bank and then the end.
  if (start) {
    where += " AND t.created_at >= FROM_UNIXTIME(?)";
    database::detail::appendArg(args, *start);
  }
  if (end) {
    where += " AND t.created_at <= FROM_UNIXTIME(?)";
    database::detail::appendArg(args, *end);
  }
  OutboundTransferPage out{.Page = page, .PageSize = pageSize};
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM outbound_transfers t " + where, args).Scan(out.Total); !st) {
    return base::Fail(st.error());
  }
  // The count has already used args without paging. The page size and offset go last, matching
  // LIMIT and OFFSET at the end of the statement.
  database::Args pageArgs = args;
  database::detail::appendArg(pageArgs, pageSize);
  // Page 1 starts at offset 0; page 3 with a size of 20 skips 40 rows.
  database::detail::appendArg(pageArgs, pageSize * (page - 1));
  auto rows = (*db)->Query(std::string(kTransferColumns) + where + " ORDER BY t.created_at DESC LIMIT ? OFFSET ?",
                           pageArgs);
  if (!rows) return base::Fail(rows.error());
  auto transfers = database::ScanAll(*rows, scanTransfer);
  if (!transfers) return base::Fail(transfers.error());
  // Lines are fetched after the page is cut, so only the transfers shown are looked up. The LIMIT
  // could not count transfers if the lines were joined in.
  if (auto st = attachLines(**db, *transfers); !st) return base::Fail(st.error());
  out.Transfers = std::move(*transfers);
  return out;
}

// Finds deleted transfers as well; their DeletedAt is then set. A transfer of another food bank is
// reported as not found.
base::Result<OutboundTransfer> getOutboundTransfer_DB(int64_t transferID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);  // display reads may lag
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(std::string(kTransferColumns) + "WHERE t.id = ? AND t.foodbank_id = ?", transferID, fbID);
  auto t = scanTransfer(row);
  if (!t) {
    if (t.error() == database::ErrNoRows) return base::Fail(ErrOutboundTransferNotFound);
    return base::Fail(t.error());
  }
  // Wrapped in a vector of one so that attachLines serves this read as it does the list.
  std::vector<OutboundTransfer> one{std::move(*t)};
  if (auto st = attachLines(**db, one); !st) return base::Fail(st.error());
  return std::move(one.front());
}

// ---- Transfer deletion --------------------------------------------------------------------------

namespace {

// The row lock makes two deletions of one transfer take turns: the second waits, then sees
// deleted_at set and is refused. Without it both could read NULL and return the stock twice.
constexpr std::string_view kLockTransfer =
    "SELECT CAST(UNIX_TIMESTAMP(deleted_at) AS SIGNED) FROM outbound_transfers WHERE id = ? AND foodbank_id = ? FOR UPDATE";
constexpr std::string_view kMarkTransferDeleted = "UPDATE outbound_transfers SET deleted_at = FROM_UNIXTIME(?) WHERE id = ?";
// The first column is the live flag the caller scans. The lock keeps the lot from being retired or
// changed between this look and the return of its stock.
constexpr std::string_view kLotForReturn = "SELECT deleted_at IS NULL, pack_unit_id FROM inventory WHERE id = ? FOR UPDATE";

}  // namespace

base::Status softDeleteOutboundTransfer_TX(database::Tx& tx, int64_t transferID, int64_t fbID, int64_t volunteerID,
                                           bool reverse) {
  // Stays empty for a live transfer, since NULL passes through the CAST. A missing row is a
  // different case and arrives as ErrNoRows.
  std::optional<int64_t> deletedAt;
  if (auto st = tx.QueryRow(kLockTransfer, transferID, fbID).Scan(deletedAt); !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrOutboundTransferNotFound);
    return st;
  }
  if (deletedAt) return base::Fail(ErrOutboundTransferAlreadyDeleted);
  // Marking comes before the stock is returned, in the same transaction, so a failure in a later
  // line also undoes the mark.
  if (auto r = tx.Exec(kMarkTransferDeleted, base::NowUnix(), transferID); !r) return base::Fail(r.error());
  if (!reverse) return {};

  // The lines are gathered completely before the loop, which runs further statements on the same
  // transaction.
  auto rows = tx.Query(std::string(kLineColumns) + "WHERE i.transfer_id = ?", transferID);
  if (!rows) return base::Fail(rows.error());
  auto lines = database::ScanAll(*rows, scanLine);
  if (!lines) return base::Fail(lines.error());
  for (const auto& l : *lines) {
    // Starts from the lot the stock came from. Clearing it below sends the line down the pool
    // branch.
    std::optional<int64_t> lot = l.LocationID;
    if (lot) {
      // Stock never lands in a retired lot or in a unit the lot no longer counts in: such a
      // line's base units go back to the active pool instead.
      bool live = false;
      std::optional<int64_t> unit;
      auto st = tx.QueryRow(kLotForReturn, *lot).Scan(live, unit);
      // A lot row that no longer exists is not an error here; it is treated like a retired lot.
      // Other failures stop the deletion.
      if (!st && st.error() != database::ErrNoRows) return st;
      // The order of the tests matters: live and unit are meaningful only when the scan succeeded,
      // and a failed one settles the case first.
      if (!st || !live || unit != l.PackUnitID) lot.reset();
    }
    if (lot) {
      // Line and lot share a unit at this point, so the plain quantity goes back: a line of 3
      // packs raises the lot by 3.
      auto q = changeLocationInventory_TX(tx, *lot, l.Quantity);
      if (!q) return base::Fail(q.error());
      if (auto s = logInventoryTransactionWithPack_DB(
              tx, fbID, l.ItemID, l.Quantity, *q, volunteerID, "OutboundTransferRollback",
              {.locationID = lot, .referenceID = transferID, .packUnitID = l.PackUnitID, .packQty = l.Quantity});
          !s) {
        return s;
      }
    } else {
      // The pool counts base units, so packs are converted: 3 packs of 12 whose lot was retired
      // return as 36.
      const int64_t back = l.BaseQuantity;  // a pool line's factor is 1
      auto q = changePool_TX(tx, l.ItemID, back);
      if (!q) return base::Fail(q.error());
      // Logged without a lot or pack unit, because the stock now sits in the pool; packQty
      // therefore equals the base quantity. The reference still leads to the transfer.
      if (auto s = logInventoryTransactionWithPack_DB(tx, fbID, l.ItemID, back, *q, volunteerID,
                                                      "OutboundTransferRollback",
                                                      {.referenceID = transferID, .packQty = back});
          !s) {
        return s;
      }
    }
  }
  return {};
}

// Wraps the deletion in its own transaction. It runs once, without the lock-retry wrapper that
// creation uses, so a lock error reaches the caller.
base::Status softDeleteOutboundTransfer_DB(int64_t transferID, int64_t fbID, int64_t volunteerID, bool reverse) {
  return database::InTx(nullptr, [&](database::Tx& tx) {
    return softDeleteOutboundTransfer_TX(tx, transferID, fbID, volunteerID, reverse);
  });
}

}  // namespace inventory
