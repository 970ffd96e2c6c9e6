// One line per route, with the route's own steps after its group's.
#include "appointments/routes/route_steps.h"
#include "frontDesk/routes/member.h"

namespace frontDesk {

void registerMemberRoutes(http::RouterGroup& a) {
  a.GET("/config", getInternalAppointmentConfig_HTTP);
  a.GET("/types/:typeID/slots", getInternalAppointmentSlots_HTTP);
  a.GET("/pickup-candidates", getInternalPickupCandidates_HTTP);
  a.POST("/bookings", createInternalBooking_HTTP);
  a.GET("/bookings", listInternalBookings_HTTP);
  a.GET("/bookings/:apptID", getInternalBooking_HTTP);
  a.POST("/bookings/:apptID/cancel", cancelInternalBooking_HTTP);
  a.POST("/bookings/:apptID/reschedule", rescheduleInternalBooking_HTTP);
}

void registerBindRoutes(http::RouterGroup&) {}

}  // namespace frontDesk
