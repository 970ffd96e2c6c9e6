// The board's and the walk-ins' routes, one line per route with the route's own steps.
#include "appointments/routes/route_steps.h"
#include "frontDesk/routes/board.h"

namespace frontDesk {

using appointments::checkPermissionManageAppointmentQueue;
using appointments::checkPermissionViewAppointmentQueue;

void registerBoardRoutes(http::RouterGroup& a) {
  a.GET("/day", checkPermissionViewAppointmentQueue, getAppointmentDay_HTTP);
  a.GET("/unresolved", checkPermissionViewAppointmentQueue, getUnresolvedAppointments_HTTP);
  // 117, or 43 for a volunteer who works the cart, decided inside.
  a.GET("/carts/:cartUUID/appointment", getAppointmentForCart_HTTP);
  a.POST("/:apptID/check-in", checkPermissionManageAppointmentQueue, checkInAppointment_HTTP);
  // 118, or 43 when the appointment has a cart, decided inside.
  a.POST("/:apptID/serving", setAppointmentServing_HTTP);
  a.POST("/:apptID/complete", checkPermissionManageAppointmentQueue, completeAppointment_HTTP);
  a.POST("/:apptID/no-show", checkPermissionManageAppointmentQueue, noShowAppointment_HTTP);
  a.POST("/walk-ins", checkPermissionManageAppointmentQueue, createWalkIn_HTTP);
  a.GET("/queue/count", checkPermissionViewAppointmentQueue, getAppointmentWaitingCount_HTTP);
}

}  // namespace frontDesk
