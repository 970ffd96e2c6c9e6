// Stock holds: the row reader, release, the sums of active holds, deadlines and the food bank's
// pickup-deadline setting. Placing a hold reads stock, so it lives in partners/ops.
#include "base/clock.h"
#include "database/database.h"
#include "partners/partners.h"

namespace partners {

// A hold without a line or a deadline leaves those keys out, while a missing pack definition is
// written as null.
void to_json(nlohmann::ordered_json& j, const CommunityPartnerReservation& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["foodbank_id"] = r.FoodbankID;
  j["request_id"] = r.RequestID;
  if (r.RequestLineItemID) j["request_line_item_id"] = *r.RequestLineItemID;
  j["item_id"] = r.ItemID;
  j["pack_definition_id"] = r.PackDefinitionID ? nlohmann::ordered_json(*r.PackDefinitionID) : nullptr;
  j["qty"] = r.Qty;
  j["allocated_qty"] = r.AllocatedQty;
  j["status"] = r.Status;
  if (r.PickupDeadline) j["pickup_deadline"] = *r.PickupDeadline;
  j["split_consumed"] = r.SplitConsumed;
  j["created_at"] = r.CreatedAt;
  j["updated_at"] = r.UpdatedAt;
}

// Division that rounds down, where C++ rounds towards zero. For -7 and 2, a / b gives -3 with
// remainder -1, so q is lowered to -4; 7 and 2 give 3.
int64_t floorDiv(int64_t a, int64_t b) {
  // A divisor of zero or less counts as 1, so the result is then a itself and there is no division
  // by zero.
  if (b <= 0) b = 1;
  int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}

// Reads by position, in the column order of kReservationColumns. The stored pack 0 becomes an
// empty optional.
base::Status scanReservation(database::rowScanner& row, CommunityPartnerReservation& r) {
  int64_t pack = 0;
  if (auto st = row.Scan(r.ID, r.FoodbankID, r.RequestID, r.RequestLineItemID, r.ItemID, pack, r.Qty, r.AllocatedQty,
                         r.Status, r.PickupDeadline, r.SplitConsumed, r.CreatedAt, r.UpdatedAt);
      !st) {
    return st;
  }
  r.PackDefinitionID = pack == 0 ? std::nullopt : std::optional<int64_t>(pack);
  return {};
}

constexpr std::string_view kReservationColumns =
    "SELECT id, foodbank_id, request_id, request_line_item_id, item_id, pack_definition_id, qty, allocated_qty, "
    "status, pickup_deadline, split_consumed, created_at, updated_at FROM community_partner_reservation ";

constexpr std::string_view kLockHoldStatus =
    "SELECT status FROM community_partner_reservation WHERE id = ? AND foodbank_id = ? FOR UPDATE";
// Clears the deadline with the status. Quantities stay on the row; sums leave the hold out because
// of its status.
constexpr std::string_view kReleaseHold =
    "UPDATE community_partner_reservation SET status = 'RELEASED', pickup_deadline = NULL, updated_at = ? "
    "WHERE id = ?";

// Locks the hold, checks that it is active and closes it. Of two concurrent releases the second
// waits for the lock, then finds the hold closed and gets ErrReservationAlreadyClosed. Just the
// hold row is written; the request total needs its own call to recomputeRequestTotal_TX.
base::Status releaseHold_TX(database::Tx& tx, int64_t fbID, int64_t holdID) {
  auto rows = tx.Query(kLockHoldStatus, holdID, fbID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(ErrReservationNotFound);
  std::string status;
  if (auto st = rows->Scan(status); !st) return st;
  if (status != kHoldActive) return base::Fail(ErrReservationAlreadyClosed);
  if (auto r = tx.Exec(kReleaseHold, base::NowUnix(), holdID); !r) return base::Fail(r.error());
  return {};
}

// A hold of another food bank is reported as not found.
base::Result<CommunityPartnerReservation> getReservationByID_DB(int64_t holdID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kReservationColumns) + "WHERE id = ? AND foodbank_id = ?", holdID, fbID);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(ErrReservationNotFound);
  CommunityPartnerReservation r;
  if (auto st = scanReservation(*rows, r); !st) return base::Fail(st.error());
  return r;
}

