// Back-order allocation: the allocatable surplus of an item unit (stock less allocated holds; the
// active pool and back-ordered parts do not count), suggestions oldest request first, and the
// staff's selections applied under row locks.
#include <fmt/format.h>

#include <set>

#include "base/clock.h"
#include "database/database.h"
#include "inventory/inventory.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/sql_util.h"

namespace partners {

namespace {

// Works out how much of an item can be given to back-ordered holds, proposes a split and applies
// the split that staff choose. The read-only path computes the surplus without locks and walks the
// waiting holds, spending a running remainder. The write path trusts none of those figures: it
// locks each selected hold, checks it again, recomputes the surplus under lock and only then
// updates the holds. Both paths share one surplus calculation and one row scanner. In packaged
// mode quantities count packs of a single unit; otherwise packs are converted to base units and
// the whole item shares one pool.
int64_t usable(int64_t factor) { return factor < 1 ? 1 : factor; }

std::string lockSuffix(bool forUpdate) { return forUpdate ? " FOR UPDATE" : ""; }

// The rows are read (and with forUpdate locked) one by one: a SUM over FOR UPDATE locks them too,
// but the rows make the lock's reach plain.
base::Result<int64_t> sumAllocatedQtyForUnit_Q(database::querier& q, int64_t fbID, int64_t itemID,
                                               std::optional<int64_t> unit, bool forUpdate) {
  // The base unit is stored as pack id 0, so an absent unit is bound as 0 and not as NULL, which
  // would match no row with "=".
  return sumInts(q.Query("SELECT allocated_qty FROM community_partner_reservation WHERE foodbank_id = ? AND "
                         "item_id = ? AND pack_definition_id = ? AND status = 'ACTIVE'" +
                             lockSuffix(forUpdate),
                         fbID, itemID, unit.value_or(0)));
}

base::Result<int64_t> sumAllocatedQtyBase_Q(database::querier& q, int64_t fbID, int64_t itemID, bool forUpdate) {
  // Each hold counts in base units: 3 allocated packs of factor 12 give 36. A missing pack row, or
  // a factor of zero or less, counts as 1, the same rule that usable() applies to scanned rows, so
  // both sides of the surplus comparison agree.
  return sumInts(q.Query("SELECT r.allocated_qty * CASE WHEN pd.base_factor IS NULL OR pd.base_factor <= 0 THEN 1 "
                         "ELSE pd.base_factor END FROM community_partner_reservation r LEFT JOIN pack_definitions pd "
                         "ON pd.id = r.pack_definition_id WHERE r.foodbank_id = ? AND r.item_id = ? AND "
                         "r.status = 'ACTIVE'" +
                             lockSuffix(forUpdate),
                         fbID, itemID));
}

// The column order is a contract with scanCandidate. Since allocated_qty < qty is required, each
// row has a back-ordered quantity of at least 1. The trailing space matters because more SQL is
// appended directly behind it.
constexpr std::string_view kCandidates =
    "SELECT r.id, r.foodbank_id, r.request_id, r.request_line_item_id, r.item_id, r.pack_definition_id, r.qty, "
    "r.allocated_qty, r.status, r.pickup_deadline, r.split_consumed, r.created_at, r.updated_at, q.accept_partial, "
    "q.created_at, q.requester_type, q.requester_id, COALESCE(pd.base_factor, 1) "
    "FROM community_partner_reservation r JOIN community_partner_request q ON q.id = r.request_id "
    "LEFT JOIN pack_definitions pd ON r.pack_definition_id <> 0 AND pd.id = r.pack_definition_id "
    "WHERE r.foodbank_id = ? AND r.item_id = ? AND r.status = 'ACTIVE' AND r.allocated_qty < r.qty ";

// A hold together with the request fields that decide its turn and whether it may be filled in
// part. The factor is the number of base units in one unit of the hold, and is at least 1 once
// scanned.
struct candidateRow {
  CommunityPartnerReservation hold;
  bool acceptPartial = false;
  int64_t submittedAt = 0;
  RequesterIdentity who;
  int64_t factor = 1;
};

// Shared by the unlocked candidate list and the locking read, so a column added to one SELECT must
// be added to the other and to this Scan in the same position.
base::Status scanCandidate(database::rowScanner& row, candidateRow& c) {
  int64_t pack = 0;
  auto& h = c.hold;
  if (auto st = row.Scan(h.ID, h.FoodbankID, h.RequestID, h.RequestLineItemID, h.ItemID, pack, h.Qty, h.AllocatedQty,
                         h.Status, h.PickupDeadline, h.SplitConsumed, h.CreatedAt, h.UpdatedAt, c.acceptPartial,
                         c.submittedAt, c.who.Type, c.who.ID, c.factor);
      !st) {
    return st;
  }
  // Stored id 0 means the base unit and becomes an empty optional; callers turn it back with
  // value_or(0) when they compare units.
  if (pack != 0) h.PackDefinitionID = pack;
  // COALESCE in the SQL replaces only NULL. This also catches zero and negative factors, which
  // would otherwise reach the division in the prompt walk.
  c.factor = usable(c.factor);
  return {};
}

// The unit narrows the list only in packaged mode, where packs are not interchangeable. Otherwise
// holds of every pack size of the item compete for the same base-unit stock, so all of them are
// returned.
base::Result<std::vector<candidateRow>> backOrderedReservations_Q(database::querier& q, int64_t fbID, int64_t itemID,
                                                                  std::optional<int64_t> unit, bool packaged) {
  std::string sql(kCandidates);
  database::Args args = database::makeArgs(fbID, itemID);
  if (packaged) {
    sql += "AND r.pack_definition_id = ? ";
    args.emplace_back(unit.value_or(0));
  }
  // The hold id breaks ties between requests with the same creation time and between holds of one
  // request, so repeated calls suggest the same split.
  sql += "ORDER BY q.created_at, r.id";
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<candidateRow> out;
  while (rows->Next()) {
    candidateRow c;
    if (auto st = scanCandidate(*rows, c); !st) return base::Fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

// Greedy walk over the waiting holds. With a surplus of 10 and back-orders of 6, 8 and 3 at factor
// 1, none open to a partial fill, the first gets 6 and leaves 4, the second gets nothing, and the
// third gets 3 and leaves 1. Nothing is reserved by this; the figures are only suggestions.
base::Result<AllocationPrompt> buildAllocationPrompt_Q(database::querier& q, int64_t fbID, int64_t itemID,
                                                       std::optional<int64_t> unit, bool includeUnfillable) {
  auto mode = inventory::getInventoryMode_DB(q, fbID);
  if (!mode) return base::Fail(mode.error());
  const bool packaged = *mode == inventory::kModePackaged;
  auto cutoff = inventory::nearExpiredCutoff_DB(q, fbID);
  if (!cutoff) return base::Fail(cutoff.error());
  auto surplus = allocatableSurplus_Q(q, fbID, itemID, unit, packaged, *cutoff, /*forUpdate=*/false);
  if (!surplus) return base::Fail(surplus.error());
  auto rows = backOrderedReservations_Q(q, fbID, itemID, unit, packaged);
  if (!rows) return base::Fail(rows.error());
  // AllocatableSurplus keeps the starting figure; only the separate running value shrinks during
  // the walk.
  AllocationPrompt p{.ItemID = itemID, .PackDefinitionID = unit, .AllocatableSurplus = *surplus};
  partnerNameResolver names(fbID);
  int64_t running = *surplus;
  for (const auto& r : *rows) {
    // In packaged mode the surplus already counts packs, so the hold's factor must not be applied
    // a second time.
    const int64_t factor = packaged ? 1 : r.factor;
    const int64_t b = r.hold.Qty - r.hold.AllocatedQty;
    // A hold whose split is already consumed must be filled completely, even if its request
    // accepts partial delivery.
    const bool partial = r.acceptPartial && !r.hold.SplitConsumed;
    int64_t suggest = 0;
    bool full = false;
    // The surplus can be negative when holds exceed the counted lots. Without this test the
    // division below could yield a negative suggestion, and subtracting that would raise the
    // remainder.
    if (running > 0) {
      if (running >= b * factor) {
        suggest = b;
        full = true;
      } else if (partial) {
        // Rounds down to whole units of the hold: with 30 base units left, a factor of 12 and 4
        // packs waiting, it suggests 2 packs and leaves 6. With fewer than 12 left the suggestion
        // is 0.
        suggest = running / factor;
      }
    }
    // An unfillable candidate does not stop the walk: a smaller back-order may still fit.
    if (suggest <= 0 && !includeUnfillable) continue;
    running -= factor * suggest;
    AllocationCandidate c{.ReservationID = r.hold.ID,
                          .RequestID = r.hold.RequestID,
                          .RequestLineItemID = r.hold.RequestLineItemID,
                          .ItemID = r.hold.ItemID,
                          .PackDefinitionID = r.hold.PackDefinitionID,
                          .Qty = r.hold.Qty,
                          .AllocatedQty = r.hold.AllocatedQty,
                          .BackOrderedQty = b,
                          .RequestSubmittedAt = r.submittedAt,
                          .PartialEligible = partial,
                          .AcceptsPartial = r.acceptPartial,
                          .RequesterType = r.who.Type,
                          .RequesterID = r.who.ID,
                          .SuggestedQty = suggest,
                          .FullyFillable = full};
    // Requester names are resolved only for the full queue; a failed lookup there fails the whole
    // prompt.
    if (includeUnfillable) {
      auto name = names.resolve(r.who.Type, r.who.ID);
      if (!name) return base::Fail(name.error());
      c.RequesterName = std::move(*name);
    }
    p.Candidates.push_back(std::move(c));
  }
  return p;
}

}  // namespace

// Returns packs of the given unit in packaged mode and base units of the whole item otherwise,
// where the unit is ignored. The result is not clamped, so callers must cope with a negative
// value. With forUpdate the same flag goes to both the lot and the hold reads, and it needs a
// transaction for the locks to last until the writes.
base::Result<int64_t> allocatableSurplus_Q(database::querier& q, int64_t fbID, int64_t itemID,
                                           std::optional<int64_t> unit, bool packaged, int64_t cutoff,
                                           bool forUpdate) {
  if (packaged) {
    auto lots = inventory::lotQtyForUnitExcludingNearExpired_DB(q, itemID, unit, cutoff, forUpdate);
    if (!lots) return base::Fail(lots.error());
    auto held = sumAllocatedQtyForUnit_Q(q, fbID, itemID, unit, forUpdate);
    if (!held) return base::Fail(held.error());
    return *lots - *held;
  }
  auto lots = inventory::baseUnitTotalExcludingNearExpired_DB(q, fbID, itemID, cutoff, forUpdate);
  if (!lots) return base::Fail(lots.error());
  auto held = sumAllocatedQtyBase_Q(q, fbID, itemID, forUpdate);
  if (!held) return base::Fail(held.error());
  return *lots - *held;
}

// Holds with a suggestion of 0 are left out of this prompt, so an empty optional means there is
// nothing to propose: no waiting hold, or no surplus that fits one.
base::Result<std::optional<AllocationPrompt>> buildAllocationPromptForReceive_DB(int64_t fbID, int64_t itemID,
                                                                                 std::optional<int64_t> unit) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto p = buildAllocationPrompt_Q(**db, fbID, itemID, unit, /*includeUnfillable=*/false);
  if (!p) return base::Fail(p.error());
  if (p->Candidates.empty()) return std::optional<AllocationPrompt>{};
  return std::optional<AllocationPrompt>{std::move(*p)};
}

// Keeps holds that cannot be filled now, with a suggestion of 0, and returns a prompt even if the
// list is empty.
base::Result<AllocationPrompt> AllocationQueue_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> unit) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return buildAllocationPrompt_Q(**db, fbID, itemID, unit, /*includeUnfillable=*/true);
}

