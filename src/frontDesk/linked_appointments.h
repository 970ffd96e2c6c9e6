#pragma once
#include <cstdint>
#include <optional>

#include "observability/logging/logging.h"

namespace frontDesk {

// Moves the appointment to completed by the volunteer and tells open staff pages; logs instead of
// failing. Returns nothing.
void completeLinkedAppointment(const logging::Context& ctx, int64_t fbID, int64_t appointmentID,
                               std::optional<int64_t> volunteerID);

}  // namespace frontDesk
