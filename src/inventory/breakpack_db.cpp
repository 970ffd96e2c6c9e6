// Break and pack: stock moved between two lots of one item and expiry along a pack edge, with the
// base-unit total kept and partner holds guarded on both units.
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

// Turns stock of one unit into another: a break takes packs from a lot and adds their children, a
// pack takes children and adds parent packs. Both entry points go through moveWithRetry, which
// reruns moveOnce_DB on a lock error and notifies partners after the commit. Within one
// transaction moveOnce_DB locks the source lot, finds the pack edge, checks that base units
// balance and asks the partner guard about both units, and then writes quantities and log entries.
// When consent is needed, the attempt fails before the lots are changed and the details reach the
// caller through the confirmation pointer.
void from_json(const nlohmann::ordered_json& j, BreakLotRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.SourceLotID = http::intField<int64_t>(j, "sourceLotId");
  http::ruleRequired("sourceLotId", r.SourceLotID);
  r.Quantity = http::intField<int64_t>(j, "quantity");
  http::ruleRequired("quantity", r.Quantity);
  http::ruleMin("quantity", r.Quantity, 1);
  r.DestinationLocation = http::textField(j, "destinationLocation", http::varchar(255));
  r.Confirm = boolField(j, "confirm");
}

// The quantity counts the parent packs to be made, not the units taken from the source lot;
// moveOnce_DB works those out from the edge.
void from_json(const nlohmann::ordered_json& j, PackLotRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.SourceLotID = http::intField<int64_t>(j, "sourceLotId");
  http::ruleRequired("sourceLotId", r.SourceLotID);
  r.TargetParentPackUnitID = http::intField<int64_t>(j, "targetParentPackUnitId");
  http::ruleRequired("targetParentPackUnitId", r.TargetParentPackUnitID);
  r.Quantity = http::intField<int64_t>(j, "quantity");
  http::ruleRequired("quantity", r.Quantity);
  http::ruleMin("quantity", r.Quantity, 1);
  // There is no required rule here, because a blank destination later falls back to the source
  // lot's location.
  r.DestinationLocation = http::textField(j, "destinationLocation", http::varchar(255));
  r.Confirm = boolField(j, "confirm");
}

void to_json(nlohmann::ordered_json& j, const BreakPackResult& r) {
  j = nlohmann::ordered_json::object();
  j["operation"] = r.Operation;
  j["itemID"] = r.ItemID;
  j["location"] = r.Location;
  j["targetLocation"] = r.TargetLocation;
  j["expireUnix"] = r.ExpireUnix;
  j["sourceLotId"] = r.SourceLotID;
  // A lot without a pack unit is counted in base units, which is why both unit fields are
  // optional.
  j["sourcePackUnitId"] = optionalInt(r.SourcePackUnitID);
  j["sourceNewQty"] = r.SourceNewQty;
  j["targetLotId"] = r.TargetLotID;
  j["targetPackUnitId"] = optionalInt(r.TargetPackUnitID);
  j["targetNewQty"] = r.TargetNewQty;
  j["baseUnitsMoved"] = r.BaseUnitsMoved;
}

namespace {

// Any mode but kModePackaged ends the move before a lot is locked.
base::Status requirePackagedMode_Tx(database::Tx& tx, int64_t fbID) {
  auto mode = getInventoryMode_DB(tx, fbID);
  if (!mode) return base::Fail(mode.error());
  if (*mode != kModePackaged) return base::Fail(ErrNotPackagedMode);
  return {};
}

// FOR UPDATE holds the row until the transaction ends, so the quantity read here is still right
// when the new one is written as an absolute figure. Without the lock, two moves of 4 from a lot
// of 10 could both write 6.
constexpr std::string_view kLockLotByID =
    "SELECT id, itemID, FoodBankID, location, expire_date, qty, pack_unit_id FROM inventory "
    "WHERE id = ? AND FoodBankID = ? AND deleted_at IS NULL FOR UPDATE";

// A lot that is deleted or belongs to another food bank is reported just like one that does not
// exist.
base::Result<lotRow> lockLotByID_Tx(database::Tx& tx, int64_t lotID, int64_t fbID) {
  lotRow l;
  if (auto st = tx.QueryRow(kLockLotByID, lotID, fbID)
                    .Scan(l.ID, l.ItemID, l.FoodBankID, l.Location, l.ExpireUnix, l.Qty, l.PackUnitID);
      !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrInventoryLocationNotFound);
    return base::Fail(st.error());
  }
  return l;
}

