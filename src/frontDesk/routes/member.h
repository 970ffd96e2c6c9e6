#pragma once
// The internal appointments API for members of a household (the client ordering site vouches for
// the member), and the desk's binding of guest bookings to members.
#include "http/http.h"

namespace frontDesk {

// /internal/appointments, behind requiresClientOrderInternalSecret.
void registerMemberRoutes(http::RouterGroup& internalAppointments);
// /api/:fbID/appointments, behind the feature gate.
void registerBindRoutes(http::RouterGroup& appointments);

void getInternalAppointmentConfig_HTTP(http::Context& c);
void getInternalAppointmentSlots_HTTP(http::Context& c);
void getInternalPickupCandidates_HTTP(http::Context& c);
void createInternalBooking_HTTP(http::Context& c);
void listInternalBookings_HTTP(http::Context& c);
void getInternalBooking_HTTP(http::Context& c);
void cancelInternalBooking_HTTP(http::Context& c);
void rescheduleInternalBooking_HTTP(http::Context& c);

void getAppointmentBindHint_HTTP(http::Context& c);
void bindAppointment_HTTP(http::Context& c);
void bindAppointmentCreate_HTTP(http::Context& c);
void rejectAppointmentBind_HTTP(http::Context& c);

}  // namespace frontDesk
