/*
 * Protects partner holds when stock leaves the food bank by another route: the guard compares what
 * is allocated with what is on hand and takes allocations back, newest hold first, if stock falls
 * short. Without confirmation it just reports what would happen; with it, the holds are written,
 * booked pickups are cancelled and the deadlines of the request's complete holds are reset. Stock
 * reading, listing sync and allocation prompts are reached through function pointers that must be
 * installed by the setters before use. The functions ending in _TX write in the caller's
 * transaction and leave commit to the caller. The last part answers how much of an item is held,
 * per unit or in base units.
 */
#include "partners/holds.h"

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/background.h"
#include "base/clock.h"
#include "database/database.h"
#include "partners/bookings.h"
#include "partners/partners.h"
#include "partners/sql_util.h"
#include "observability/logging/logging.h"

namespace partners {

namespace {

nlohmann::ordered_json optionalID(const std::optional<int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Holds are stored with pack definition 0 for the base unit.
int64_t storedUnit(const std::optional<int64_t>& packUnitID) { return packUnitID.value_or(0); }

// Null until SetOnHandForRedistributionReader runs. Atomic, so installing and loading the pointer
// from different threads is not a data race.
std::atomic<OnHandForRedistributionReader> onHandReader{nullptr};

}  // namespace

// Leaves out BookingCancelled, which goes to the log in logHoldDemotions but not to the client.
void to_json(nlohmann::ordered_json& j, const DemotedHold& h) {
  j = nlohmann::ordered_json::object();
  j["reservation_id"] = h.ReservationID;
  j["request_id"] = h.RequestID;
  j["demoted_by"] = h.DemotedBy;
  j["remaining_allocated_qty"] = h.RemainingAllocatedQty;
}

void to_json(nlohmann::ordered_json& j, const OutflowDemotionWarning& w) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = w.ItemID;
  j["pack_definition_id"] = optionalID(w.PackDefinitionID);
  j["shortfall_qty"] = w.ShortfallQty;
  // Set up as an array first, so a warning without holds gives [] and not a missing key.
  j["affected_holds"] = nlohmann::ordered_json::array();
  for (const auto& h : w.AffectedHolds) j["affected_holds"].push_back(h);
}

// Adds up all warnings: one with 2 holds and a shortfall of 5 plus one with 1 hold and a shortfall
// of 3 reads as 3 holds and 8 units. Shortfalls of different pack units are added without
// conversion.
std::string OutflowConfirmationRequiredError::Error() const {
  int64_t holds = 0;
  int64_t shortfall = 0;
  for (const auto& w : Warnings) {
    holds += static_cast<int64_t>(w.AffectedHolds.size());
    shortfall += w.ShortfallQty;
  }
  return fmt::format(
      "internal outflow would demote {} active hold(s) totalling {} unit(s); resubmit with confirm=true to proceed",
      holds, shortfall);
}

// The newest hold comes first, with the id deciding between equal times.
// checkAndDemoteForOutflow_TX depends on this order to let older holds keep their stock.
constexpr std::string_view kLockActiveHolds =
    "SELECT id, request_id, allocated_qty FROM community_partner_reservation "
    "WHERE foodbank_id = ? AND item_id = ? AND pack_definition_id = ? AND status = 'ACTIVE' "
    "ORDER BY created_at DESC, id DESC FOR UPDATE";

// The locks keep the allocated quantities from changing between this read and a demotion later in
// the same transaction. Holds with nothing allocated are returned too.
base::Result<std::vector<lockedReservationRow>> lockActiveReservationsForUnit_TX(database::Tx& tx, int64_t fbID,
                                                                                 int64_t itemID,
                                                                                 std::optional<int64_t> packUnitID) {
  auto rows = tx.Query(kLockActiveHolds, fbID, itemID, storedUnit(packUnitID));
  if (!rows) return base::Fail(rows.error());
  std::vector<lockedReservationRow> out;
  while (rows->Next()) {
    lockedReservationRow h;
    if (auto st = rows->Scan(h.ID, h.RequestID, h.AllocatedQty); !st) return base::Fail(st.error());
    out.push_back(h);
  }
  return out;
}

constexpr std::string_view kHoldRequest = "SELECT request_id FROM community_partner_reservation WHERE id = ?";
constexpr std::string_view kLockRequestRow = "SELECT id FROM community_partner_request WHERE id = ? FOR UPDATE";

// Goes from the hold to its request, because a booking belongs to the request and not to a single
// hold. The request row is locked before the booking is touched, so work on one request that takes
// this lock runs in turn. Returns false, not an error, when the hold or the request is gone.
base::Result<bool> cancelBookedPickupAppointment_TX(database::Tx& tx, int64_t holdID, std::string_view reason) {
  auto hold = tx.Query(kHoldRequest, holdID);
  if (!hold) return base::Fail(hold.error());
  if (!hold->Next()) return false;
  int64_t requestID = 0;
  if (auto st = hold->Scan(requestID); !st) return base::Fail(st.error());
  auto req = tx.Query(kLockRequestRow, requestID);
  if (!req) return base::Fail(req.error());
  if (!req->Next()) return false;
  return cancelActiveBookingForRequest_TX(tx, requestID, reason, base::NowUnix());
}

// A hold that lost stock is no longer ready for pickup, so its deadline is removed along with the
// quantity.
constexpr std::string_view kDemoteHold =
    "UPDATE community_partner_reservation SET allocated_qty = ?, pickup_deadline = NULL, updated_at = ? WHERE id = ?";

// Works out how far the allocations exceed the stock that remains and spreads that over the holds.
// Holds of 4, 6 and 5, newest first, with 8 on hand and 0 removed fall short by 7: the first drops
// to 0, the second to 3, the third keeps 5. An empty optional means nobody is affected.
base::Result<std::optional<OutflowDemotionWarning>> checkAndDemoteForOutflow_TX(
    database::Tx& tx, int64_t fbID, int64_t itemID, std::optional<int64_t> packUnitID, int64_t onHand,
    int64_t removed, bool confirm) {
  auto holds = lockActiveReservationsForUnit_TX(tx, fbID, itemID, packUnitID);
  if (!holds) return base::Fail(holds.error());
  int64_t allocated = 0;
  for (const auto& h : *holds) allocated += h.AllocatedQty;
  // onHand is the stock before removed is taken off. A caller whose stock figure already includes
  // the outflow must pass 0 as removed, or it would count twice.
  const int64_t shortfall = allocated + removed - onHand;
  if (holds->empty() || shortfall <= 0) return std::optional<OutflowDemotionWarning>{};

  OutflowDemotionWarning w{.ItemID = itemID, .PackDefinitionID = packUnitID, .ShortfallQty = shortfall};
  int64_t open = shortfall;
  for (const auto& h : *holds) {
    if (open <= 0) break;
    // Takes no more than the hold has. If more is removed than is on hand, the holds can run out
    // first: with 5 allocated, 12 removed and 10 on hand the shortfall is 7, yet the demotions add
    // up to 5.
    const int64_t by = std::min(open, h.AllocatedQty);
    if (by <= 0) continue;  // nothing allocated to give back
    open -= by;
    w.AffectedHolds.push_back(DemotedHold{
        .ReservationID = h.ID, .RequestID = h.RequestID, .DemotedBy = by, .RemainingAllocatedQty = h.AllocatedQty - by});
  }
  // The preview stops here, before the first write. It lists the same holds and quantities that a
  // confirmed run would demote, with BookingCancelled not yet decided.
  if (!confirm) return std::optional<OutflowDemotionWarning>{std::move(w)};
  const int64_t now = base::NowUnix();
  // The demotion is written before the deadlines are synced, so the sync sees the reduced
  // allocation and passes over that hold.
  for (auto& d : w.AffectedHolds) {
    if (auto r = tx.Exec(kDemoteHold, d.RemainingAllocatedQty, now, d.ReservationID); !r) return base::Fail(r.error());
    auto cancelled = cancelBookedPickupAppointment_TX(tx, d.ReservationID, kBookingCancelCascadeDemote);
    if (!cancelled) return base::Fail(cancelled.error());
    d.BookingCancelled = *cancelled;
    if (!*cancelled) continue;
    // The request lost its pickup: its fully allocated holds wait the usual days from now.
    auto days = getPickupDeadlineDays_DB(tx, fbID);
    if (!days) return base::Fail(days.error());
    // Days become seconds: 3 days add 259200 to now. A hold of the same request that comes later
    // in this loop may receive this deadline briefly, but its own demotion sets it back to NULL.
    if (auto st = syncReservationDeadlinesForRequest_TX(tx, d.RequestID, now + *days * 86400); !st) {
      return base::Fail(st.error());
    }
  }
  return std::optional<OutflowDemotionWarning>{std::move(w)};
}

void SetOnHandForRedistributionReader(OnHandForRedistributionReader reader) { onHandReader.store(reader); }

// Checks each unit that lost stock in the given log entries and returns one warning per unit that
// falls short. Call it after the stock change is written in tx, since the amount removed is passed
// on as 0 and the reader's figure has to include it. An error can come after earlier units were
// already demoted, so the caller must then roll back.
base::Result<std::vector<OutflowDemotionWarning>> checkOutflowReservationGuardForLocations_TX(
    database::Tx& tx, int64_t fbID, int64_t itemID, const std::vector<inventory::LocationLogEntry>& entries,
    bool confirm) {
  // The set checks a unit once even if several locations lost stock, and visits units in ascending
  // order, so calls for the same item lock their holds in the same order.
  std::set<int64_t> units;  // 0: the base unit
  for (const auto& e : entries) {
    // Stock that arrives cannot hurt a hold, and entries marked as a changed pack unit are left
    // out of the check.
    if (e.Delta < 0 && !e.PackUnitChanged) units.insert(e.PackUnitID.value_or(0));
  }
  std::vector<OutflowDemotionWarning> out;
  // Comes before the reader test, so a change without outflow works even when no reader is
  // installed.
  if (units.empty()) return out;
  OnHandForRedistributionReader reader = onHandReader.load();
  // Fails instead of skipping the check, as the outflow would otherwise go through without a look
  // at the holds.
  if (reader == nullptr) return base::Fail("partner hold guard: no on-hand reader installed", "partners.no_reader");
  for (int64_t unit : units) {
    const std::optional<int64_t> pack = unit == 0 ? std::nullopt : std::optional<int64_t>(unit);
    auto onHand = reader(tx, fbID, itemID, pack, /*forUpdate=*/true);
    if (!onHand) return base::Fail(onHand.error());
    auto w = checkAndDemoteForOutflow_TX(tx, fbID, itemID, pack, *onHand, 0, confirm);
    if (!w) return base::Fail(w.error());
    if (*w) out.push_back(std::move(**w));
  }
  return out;
}

// Writes one log entry per demoted hold. It does not know whether the demotion was carried out, so
// pass it the warnings of a confirmed run.
void logHoldDemotions(int64_t fbID, const std::vector<OutflowDemotionWarning>& warnings) {
  const auto ctx = logging::ContextWithFoodbankID(logging::Context::Background(), fbID);
  for (const auto& w : warnings) {
    for (const auto& h : w.AffectedHolds) {
      logging::Warn(ctx, "community partner hold demoted by internal outflow", "foodbank_id", fbID, "reservation_id",
                    h.ReservationID, "request_id", h.RequestID, "demoted_by", h.DemotedBy, "booking_cancelled",
                    h.BookingCancelled);
    }
  }
}

// Drops the empty slots and hands over to the overload that takes plain warnings; the element type
// of the vector picks that overload, so this is not recursion. The overload is called even if
// nothing is left.
void notifyPartnersOfHoldDemotions(int64_t fbID, const std::vector<std::optional<OutflowDemotionWarning>>& warnings) {
  std::vector<OutflowDemotionWarning> present;
  for (const auto& w : warnings) {
    if (w) present.push_back(*w);
  }
  notifyPartnersOfHoldDemotions(fbID, present);
}

namespace {
std::atomic<AutoListingSync> autoListingSync{nullptr};
}  // namespace

void SetAutoListingSync(AutoListingSync sync) { autoListingSync.store(sync); }

// Starts the sync in the background and returns without waiting, so the caller learns nothing of
// its outcome. The task has its own copy of the item ids, because the caller's vector may be gone
// by the time it runs. With no items or no sync installed, nothing happens.
void syncAutoListingAsync(int64_t fbID, const std::vector<int64_t>& itemIDs) {
  if (itemIDs.empty()) return;
  AutoListingSync sync = autoListingSync.load();
  if (sync == nullptr) return;
  // One task per call; tasks of different calls are not ordered.
  base::Go("partners.autoListingSync", [sync, fbID, itemIDs] { sync(fbID, itemIDs); });
}

// The line id is left out when absent, while the pack definition is written as null.
void to_json(nlohmann::ordered_json& j, const AllocationCandidate& c) {
  j = nlohmann::ordered_json::object();
  j["reservation_id"] = c.ReservationID;
  j["request_id"] = c.RequestID;
  if (c.RequestLineItemID) j["request_line_item_id"] = *c.RequestLineItemID;
  j["item_id"] = c.ItemID;
  j["pack_definition_id"] = optionalID(c.PackDefinitionID);
  j["qty"] = c.Qty;
  j["allocated_qty"] = c.AllocatedQty;
  j["back_ordered_qty"] = c.BackOrderedQty;
  j["request_submitted_at"] = c.RequestSubmittedAt;
  j["partial_eligible"] = c.PartialEligible;
  j["accepts_partial"] = c.AcceptsPartial;
  j["requester_type"] = c.RequesterType;
  j["requester_id"] = c.RequesterID;
  j["requester_name"] = c.RequesterName;
  j["suggested_qty"] = c.SuggestedQty;
  j["fully_fillable"] = c.FullyFillable;
}

void to_json(nlohmann::ordered_json& j, const AllocationPrompt& p) {
  j = nlohmann::ordered_json::object();
  j["item_id"] = p.ItemID;
  j["pack_definition_id"] = optionalID(p.PackDefinitionID);
  j["allocatable_surplus"] = p.AllocatableSurplus;
  // Keeps apart two cases a client can tell from each other: null candidates, and an empty array
  // when the list is there but has no entries.
  if (p.CandidatesNull) {
    j["candidates"] = nullptr;
    return;
  }
  j["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : p.Candidates) j["candidates"].push_back(c);
}

namespace {
std::atomic<AllocationPromptBuilder> promptBuilder{nullptr};
}  // namespace

void SetAllocationPromptBuilder(AllocationPromptBuilder builder) { promptBuilder.store(builder); }

// Without a builder the answer is no prompt and no error, unlike the outflow guard, which refuses
// to go on without its reader.
base::Result<std::optional<AllocationPrompt>> AllocationPrompt_DB(int64_t fbID, int64_t itemID,
                                                                  std::optional<int64_t> packUnitID) {
  AllocationPromptBuilder b = promptBuilder.load();
  if (b == nullptr) return std::optional<AllocationPrompt>{};
  return b(fbID, itemID, packUnitID);
}

// SUM over integers is a DECIMAL in MySQL; the cast makes it an integer again for the int64_t it
// is scanned into.
constexpr std::string_view kActiveReservations =
    "SELECT CAST(COALESCE(SUM(qty), 0) AS SIGNED) FROM community_partner_reservation "
    "WHERE foodbank_id = ? AND item_id = ? AND status = 'ACTIVE' AND pack_definition_id = ?";
constexpr std::string_view kActiveReservedBase =
    "SELECT CAST(COALESCE(SUM(r.qty * CASE WHEN pd.base_factor IS NULL OR pd.base_factor <= 0 THEN 1 "
    "ELSE pd.base_factor END), 0) AS SIGNED) FROM community_partner_reservation r "
    "LEFT JOIN pack_definitions pd ON pd.id = r.pack_definition_id "
    "WHERE r.foodbank_id = ? AND r.item_id = ? AND r.status = 'ACTIVE'";
constexpr std::string_view kHasActiveHolds =
    "SELECT EXISTS(SELECT 1 FROM community_partner_reservation WHERE foodbank_id = ? AND status = 'ACTIVE')";

// Reads without locking, so the figure may be outdated a moment later. To decide on stock inside a
// transaction, use sumActiveReservationUnit_TX, which locks the counted rows.
base::Result<int64_t> communityPartnerReservationSource::ActiveReservations(database::querier& q, int64_t fbID,
                                                                           int64_t itemID,
                                                                           std::optional<int64_t> packUnitID) {
  int64_t n = 0;
  if (auto st = q.QueryRow(kActiveReservations, fbID, itemID, storedUnit(packUnitID)).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n;
}

// Uses the same factor rule as sumActiveReservationsBase_TX, but takes no locks. Keep the CASE in
// the two queries alike, or the figures will differ.
base::Result<int64_t> communityPartnerReservationSource::ActiveReservedBase(database::querier& q, int64_t fbID,
                                                                           int64_t itemID) {
  int64_t n = 0;
  if (auto st = q.QueryRow(kActiveReservedBase, fbID, itemID).Scan(n); !st) return base::Fail(st.error());
  return n;
}

namespace {

// Ends inside an open IN list that forItems closes. NULLIF hands the stored pack 0 to the reader
// as NULL, the opposite of storedUnit.
constexpr std::string_view kActiveReservationsByUnit =
    "SELECT item_id, NULLIF(pack_definition_id, 0), CAST(COALESCE(SUM(qty), 0) AS SIGNED) "
    "FROM community_partner_reservation WHERE foodbank_id = ? AND status = 'ACTIVE' AND item_id IN (";
constexpr std::string_view kActiveReservedBaseByItem =
    "SELECT r.item_id, CAST(COALESCE(SUM(r.qty * CASE WHEN pd.base_factor IS NULL OR pd.base_factor <= 0 THEN 1 "
    "ELSE pd.base_factor END), 0) AS SIGNED) FROM community_partner_reservation r "
    "LEFT JOIN pack_definitions pd ON pd.id = r.pack_definition_id "
    "WHERE r.foodbank_id = ? AND r.status = 'ACTIVE' AND r.item_id IN (";

// Adds one placeholder per item, the closing bracket and the grouping. The count must be at least
// 1, since MySQL rejects an empty IN list.
std::string forItems(std::string_view sql, size_t items, std::string_view groupBy) {
  return std::string(sql) + placeholderList(items) + ") " + std::string(groupBy);
}

}  // namespace

// Returns the SQL text alone. The caller binds the food bank id first and then exactly as many
// item ids as it asked for. A unit without active holds has no row, so a missing row means 0.
std::string communityPartnerReservationSource::ActiveReservationsByUnitSQL(size_t items) const {
  return forItems(kActiveReservationsByUnit, items, "GROUP BY item_id, pack_definition_id");
}

// Binds like the query by unit. Gives one row per item that has active holds, with the units
// already converted and added together.
std::string communityPartnerReservationSource::ActiveReservedBaseByItemSQL(size_t items) const {
  return forItems(kActiveReservedBaseByItem, items, "GROUP BY r.item_id");
}

// EXISTS stops at the first active hold it finds, which makes this a cheap test to run before the
// sums.
base::Result<bool> communityPartnerReservationSource::HasActiveHolds(database::querier& q, int64_t fbID) {
  int64_t n = 0;
  if (auto st = q.QueryRow(kHasActiveHolds, fbID).Scan(n); !st) return base::Fail(st.error());
  return n != 0;
}

}  // namespace partners