// What one parent pack opens into: count units of child, where an empty child means base units.
struct BreakEdge {
  std::optional<int64_t> child;
  int64_t count = 0;
};

constexpr std::string_view kBreakEdge = "SELECT child_pack_id, child_count FROM pack_relationships WHERE parent_pack_id = ?";
// The null-safe <=> lets an empty child match a NULL column. With a plain = that comparison is
// never true, and packing from base units would find no edge.
constexpr std::string_view kPackEdge =
    "SELECT child_count FROM pack_relationships WHERE parent_pack_id = ? AND child_pack_id <=> ?";

base::Result<BreakEdge> breakEdge_Tx(database::Tx& tx, int64_t parent) {
  BreakEdge e;
  if (auto st = tx.QueryRow(kBreakEdge, parent).Scan(e.child, e.count); !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrIllegalBreakPackEdge);
    return base::Fail(st.error());
  }
  return e;
}

// Gives the number of source units that make one parent. The pair must exist as an edge, so
// packing cannot skip a level that has no edge of its own.
base::Result<int64_t> packEdge_Tx(database::Tx& tx, int64_t parent, std::optional<int64_t> child) {
  int64_t count = 0;
  if (auto st = tx.QueryRow(kPackEdge, parent, child).Scan(count); !st) {
    if (st.error() == database::ErrNoRows) return base::Fail(ErrIllegalBreakPackEdge);
    return base::Fail(st.error());
  }
  return count;
}

// Multiplies each side by its unit's factor and demands equal totals. Breaking 2 packs of factor
// 24 into 4 of factor 12 gives 48 on both sides, and 48 is returned as the base units moved. Edge
// counts and factors are read separately, so an edge that disagrees with the factors is caught
// here. A product too large for int64 counts as a mismatch.
base::Result<int64_t> assertBaseConserved_Tx(database::Tx& tx, std::optional<int64_t> srcUnit, int64_t srcQty,
                                             std::optional<int64_t> dstUnit, int64_t dstQty) {
  auto sf = packFactor_DB(tx, srcUnit);
  if (!sf) return base::Fail(sf.error());
  auto df = packFactor_DB(tx, dstUnit);
  if (!df) return base::Fail(df.error());
  int64_t moved = 0, made = 0;
  const bool overflow = __builtin_mul_overflow(srcQty, *sf, &moved) || __builtin_mul_overflow(dstQty, *df, &made);
  if (overflow || moved != made) {
    // Keeps the kind of the named error, so code that tests the kind still recognises it, while
    // the text gains the figures, such as 2×24 != 3×12.
    return base::Fail(ErrBaseConservationViolated.Wrap("").message +
                          fmt::format(": {}\u00d7{} != {}\u00d7{}", srcQty, *sf, dstQty, *df),
                      ErrBaseConservationViolated.kind);
  }
  return moved;
}

// One half of a logged move, in that side's own unit: change is signed, packQty is the amount
// moved without the sign, and newTotal is the lot's quantity afterwards.
struct LogSide {
  int64_t lot = 0;
  std::optional<int64_t> unit;
  int64_t change = 0;
  int64_t newTotal = 0;
  int64_t packQty = 0;
};

// Logs the source, then the target, under the same type. An error on either goes back to
// moveOnce_DB and fails the whole move, so a half-logged pair is not committed.
base::Status logBreakPackPair_Tx(database::Tx& tx, int64_t fbID, int64_t itemID, int64_t volunteerID,
                                 std::string_view type, const LogSide& src, const LogSide& dst) {
  for (const LogSide* s : {&src, &dst}) {
    if (auto st = logInventoryTransactionWithPack_DB(tx, fbID, itemID, s->change, s->newTotal, volunteerID, type,
                                                     {.locationID = s->lot, .packUnitID = s->unit, .packQty = s->packQty});
        !st) {
      return st;
    }
  }
  return {};
}

