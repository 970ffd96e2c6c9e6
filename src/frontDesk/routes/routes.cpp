// One line per route, with the route's own steps after its group's.
#include "frontDesk/routes/routes.h"

#include "appointments/routes/route_steps.h"
#include "core/route_groups.h"

namespace frontDesk {

void RegisterRoutes(core::RouteGroups& g) {
  // /api/:fbID/appointments: the tenant chain, then VerifyAppointmentsFeatureEnabled_HTTP.
  auto& a = g.appointments;
  a.POST("/guest/unlock", appointments::checkPermissionManageAppointmentQueue, unlockGuestVerification_HTTP);
}

void RegisterInternalRoutes(core::InternalRouteGroups& g) {
  // /internal/appointments: requiresClientOrderInternalSecret.
  auto& i = g.appointments;
  i.POST("/magic/validate", validateInternalMagicLink_HTTP);
  i.POST("/magic/cancel", cancelInternalMagicLink_HTTP);
  i.POST("/magic/reschedule", rescheduleInternalMagicLink_HTTP);
  i.POST("/magic/slots", slotsInternalMagicLink_HTTP);
  i.POST("/magic/lookup", lookupInternalMagicLink_HTTP);
  i.GET("/guest/config", getGuestAppointmentConfig_HTTP);
  i.POST("/guest/send-code", sendGuestCode_HTTP);
  i.POST("/guest/verify-code", verifyGuestCode_HTTP);
  i.GET("/guest/slots", getGuestSlots_HTTP);
  i.POST("/guest/book", createGuestBooking_HTTP);
}

}  // namespace frontDesk
