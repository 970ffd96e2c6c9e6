// Appointments linked to carts. Appointments are not stored yet, so a linked one is never found.
#include "frontDesk/linked_appointments.h"

namespace frontDesk {

void completeLinkedAppointment(const logging::Context& ctx, int64_t fbID, int64_t appointmentID,
                               std::optional<int64_t>) {
  logging::Info(ctx, "Linked appointment was already resolved; leaving it as it is", "foodbank_id", fbID,
                "appointment_id", appointmentID, "reason", "appointment not found");
}

}  // namespace frontDesk
