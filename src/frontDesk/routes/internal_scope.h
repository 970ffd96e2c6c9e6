#pragma once
// The request side of the internal appointments API: who the site acts for, the household filter
// of single appointments, and the one error mapping of the booking engine's refusals.
#include <cstdint>
#include <optional>

#include "appointments/appointment.h"
#include "base/error.h"
#include "frontDesk/internal_appointments.h"

namespace http {
class Context;
}

namespace frontDesk {

// The scope of a live member of a live household of the food bank, with the feature on; otherwise
// the request has been answered and there is none.
std::optional<internalAppointmentScope> resolveInternalAppointmentScope(http::Context& c, int64_t fbID,
                                                                        int64_t memberID);
// The same with fbID and memberID from the query string.
std::optional<internalAppointmentScope> internalScopeFromQuery(http::Context& c);
// Answers a known booking error ({"error": code, "message": text}, 404 or 409) and returns true;
// false, answering nothing, for none or any other error.
bool abortForInternalAppointmentError(http::Context& c, const base::Error& e);
// The appointment when it belongs to the scope's household; otherwise the request has been answered
// (one 404 for unknown, another household's and a guest's).
std::optional<appointments::Appointment> requireFamilyAppointment(http::Context& c,
                                                                   const internalAppointmentScope& scope,
                                                                   int64_t apptID);

}  // namespace frontDesk
