// One line per route, with the route's own steps after its group's.
#include "appointments/routes/route_steps.h"
#include "frontDesk/routes/guest.h"

namespace frontDesk {

void registerGuestUnlockRoutes(http::RouterGroup& a) {
  // The permission step stands before the handler, so a volunteer without it never reaches the
  // unlock.
  a.POST("/guest/unlock", appointments::checkPermissionManageAppointmentQueue, unlockGuestVerification_HTTP);
}

void registerMagicRoutes(http::RouterGroup& i) {
  i.POST("/magic/validate", validateInternalMagicLink_HTTP);
  i.POST("/magic/cancel", cancelInternalMagicLink_HTTP);
  i.POST("/magic/reschedule", rescheduleInternalMagicLink_HTTP);
  i.POST("/magic/slots", slotsInternalMagicLink_HTTP);
  i.POST("/magic/lookup", lookupInternalMagicLink_HTTP);
}

// A guest's path runs from send-code to verify-code, which returns the session token. The slots
// route takes that token in a header and the book route in its body; config needs no session.
void registerGuestRoutes(http::RouterGroup& i) {
  i.GET("/guest/config", getGuestAppointmentConfig_HTTP);
  i.POST("/guest/send-code", sendGuestCode_HTTP);
  i.POST("/guest/verify-code", verifyGuestCode_HTTP);
  i.GET("/guest/slots", getGuestSlots_HTTP);
  i.POST("/guest/book", createGuestBooking_HTTP);
}

}  // namespace frontDesk