std::string AllocationFloorWarning::Error() const {
  return fmt::format(
      "allocating {} unit(s) would leave less than the configured keep-floor buffer ({}) on hand; resubmit with "
      "confirm=true to proceed",
      SelectedTotal, RecommendedCap);
}

namespace {

// Selects the same columns as kCandidates but filters only on hold and food bank. Status, item and
// remaining quantity are tested after the lock is held, so the tests see the current row and not
// the one staff saw in the prompt.
constexpr std::string_view kLockBackOrdered =
    "SELECT r.id, r.foodbank_id, r.request_id, r.request_line_item_id, r.item_id, r.pack_definition_id, r.qty, "
    "r.allocated_qty, r.status, r.pickup_deadline, r.split_consumed, r.created_at, r.updated_at, q.accept_partial, "
    "q.created_at, q.requester_type, q.requester_id, COALESCE(pd.base_factor, 1) "
    "FROM community_partner_reservation r JOIN community_partner_request q ON q.id = r.request_id "
    "LEFT JOIN pack_definitions pd ON r.pack_definition_id <> 0 AND pd.id = r.pack_definition_id "
    "WHERE r.id = ? AND r.foodbank_id = ? FOR UPDATE";
// Sets an absolute allocated_qty, not an increment. That is correct only because the row has
// stayed locked since the value was read.
constexpr std::string_view kAllocate =
    "UPDATE community_partner_reservation SET allocated_qty = ?, pickup_deadline = ?, updated_at = ? WHERE id = ?";

struct applied {
  AllocateBackOrdersResult result;
};

// Locks and checks every selection before the first UPDATE, which comes in the last loop, so a
// refused selection is found before any hold is changed. The warning is filled only when
// confirmation is required.
base::Result<applied> allocateInTx(database::Tx& tx, int64_t fbID, int64_t itemID, std::optional<int64_t> unit,
                                   const std::vector<AllocationSelectionInput>& selections, bool confirm,
                                   AllocationFloorWarning& warning) {
  auto mode = inventory::getInventoryMode_DB(tx, fbID);
  if (!mode) return base::Fail(mode.error());
  const bool packaged = *mode == inventory::kModePackaged;
  auto cutoff = inventory::nearExpiredCutoff_DB(tx, fbID);
  if (!cutoff) return base::Fail(cutoff.error());
  int64_t askedFactor = 1;
  if (!packaged) {
    auto f = inventory::packFactor_DB(tx, unit);
    if (!f) return base::Fail(f.error());
    askedFactor = usable(*f);
  }
  std::vector<std::pair<candidateRow, int64_t>> locked;
  int64_t selected = 0;
  for (const auto& s : selections) {
    auto rows = tx.Query(kLockBackOrdered, s.ReservationID, fbID);
    if (!rows) return base::Fail(rows.error());
    if (!rows->Next()) return base::Fail(ErrAllocationReservationNotFound);
    candidateRow c;
    if (auto st = scanCandidate(*rows, c); !st) return base::Fail(st.error());
    const auto& h = c.hold;
    // A hold that has been closed, filled or belongs to another item gets the same error as an
    // absent one. The unit must match only in packaged mode, since otherwise selections may mix
    // pack sizes.
    if (h.Status != kHoldActive || h.AllocatedQty >= h.Qty || h.ItemID != itemID ||
        (packaged && h.PackDefinitionID.value_or(0) != unit.value_or(0))) {
      return base::Fail(ErrAllocationReservationNotFound);
    }
    const int64_t back = h.Qty - h.AllocatedQty;
    if (s.Qty > back) return base::Fail(ErrAllocationExceedsBackOrder);
    // Filling the whole back-order is open to any hold; only a smaller quantity needs partial
    // acceptance and an unused split.
    if (s.Qty < back && (!c.acceptPartial || h.SplitConsumed)) return base::Fail(ErrAllocationPartialNotEligible);
    // Adds up in the unit of the surplus: without packaged mode, 2 packs of 12 and 5 base units
    // make 29.
    selected += s.Qty * (packaged ? 1 : c.factor);
    locked.emplace_back(std::move(c), s.Qty);
  }
  auto surplus = allocatableSurplus_Q(tx, fbID, itemID, unit, packaged, *cutoff, /*forUpdate=*/true);
  if (!surplus) return base::Fail(surplus.error());
  // This limit is physical and confirm does not lift it, unlike the keep-floor check further down.
  if (*surplus < selected) return base::Fail(ErrAllocationExceedsPhysicalStock);
  int64_t surplusInUnit = *surplus, selectedInUnit = selected;
  if (!packaged) {
    // Whole units of the asked pack.
    surplusInUnit = floorDiv(*surplus, askedFactor);
    selectedInUnit = floorDiv(selected, askedFactor);
  }
  auto overrides = getKeepFloorOverridesMap_DB(tx, fbID, itemID);
  if (!overrides) return base::Fail(overrides.error());
  std::string packName;
  KeepFloorNameDefaultsMap defaults;
  // Name defaults can apply only to a named pack, so they are loaded only when the unit is found
  // among the item's packs. For the base unit the name and the map stay empty.
  if (unit) {
    auto packs = inventory::getPackDefinitionsForItem_DB(itemID, fbID);
    if (!packs) return base::Fail(packs.error());
    for (const auto& p : *packs) {
      if (p.ID == *unit) packName = p.Name;
    }
    if (!packName.empty()) {
      auto d = getKeepFloorNameDefaultsMap_DB(tx, fbID);
      if (!d) return base::Fail(d.error());
      defaults = std::move(*d);
    }
  }
  int64_t cap = surplusInUnit;
  if (auto floor = resolveKeepFloor(*overrides, defaults, unit, packName)) {
    auto onHand = inventory::onHandForRedistribution_DB(tx, fbID, itemID, unit, /*forUpdate=*/true);
    if (!onHand) return base::Fail(onHand.error());
    // With a surplus of 10, 12 on hand and a floor of 5, the cap is min(10, 7) = 7, so selecting 8
    // needs confirmation. Without a floor the cap stays at the surplus, which the selection has
    // already been shown not to exceed.
    cap = std::min(surplusInUnit, *onHand - floor->Floor);
  }
  if (cap < selectedInUnit && !confirm) {
    // The error code carries no figures, so the caller reads them from this out-parameter.
    warning = AllocationFloorWarning{
        .ItemID = itemID, .PackDefinitionID = unit, .SelectedTotal = selectedInUnit, .RecommendedCap = cap};
    return base::Fail(ErrAllocationConfirmationRequired);
  }
  const int64_t now = base::NowUnix();
  auto days = getPickupDeadlineDays_DB(tx, fbID);
  if (!days) return base::Fail(days.error());
  applied out;
  for (const auto& [c, qty] : locked) {
    const int64_t allocatedNow = c.hold.AllocatedQty + qty;
    const bool ready = allocatedNow == c.hold.Qty;
    // A pickup deadline is set only once the hold is complete. For a quantity of 10 with 4
    // allocated, adding 6 makes it ready and starts the period from now; adding 3 gives 7 and
    // writes a null deadline.
    const std::optional<int64_t> deadline = ready ? std::optional<int64_t>(now + *days * 86400) : std::nullopt;
    if (auto r = tx.Exec(kAllocate, allocatedNow, deadline, now, c.hold.ID); !r) return base::Fail(r.error());
    out.result.AllocatedHolds.push_back(AllocatedHold{.ReservationID = c.hold.ID,
                                                      .RequestID = c.hold.RequestID,
                                                      .Qty = c.hold.Qty,
                                                      .AllocatedQty = allocatedNow,
                                                      .NewlyReady = ready});
  }
  return out;
}

}  // namespace

