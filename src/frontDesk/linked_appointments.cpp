// Appointments linked to carts: a finished cart completes the appointment it was shopped for.
#include "frontDesk/linked_appointments.h"

#include "appointments/appointment.h"
#include "appointments/appointment_booking.h"

namespace frontDesk {

void completeLinkedAppointment(const logging::Context& ctx, int64_t fbID, int64_t appointmentID,
                               std::optional<int64_t> volunteerID) {
  auto a = appointments::TransitionAppointment(fbID, appointmentID, "completed", volunteerID, {});
  if (a) {
    appointments::notifyAppointmentChanged(fbID, &*a, "updated");
    return;
  }
  // A scheduled, completed, cancelled or missed appointment, or one deleted meanwhile: the cart is
  // finished either way, so the appointment stays as someone left it.
  if (a.error().Is(appointments::ErrInvalidTransition.kind) || a.error().Is(appointments::ErrAppointmentNotFound.kind)) {
    logging::Info(ctx, "Linked appointment was already resolved; leaving it as it is", "foodbank_id", fbID,
                  "appointment_id", appointmentID, "reason", a.error().Message());
    return;
  }
  logging::Error(ctx, "Failed to complete the appointment for a finished cart", "error", a.error(), "foodbank_id", fbID,
                 "appointment_id", appointmentID);
}

}  // namespace frontDesk
