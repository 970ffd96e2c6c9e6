// The appointments an online order could still take. Online ordering sits below appointment
// scheduling, so the rows are read here with a reader of their own (the appointment record's
// header only, no link to that library).
#include <fmt/format.h>

#include "appointments/appointment.h"
#include "base/clock.h"
#include "database/database.h"
#include "orders/online_orders.h"

namespace orders {

// The columns are read by position: the Scan in PickupCandidates takes these 23 in exactly this
// order, so one added, dropped or moved here has to change there too. An appointment that already
// carries a cart is left out by the cart_uuid test.
constexpr std::string_view kSelectPickupCandidates =
    "SELECT a.id, a.foodbankID, a.appointment_type_id, a.memberID, a.familyID, a.scheduled_at, a.end_at, "
    "DATE_FORMAT(a.local_date, '%Y-%m-%d'), a.status, a.booking_source, a.day_code, a.cart_uuid, "
    "a.created_by_volunteer_id, a.status_changed_by_volunteer_id, a.checked_in_at, a.serving_at, a.completed_at, "
    "a.no_show_at, a.cancelled_at, a.cancelled_by, a.cancel_reason, a.created_at, a.updated_at "
    "FROM appointments a JOIN appointment_types t ON t.id = a.appointment_type_id "
    "WHERE a.foodbankID = ? AND a.familyID = ? AND t.kind = ? AND a.status = 'scheduled' AND a.cart_uuid IS NULL "
    "AND a.scheduled_at >= ? ORDER BY a.scheduled_at ASC";

// Returns the matches earliest first. An empty vector is a success and means that nothing is open
// to take.
base::Result<std::vector<appointments::Appointment>> PickupCandidates(int64_t fbID, int64_t familyID,
                                                                       const std::string& kind) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Cut to whole seconds so that the >= bound keeps an appointment starting in this very second:
  // at 10:00:00.7 the bound is 10:00:00.
  const auto now = std::chrono::floor<std::chrono::seconds>(base::Now());
  auto rows = (*db)->Query(kSelectPickupCandidates, fbID, familyID, kind, now);
  if (!rows) return base::Fail(rows.error());
  std::vector<appointments::Appointment> out;
  while (rows->Next()) {
    appointments::Appointment a;
    auto st = rows->Scan(a.ID, a.FoodbankID, a.AppointmentTypeID, a.MemberID, a.FamilyID, a.ScheduledAt, a.EndAt,
                         a.LocalDate, a.Status, a.BookingSource, a.DayCode, a.CartUUID, a.CreatedByVolID,
                         a.StatusChangedByID, a.CheckedInAt, a.ServingAt, a.CompletedAt, a.NoShowAt, a.CancelledAt,
                         a.CancelledBy, a.CancelReason, a.CreatedAt, a.UpdatedAt);
    // One unreadable row fails the whole call, so a caller does not mistake a partial list for the
    // full one.
    if (!st) return base::Fail(st.error());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orders
