// Pickup booking records and the helpers that end a request's active booking inside the caller's
// transaction.
#include "partners/bookings.h"

#include "database/database.h"

namespace partners {

// Maps booking rows to PickupBooking values and JSON, and ends a request's booking by a status
// update. Both lookups share activeBooking and differ only in running inside the caller's
// transaction or on a read-only connection. The two functions that end a booking don't read it
// first: their WHERE clause picks the BOOKED row, and the affected row count tells whether there
// was one. Unset cancellation fields are left out of the JSON rather than written as null.
void to_json(nlohmann::ordered_json& j, const PickupBooking& b) {
  j = nlohmann::ordered_json::object();
  j["id"] = b.ID;
  j["foodbankID"] = b.FoodbankID;
  j["requestID"] = b.RequestID;
  j["pickupSlotID"] = b.PickupSlotID;
  j["pickupDate"] = b.PickupDate;
  j["pickups"] = b.Pickups;
  j["status"] = b.Status;
  j["createdAt"] = b.CreatedAt;
  j["updatedAt"] = b.UpdatedAt;
  if (b.CancelledAt) j["cancelledAt"] = *b.CancelledAt;
  if (b.CancelledReason) j["cancelledReason"] = *b.CancelledReason;
}

// Columns are matched by position, so this order must stay that of the SELECT list in
// kActiveBooking. Swapping two integer fields, such as CreatedAt and UpdatedAt, would still
// compile and scan.
base::Status scanBooking(database::rowScanner& row, PickupBooking& b) {
  return row.Scan(b.ID, b.FoodbankID, b.RequestID, b.PickupSlotID, b.PickupDate, b.Pickups, b.Status, b.CreatedAt,
                  b.UpdatedAt, b.CancelledAt, b.CancelledReason);
}

namespace {

// LIMIT 1 has no ORDER BY because a request has at most one BOOKED row to choose from.
constexpr std::string_view kActiveBooking =
    "SELECT id, foodbank_id, request_id, pickup_slot_id, pickup_date, pickups, status, created_at, updated_at, "
    "cancelled_at, cancelled_reason FROM community_partner_pickup_booking WHERE request_id = ? AND status = 'BOOKED' "
    "LIMIT 1";

base::Result<std::optional<PickupBooking>> activeBooking(database::querier& q, int64_t requestID) {
  auto rows = q.Query(kActiveBooking, requestID);
  if (!rows) return base::Fail(rows.error());
  // No active booking is a success holding an empty optional, so callers check the Result first
  // and the optional second.
  if (!rows->Next()) return std::optional<PickupBooking>{};
  PickupBooking b;
  if (auto st = scanBooking(*rows, b); !st) return base::Fail(st.error());
  return std::optional<PickupBooking>{std::move(b)};
}

}  // namespace

base::Result<std::optional<PickupBooking>> getActiveBookingForRequest_TX(database::Tx& tx, int64_t requestID) {
  return activeBooking(tx, requestID);
}

base::Result<std::optional<PickupBooking>> getActiveBookingForRequest_DB(int64_t requestID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return activeBooking(**db, requestID);
}

constexpr std::string_view kCompleteBooking =
    "UPDATE community_partner_pickup_booking SET status = 'COMPLETED', updated_at = ? "
    "WHERE request_id = ? AND status = 'BOOKED'";

// Calling this again is harmless: the row is COMPLETED by then, nothing matches, and the result is
// false rather than an error.
base::Result<bool> completeActiveBookingForRequest_TX(database::Tx& tx, int64_t requestID, int64_t now) {
  auto r = tx.Exec(kCompleteBooking, now, requestID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

constexpr std::string_view kCancelBooking =
    "UPDATE community_partner_pickup_booking SET status = 'CANCELLED', cancelled_at = ?, updated_at = ?, "
    "cancelled_reason = ? WHERE request_id = ? AND status = 'BOOKED'";

base::Result<bool> cancelActiveBookingForRequest_TX(database::Tx& tx, int64_t requestID, std::string_view reason,
                                                    int64_t now) {
  // The time is bound twice, for cancelled_at and then updated_at; the arguments follow the order
  // of the placeholders.
  auto r = tx.Exec(kCancelBooking, now, now, reason, requestID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

}  // namespace partners
