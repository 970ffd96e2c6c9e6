// Post-pack fulfilment of online and reorder carts.
#include "carts/routes/cart_fulfillment_override.h"

#include "appointments/appointment_booking.h"
#include "appointments/appointment_config.h"
#include "appointments/appointment_email.h"
#include "base/clock.h"
#include "carts/cart.h"
#include "database/database.h"

namespace carts {
namespace {

// Only the two words are stored; anything else is NULL.
std::optional<std::string> storedFulfillment(const std::string& f) {
  if (f == "pickup" || f == "delivery") return f;
  return std::nullopt;
}

constexpr std::string_view kUpdateOnlineOrderFulfillment =
    "UPDATE online_orders SET fulfillment = ?, appointmentID = ?, updated_at = ? WHERE foodbankID = ? AND cart_guid = ?";
constexpr std::string_view kSelectOnlineOrderPointHistory =
    "SELECT pointHistoryID FROM online_orders WHERE foodbankID = ? AND cart_guid = ?";
constexpr std::string_view kUpdatePointHistoryFulfillmentByID = "UPDATE pointHistory SET fulfillment = ? WHERE id = ?";
// Several rows can carry the same cart GUID; the ordering and the limit confine the change to the
// latest. With rows 40 and 57 for one cart, only 57 is updated.
constexpr std::string_view kUpdateNewestPointHistoryFulfillmentByCart =
    "UPDATE pointHistory SET fulfillment = ? WHERE cartUUID = ? ORDER BY id DESC LIMIT 1";

}  // namespace

// Only these two pairs conflict. Any other kind or word returns false, which leaves the
// appointment linked to the cart.
bool fulfillmentContradictsKind(std::string_view kind, std::string_view fulfillment) {
  return (kind == "delivery" && fulfillment == "pickup") || (kind == "order_pickup" && fulfillment == "delivery");
}

// The checks run in order: a link, a readable appointment, an open status, a readable type, a
// contradicting kind. The cart is changed only after the last one passes, so each early return
// leaves the link as it was, including a link to an appointment that is no longer open.
std::optional<appointments::Appointment> releaseContradictedAppointment(const logging::Context& ctx, int64_t fbID,
                                                                        Cart& cart, const std::string& fulfillment) {
  if (!cart.AppointmentID) return std::nullopt;
  auto appt = appointments::getAppointmentByID_DB(fbID, *cart.AppointmentID);
  if (!appt) {
    logging::Warn(ctx, "Could not load the linked appointment for a fulfillment override", "error", appt.error(),
                  "foodbank_id", fbID, "appointment_id", *cart.AppointmentID);
    return std::nullopt;
  }
  if (!appointments::openAppointmentStatuses().contains(appt->Status)) return std::nullopt;
  auto type = appointments::getAppointmentTypeByID_DB(fbID, appt->AppointmentTypeID);
  if (!type) {
    logging::Warn(ctx, "Could not load the appointment type for a fulfillment override", "error", type.error(),
                  "foodbank_id", fbID, "appointment_type_id", appt->AppointmentTypeID);
    return std::nullopt;
  }
  if (!fulfillmentContradictsKind(type->Kind, fulfillment)) return std::nullopt;
  // The cart lets go of the appointment whether or not its cancellation then succeeds.
  cart.AppointmentID.reset();
  // The day code goes together with the ID, so that the cart keeps no trace of an appointment it
  // is no longer linked to.
  cart.AppointmentDayCode.clear();
  return std::move(*appt);
}

// Every status other than out for delivery is taken as pickup, so call this only for the two
// post-pack statuses. Example: a "pickup" cart with an open "order_pickup" appointment goes out
// for delivery; the plan then has write true, fulfillment "delivery", the appointment in release
// and no appointmentID.
postPackFulfillment applyPostPackFulfillment(const logging::Context& ctx, int64_t fbID, Cart& cart, int64_t newStatus) {
  postPackFulfillment plan;
  if (!cart.OnlineOrder && !cart.FoodbankInitiatedReorder) return plan;
  const std::string fulfillment = newStatus == CartStatusOutForDelivery ? "delivery" : "pickup";
  // Compared before the next line overwrites the old value; afterwards the two would always be
  // equal.
  const bool changed = cart.Fulfillment != fulfillment;
  cart.Fulfillment = fulfillment;
  plan.release = releaseContradictedAppointment(ctx, fbID, cart, fulfillment);
  // A release alone also needs the write: a cart already marked "delivery" may still hold an
  // "order_pickup" appointment, and the order row must then lose that link although the word stays
  // the same.
  plan.write = changed || plan.release.has_value();
  plan.fulfillment = fulfillment;
  // Read after the release, which may have cleared the link. Taken earlier, it would put the
  // released appointment back on the order row.
  plan.appointmentID = cart.AppointmentID;
  return plan;
}

// The three steps are independent: a failed cancellation does not stop the order updates, and a
// failed first update does not stop the second. Nothing is returned, so the caller learns of
// failures only through the log.
void finishPostPackFulfillment(const logging::Context& ctx, int64_t fbID, const std::string& guid, int64_t volunteerID,
                               const postPackFulfillment& plan) {
  if (plan.release) {
    // A reason is given, so the client gets the fulfilment notice instead of the plain cancellation.
    auto cancelled = appointments::CancelAppointment(fbID, plan.release->ID, "volunteer", volunteerID,
                                                     appointments::CancelOptions{.Reason = "fulfillment_change"});
    if (cancelled) {
      // The lambda holds its own copies of the appointment and the word, so the sending does not
      // depend on cancelled or plan still being alive.
      appointments::goSendAppointmentEmail(
          "AppointmentFulfillmentChanged", *cancelled,
          [a = *cancelled, f = plan.fulfillment] { return appointments::SendAppointmentFulfillmentChanged(a, f); });
      appointments::notifyAppointmentChanged(fbID, &*cancelled, "updated");
    } else {
      logging::Error(ctx, "Failed to cancel the appointment a fulfillment override contradicted", "error",
                     cancelled.error(), "foodbank_id", fbID, "appointment_id", plan.release->ID);
    }
  }
  // A default plan, as made for carts that are neither online nor reorders, has no release and
  // write false, so it ends here without touching the database.
  if (!plan.write) return;
  if (auto st = SetOnlineOrderFulfillment(fbID, guid, plan.fulfillment, plan.appointmentID); !st) {
    logging::Error(ctx, "Failed to record the post-pack fulfillment on the durable order", "error", st.error(),
                   "foodbank_id", fbID, "cart_guid", guid);
  }
  if (auto st = UpdatePointHistoryFulfillment(fbID, guid, plan.fulfillment); !st) {
    logging::Error(ctx, "Failed to correct pointHistory.fulfillment after an override", "error", st.error(),
                   "foodbank_id", fbID, "cart_guid", guid);
  }
}

base::Status SetOnlineOrderFulfillment(int64_t fbID, const std::string& guid, const std::string& fulfillment,
                                       std::optional<int64_t> appointmentID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // The arguments follow the placeholders: the three new values first, then the two keys. An empty
  // appointmentID is stored as NULL, which is how a released link disappears from the row.
  auto r = (*db)->Exec(kUpdateOnlineOrderFulfillment, storedFulfillment(fulfillment), appointmentID, base::Now(), fbID,
                       guid);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status UpdatePointHistoryFulfillment(int64_t fbID, const std::string& guid, const std::string& fulfillment) {
  // The main pool: the order row may have been written a moment ago, and the update follows.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  std::optional<int64_t> orderID;
  // No durable order is a normal case: orderID stays empty and the update below goes by the cart's
  // GUID. Other read errors are returned before anything is written.
  if (auto st = (*db)->QueryRow(kSelectOnlineOrderPointHistory, fbID, guid).Scan(orderID);
      !st && !st.error().Is(database::ErrNoRows.kind)) {
    return st;
  }
  // A pointHistoryID of 812 updates exactly row 812. An empty or zero ID means the order is not
  // linked to a row, so the newest row with the GUID is taken instead.
  auto r = orderID && *orderID > 0
               ? (*db)->Exec(kUpdatePointHistoryFulfillmentByID, storedFulfillment(fulfillment), *orderID)
               : (*db)->Exec(kUpdateNewestPointHistoryFulfillmentByCart, storedFulfillment(fulfillment), guid);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace carts