// Best effort: if the hold or its request cannot be loaded, the notice is dropped without an
// error, as the allocation itself is already done.
void notifyPartnerOfHoldAllocated_DB(int64_t fbID, int64_t holdID) {
  auto hold = getReservationByID_DB(holdID, fbID);
  if (!hold) return;
  auto req = getRequestByID_DB(hold->RequestID, fbID);
  if (!req) return;
  notifyPartnerOfHoldAllocated(fbID, req->RequesterType, req->RequesterID, req->ID);
}

base::Result<AllocateBackOrdersResult> AllocateBackOrders_DB(int64_t fbID, int64_t itemID, std::optional<int64_t> unit,
                                                             const std::vector<AllocationSelectionInput>& selections,
                                                             bool confirm, AllocationFloorWarning& warning) {
  if (selections.empty()) return base::Fail(ErrAllocationNoSelections);
  std::set<int64_t> seen;
  for (const auto& s : selections) {
    // A hold listed twice would be checked twice against the same back-order and the later UPDATE
    // would overwrite the earlier. With 4 allocated, two selections of 3 would both write 7.
    if (!seen.insert(s.ReservationID).second) return base::Fail(ErrAllocationDuplicateReservation);
  }
  auto done = inRetriedTx<applied>(
      [&](database::Tx& tx) { return allocateInTx(tx, fbID, itemID, unit, selections, confirm, warning); });
  if (!done) return base::Fail(done.error());
  for (const auto& h : done->result.AllocatedHolds) {
    // Notices go out after the transaction has succeeded, and only for holds that are now
    // complete; a partly filled hold stays silent.
    if (h.NewlyReady) notifyPartnerOfHoldAllocated_DB(fbID, h.ReservationID);
  }
  return std::move(done->result);
}

void to_json(nlohmann::ordered_json& j, const AllocatedHold& h) {
  j = nlohmann::ordered_json::object();
  j["reservation_id"] = h.ReservationID;
  j["request_id"] = h.RequestID;
  j["qty"] = h.Qty;
  j["allocated_qty"] = h.AllocatedQty;
  j["newly_ready"] = h.NewlyReady;
}

void to_json(nlohmann::ordered_json& j, const AllocateBackOrdersResult& r) {
  j = nlohmann::ordered_json::object();
  j["allocated_holds"] = nlohmann::ordered_json::array();
  for (const auto& h : r.AllocatedHolds) j["allocated_holds"].push_back(h);
}

void to_json(nlohmann::ordered_json& j, const AllocationFloorWarning& w) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = w.ItemID;
  // The base unit is written as an explicit null, so the key is present for every unit.
  j["pack_definition_id"] = w.PackDefinitionID ? nlohmann::ordered_json(*w.PackDefinitionID) : nlohmann::ordered_json();
  j["selected_total"] = w.SelectedTotal;
  j["recommended_cap"] = w.RecommendedCap;
}

}  // namespace partners
