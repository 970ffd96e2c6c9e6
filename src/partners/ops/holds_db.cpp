// Placing stock holds and creating requests: the partner writes that read stock and packs.
#include <map>
#include <set>

#include "base/clock.h"
#include "database/database.h"
#include "inventory/inventory.h"
#include "partners/ops/ops.h"

namespace partners {

// Checks a partner request line by line before writing it, and places stock holds inside a
// transaction the caller owns. createRequest_DB passes the lines to insertRequest_DB once all of
// them pass, so the first bad line in order decides the error. placeHold_TX gets the free stock
// from freeStockForHold, whose stock reads ask for row locks, then inserts the hold through the
// same transaction. Neither commits here: the caller must do so after placeHold_TX returns, and
// the figure holds good for as long as those locks last.
base::Result<CommunityPartnerRequest> createRequest_DB(int64_t fbID, std::string_view requesterType,
                                                       int64_t requesterID, bool acceptPartial,
                                                       const std::vector<RequestLineItemInput>& lines) {
  if (lines.empty()) return base::Fail(ErrRequestNoLineItems);
  std::map<int64_t, std::set<int64_t>> livePacks;  // read once per item
  for (const auto& line : lines) {
    if (line.Qty <= 0) return base::Fail(ErrRequestInvalidQty);
    auto belongs = inventory::verifyItemBelongsToFB_DB(line.ItemID, fbID);
    if (!belongs) return base::Fail(belongs.error());
    if (!*belongs) return base::Fail(ErrRequestItemNotForFoodbank);
    // A line without a pack asks for the base unit, so the item check above is enough for it.
    if (!line.PackDefinitionID) continue;
    auto it = livePacks.find(line.ItemID);
    if (it == livePacks.end()) {
      auto ids = inventory::getActivePackDefIDSet_DB(line.ItemID, fbID);
      if (!ids) return base::Fail(ids.error());
      // An item with no live packs is cached as an empty set too, so its later lines are refused
      // without another read.
      it = livePacks.emplace(line.ItemID, std::set<int64_t>(ids->begin(), ids->end())).first;
    }
    // 0 is never a live pack id, so a unit given as 0 fails here too.
    if (!it->second.contains(*line.PackDefinitionID)) return base::Fail(ErrRequestInvalidPackUnit);
  }
  return insertRequest_DB(fbID, requesterType, requesterID, acceptPartial, lines);
}

namespace {

// Free stock in the hold's unit: stock for redistribution less the requested quantities of
// active holds. Lots are locked first, then the item row, then the holds.
base::Result<int64_t> freeStockForHold(database::Tx& tx, int64_t fbID, int64_t itemID,
                                       std::optional<int64_t> packUnitID) {
  auto mode = inventory::getInventoryMode_DB(tx, fbID);
  if (!mode) return base::Fail(mode.error());
  auto cutoff = inventory::nearExpiredCutoff_DB(tx, fbID);
  if (!cutoff) return base::Fail(cutoff.error());
  auto includePool = inventory::includeActivePoolInRedistribution_DB(tx, fbID);
  if (!includePool) return base::Fail(includePool.error());

  // Packaged stock is counted apart for each unit, so no pack factor is applied and holds on other
  // units of the item don't reduce the figure.
  if (*mode == inventory::kModePackaged) {
    auto lots = inventory::lotQtyForUnitExcludingNearExpired_DB(tx, itemID, packUnitID, *cutoff, /*forUpdate=*/true);
    if (!lots) return base::Fail(lots.error());
    int64_t stock = *lots;
    // Active pool stock counts towards the base unit alone; a pack unit gets nothing from it even
    // when the pool is included.
    if (!packUnitID && *includePool) {
      auto pool = inventory::activePool_DB(tx, itemID, /*forUpdate=*/true);
      if (!pool) return base::Fail(pool.error());
      stock += *pool;
    }
    auto held = sumActiveReservationUnit_TX(tx, fbID, itemID, packUnitID);
    if (!held) return base::Fail(held.error());
    return stock - *held;
  }
  auto base = inventory::baseForRedistribution_DB(tx, fbID, itemID, *cutoff, *includePool, /*forUpdate=*/true);
  if (!base) return base::Fail(base.error());
  // Here all units draw on one stock, so holds are summed in base units over the whole item and
  // the rest is turned into the asked unit at the end.
  auto held = sumActiveReservationsBase_TX(tx, fbID, itemID);
  if (!held) return base::Fail(held.error());
  int64_t factor = 1;
  if (packUnitID) {
    auto f = inventory::packFactor_DB(tx, packUnitID);
    if (!f) return base::Fail(f.error());
    factor = *f;
  }
  // Only whole packs count: with 50 in base units, 20 held and a factor of 12, 30 are left, which
  // gives 2 packs. The result can be negative when holds exceed stock.
  return floorDiv(*base - *held, factor);
}

}  // namespace

// The ten placeholders are bound by position in placeHold_TX, so columns and arguments must change
// together. The status and split_consumed literals must also agree with the record built there by
// hand.
constexpr std::string_view kInsertHold =
    "INSERT INTO community_partner_reservation (foodbank_id, request_id, request_line_item_id, item_id, "
    "pack_definition_id, qty, allocated_qty, status, pickup_deadline, split_consumed, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, 'ACTIVE', ?, 0, ?, ?)";

base::Result<CommunityPartnerReservation> placeHold_TX(database::Tx& tx, int64_t fbID, int64_t requestID,
                                                       std::optional<int64_t> lineID, int64_t itemID,
                                                       std::optional<int64_t> packUnitID, int64_t qty,
                                                       bool forceBackOrder) {
  if (qty <= 0) return base::Fail(ErrReservationInvalidQty);
  // Runs for a forced back-order as well, so that call takes the same locks and can fail on the
  // same reads.
  auto free = freeStockForHold(tx, fbID, itemID, packUnitID);
  if (!free) return base::Fail(free.error());
  // The hold keeps the full qty and allocates what is free: qty 10 with 4 free allocates 4, and a
  // negative free figure allocates 0.
  const int64_t allocated = forceBackOrder ? 0 : std::max<int64_t>(0, std::min(qty, *free));
  const int64_t now = base::NowUnix();
  std::optional<int64_t> deadline;
  // A pickup deadline is set when the hold is fully covered; a short one is stored without it. As
  // qty is at least 1, a forced back-order never gets one. With 3 days the deadline is now plus
  // 259200 seconds.
  if (allocated == qty) {
    auto days = getPickupDeadlineDays_DB(tx, fbID);
    if (!days) return base::Fail(days.error());
    deadline = now + *days * 86400;
  }
  // The base unit is stored as pack id 0, while the returned record keeps it as an empty optional.
  auto r = tx.Exec(kInsertHold, fbID, requestID, lineID, itemID, packUnitID.value_or(0), qty, allocated, deadline, now,
                   now);
  if (!r) return base::Fail(r.error());
  // Built from the values just written rather than read back, so a column added to the insert has
  // to be added here too.
  return CommunityPartnerReservation{.ID = r->lastInsertId,
                                     .FoodbankID = fbID,
                                     .RequestID = requestID,
                                     .RequestLineItemID = lineID,
                                     .ItemID = itemID,
                                     .PackDefinitionID = packUnitID,
                                     .Qty = qty,
                                     .AllocatedQty = allocated,
                                     .Status = std::string(kHoldActive),
                                     .PickupDeadline = deadline,
                                     .SplitConsumed = false,
                                     .CreatedAt = now,
                                     .UpdatedAt = now};
}

}  // namespace partners