// The hold guard on one unit: its redistribution on-hand under row locks, then the partner guard.
base::Result<std::optional<partners::OutflowDemotionWarning>> guardUnit(database::Tx& tx, int64_t fbID, int64_t itemID,
                                                                        std::optional<int64_t> unit, int64_t removed,
                                                                        bool confirm) {
  auto onHand = onHandForRedistribution_DB(tx, fbID, itemID, unit, /*forUpdate=*/true);
  if (!onHand) return base::Fail(onHand.error());
  return partners::checkAndDemoteForOutflow_TX(tx, fbID, itemID, unit, *onHand, removed, confirm);
}

constexpr std::string_view kSetMovedLotQty = "UPDATE inventory SET qty = ? WHERE id = ?";
constexpr std::string_view kLivePackItem =
    "SELECT item_id FROM pack_definitions WHERE id = ? AND fbID = ? AND deletedAt = 0";

// One attempt of a break (target none) or a pack (target the parent unit), in a transaction of its own.
struct Attempt {
  BreakPackResult result;
  // The source unit's guard, then the target unit's, either of which may be empty. They leave the
  // transaction with the result so that partners can be told after the commit.
  std::vector<std::optional<partners::OutflowDemotionWarning>> guards;
};

// The quantity counts parent packs in both directions: those opened by a break, those made by a
// pack. With 12 children to a parent, breaking 2 removes 2 and adds 24, while packing 2 removes 24
// and adds 2. The confirmation pointer may be null; the caller then gets just the error.
base::Result<Attempt> moveOnce_DB(int64_t fbID, int64_t volunteerID, int64_t sourceLotID,
                                  std::optional<int64_t> packParent, int64_t quantity, const std::string& destination,
                                  bool confirm, InventoryConfirmationRequiredError* confirmation) {
  Attempt out;
  const bool isBreak = !packParent;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    if (auto s = requirePackagedMode_Tx(tx, fbID); !s) return s;
    auto src = lockLotByID_Tx(tx, sourceLotID, fbID);
    if (!src) return base::Fail(src.error());
    std::optional<int64_t> targetUnit;
    int64_t removed = 0, added = 0;
    std::optional<NegativeStockWarning> negative;
    if (isBreak) {
      if (!src->PackUnitID) return base::Fail(ErrCannotBreakBaseUnit);
      auto edge = breakEdge_Tx(tx, *src->PackUnitID);
      if (!edge) return base::Fail(edge.error());
      targetUnit = edge->child;
      removed = quantity;
      if (__builtin_mul_overflow(quantity, edge->count, &added)) return base::Fail(ErrBaseConservationViolated);
    } else {
      // A parent unit that is deleted, belongs to another food bank or measures another item gets
      // the same error, and this is settled before the edge is looked up.
      int64_t packItem = 0;
      if (auto s = tx.QueryRow(kLivePackItem, *packParent, fbID).Scan(packItem); !s) {
        if (s.error() == database::ErrNoRows) return base::Fail(ErrInvalidPackUnitForItem);
        return s;
      }
      if (packItem != src->ItemID) return base::Fail(ErrInvalidPackUnitForItem);
      auto count = packEdge_Tx(tx, *packParent, src->PackUnitID);
      if (!count) return base::Fail(count.error());
      targetUnit = packParent;
      added = quantity;
      if (__builtin_mul_overflow(quantity, *count, &removed)) return base::Fail(ErrBaseConservationViolated);
    }
    // Short stock is noted here and not refused outright. Taking 8 from a lot of 5 gives a
    // Resulting of -3, and a confirmed move does write -3 to the lot.
    if (src->Qty < removed) {
      negative = NegativeStockWarning{.ItemID = src->ItemID, .LocationID = src->ID, .PackUnitID = src->PackUnitID,
                                      .Available = src->Qty, .Requested = removed, .Resulting = src->Qty - removed};
    }
    auto moved = assertBaseConserved_Tx(tx, src->PackUnitID, removed, targetUnit, added);
    if (!moved) return base::Fail(moved.error());
    auto srcGuard = guardUnit(tx, fbID, src->ItemID, src->PackUnitID, removed, confirm);
    if (!srcGuard) return base::Fail(srcGuard.error());
    // The target gains stock, so its outflow is passed as a negative number: adding 24 goes in as
    // -24.
    auto dstGuard = guardUnit(tx, fbID, src->ItemID, targetUnit, -added, confirm);
    if (!dstGuard) return base::Fail(dstGuard.error());
    // Tested after both guards have run, so that one refusal lists the demotions of both units and
    // the shortage together.
    if (!confirm && (*srcGuard || *dstGuard || negative)) {
      InventoryConfirmationRequiredError e;
      if (*srcGuard) e.Demotions.push_back(**srcGuard);
      if (*dstGuard) e.Demotions.push_back(**dstGuard);
      if (negative) e.NegativeStock.push_back(*negative);
      // The text is taken before e is moved into the caller's object, since a moved-from e could
      // no longer be relied on to build it.
      const std::string text = e.Error();
      if (confirmation != nullptr) *confirmation = std::move(e);
      return base::Fail(text, std::string(kInventoryConfirmationRequired));
    }
    const int64_t srcNew = src->Qty - removed;
    if (auto r = tx.Exec(kSetMovedLotQty, srcNew, src->ID); !r) return base::Fail(r.error());
    const std::string trimmed(core::trimSpace(destination));
    const std::string place = trimmed.empty() ? src->Location : trimmed;
    auto dst = findOrCreateLot_Tx(tx, *src, place, targetUnit, added);
    if (!dst) return base::Fail(dst.error());
    const std::string_view type = isBreak ? "Break" : "Pack";
    // The target logs dst->newQty as its total and not the amount added, because a lot that was
    // found may already have held stock.
    if (auto s = logBreakPackPair_Tx(tx, fbID, src->ItemID, volunteerID, type,
                                     {src->ID, src->PackUnitID, -removed, srcNew, removed},
                                     {dst->lotID, targetUnit, added, dst->newQty, added});
        !s) {
      return s;
    }
    out.guards = {*srcGuard, *dstGuard};
    out.result = BreakPackResult{.Operation = std::string(type), .ItemID = src->ItemID, .Location = src->Location,
                                 .TargetLocation = place, .ExpireUnix = src->ExpireUnix, .SourceLotID = src->ID,
                                 .SourcePackUnitID = src->PackUnitID, .SourceNewQty = srcNew,
                                 .TargetLotID = dst->lotID, .TargetPackUnitID = targetUnit,
                                 .TargetNewQty = dst->newQty, .BaseUnitsMoved = *moved};
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Each retry runs the whole attempt again with a new transaction and a new Attempt, so nothing
// from a failed try reaches the result. Notices sent from inside the attempt could go out for a
// try that was rolled back, or more than once.
base::Result<BreakPackResult> moveWithRetry(int64_t fbID, int64_t volunteerID, int64_t sourceLotID,
                                            std::optional<int64_t> packParent, int64_t quantity,
                                            const std::string& destination, bool confirm,
                                            InventoryConfirmationRequiredError* confirmation) {
  auto attempt = database::retryTxOnLockErr([&]() -> base::Result<Attempt> {
    return moveOnce_DB(fbID, volunteerID, sourceLotID, packParent, quantity, destination, confirm, confirmation);
  });
  if (!attempt) return base::Fail(attempt.error());
  // Once, after the commit that succeeded.
  partners::notifyPartnersOfHoldDemotions(fbID, attempt->guards);
  return attempt->result;
}

}  // namespace

base::Result<BreakPackResult> breakLot_DB(int64_t fbID, int64_t volunteerID, int64_t sourceLotID, int64_t quantity,
                                          const std::string& destination, bool confirm,
                                          InventoryConfirmationRequiredError* confirmation) {
  // The empty parent is what makes the attempt a break.
  return moveWithRetry(fbID, volunteerID, sourceLotID, std::nullopt, quantity, destination, confirm, confirmation);
}

base::Result<BreakPackResult> packLot_DB(int64_t fbID, int64_t volunteerID, int64_t sourceLotID,
                                         int64_t targetParentPackUnitID, int64_t quantity,
                                         const std::string& destination, bool confirm,
                                         InventoryConfirmationRequiredError* confirmation) {
  return moveWithRetry(fbID, volunteerID, sourceLotID, targetParentPackUnitID, quantity, destination, confirm,
                       confirmation);
}

}  // namespace inventory