// Returns holds of every status, closed ones included. A request without holds gives an empty
// vector, not an error.
base::Result<std::vector<CommunityPartnerReservation>> getReservationsByRequest_Q(database::querier& q, int64_t fbID,
                                                                                  int64_t requestID) {
  auto rows = q.Query(std::string(kReservationColumns) + "WHERE foodbank_id = ? AND request_id = ? ORDER BY id", fbID,
                      requestID);
  if (!rows) return base::Fail(rows.error());
  std::vector<CommunityPartnerReservation> out;
  while (rows->Next()) {
    CommunityPartnerReservation r;
    if (auto st = scanReservation(*rows, r); !st) return base::Fail(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

// Zero or a negative number means not configured and gives 3 days; a stored 5 stays 5.
int64_t pickupDeadlineDaysOrDefault(int64_t stored) { return stored <= 0 ? 3 : stored; }

constexpr std::string_view kGetPickupDeadlineDays = "SELECT pickup_deadline_days FROM foodbank WHERE id = ?";

base::Result<int64_t> getPickupDeadlineDays_DB(database::querier& q, int64_t fbID) {
  int64_t days = 0;
  if (auto st = q.QueryRow(kGetPickupDeadlineDays, fbID).Scan(days); !st) return base::Fail(st.error());
  return pickupDeadlineDaysOrDefault(days);
}

constexpr std::string_view kSetPickupDeadlineDays = "UPDATE foodbank SET pickup_deadline_days = ? WHERE id = ?";

// Stores the number as given. A value of 0 or less has the effect of going back to the default
// when it is read.
base::Status setPickupDeadlineDays_DB(int64_t fbID, int64_t days) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(kSetPickupDeadlineDays, days, fbID); !r) return base::Fail(r.error());
  return {};
}

// Reaches just the active holds whose stock is complete: 10 of 10 allocated gets the deadline, 6
// of 10 keeps what it had. The test on allocated_qty > 0 keeps out a hold with quantity 0, where 0
// = 0 would match.
constexpr std::string_view kSyncDeadlines =
    "UPDATE community_partner_reservation SET pickup_deadline = ?, updated_at = ? "
    "WHERE request_id = ? AND status = 'ACTIVE' AND allocated_qty = qty AND allocated_qty > 0";

// The deadline is an absolute time in Unix seconds, not a number of days.
base::Status syncReservationDeadlinesForRequest_TX(database::Tx& tx, int64_t requestID, int64_t deadline) {
  if (auto r = tx.Exec(kSyncDeadlines, deadline, base::NowUnix(), requestID); !r) return base::Fail(r.error());
  return {};
}

// The rows are locked, not the sum: a SUM over FOR UPDATE still locks every counted row.
constexpr std::string_view kSumUnitLocked =
    "SELECT id, qty FROM community_partner_reservation "
    "WHERE foodbank_id = ? AND item_id = ? AND pack_definition_id = ? AND status = 'ACTIVE' FOR UPDATE";
// Converts to base units: 3 packs with factor 12 and 5 single units give 36 + 5 = 41. A hold whose
// pack has no row, or a factor of zero or less, counts with factor 1.
constexpr std::string_view kSumBaseLocked =
    "SELECT r.id, r.qty * CASE WHEN pd.base_factor IS NULL OR pd.base_factor <= 0 THEN 1 ELSE pd.base_factor END "
    "FROM community_partner_reservation r LEFT JOIN pack_definitions pd ON pd.id = r.pack_definition_id "
    "WHERE r.foodbank_id = ? AND r.item_id = ? AND r.status = 'ACTIVE' FOR UPDATE";

namespace {
// Adds up the second column; the id is scanned just to get past it. No rows give 0.
base::Result<int64_t> sumSecond(base::Result<database::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  int64_t total = 0;
  while (rows->Next()) {
    int64_t id = 0, v = 0;
    if (auto st = rows->Scan(id, v); !st) return base::Fail(st.error());
    total += v;
  }
  return total;
}
}  // namespace

// Counts holds of exactly this unit, in that unit. An empty packUnitID means the holds stored with
// pack 0, not holds of all units.
base::Result<int64_t> sumActiveReservationUnit_TX(database::Tx& tx, int64_t fbID, int64_t itemID,
                                                  std::optional<int64_t> packUnitID) {
  return sumSecond(tx.Query(kSumUnitLocked, fbID, itemID, packUnitID.value_or(0)));
}

// Counts the item's active holds across units, converted to base units. The row locks last until
// tx ends, so the sum stays valid for a decision made in the same transaction.
base::Result<int64_t> sumActiveReservationsBase_TX(database::Tx& tx, int64_t fbID, int64_t itemID) {
  return sumSecond(tx.Query(kSumBaseLocked, fbID, itemID));
}

}  // namespace partners
