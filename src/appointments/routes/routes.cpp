// One line per route, with the route's own steps after its group's.
#include "appointments/routes/routes.h"

#include "appointments/routes/route_steps.h"
#include "core/route_groups.h"

namespace appointments {

// Steps on a line run from left to right, so the permission step has to stand before the handler
// it protects. The feature check is already part of the first group and is not repeated on its
// lines.
void RegisterRoutes(core::RouteGroups& g) {
  // /api/:fbID/appointments: the tenant chain, then VerifyAppointmentsFeatureEnabled_HTTP.
  auto& a = g.appointments;
  // In the blocks for types, hours and holidays, reading takes the queue view permission and
  // changing takes the one for managing types.
  a.GET("/kinds", checkPermissionViewAppointmentQueue, getAppointmentKinds_HTTP);
  a.GET("/types", checkPermissionViewAppointmentQueue, getAppointmentTypes_HTTP);
  a.GET("/types/:typeID", checkPermissionViewAppointmentQueue, getAppointmentType_HTTP);
  a.POST("/types", checkPermissionManageAppointmentTypes, createAppointmentType_HTTP);
  a.PUT("/types/:typeID", checkPermissionManageAppointmentTypes, updateAppointmentType_HTTP);
  // The function is called here, at registration, and returns the handler to install. The two
  // routes share one implementation and differ only in the flag passed.
  a.POST("/types/:typeID/activate", checkPermissionManageAppointmentTypes, setAppointmentTypeActive_HTTP(true));
  a.POST("/types/:typeID/deactivate", checkPermissionManageAppointmentTypes, setAppointmentTypeActive_HTTP(false));
  a.DELETE("/types/:typeID", checkPermissionManageAppointmentTypes, deleteAppointmentType_HTTP);

  a.GET("/hours", checkPermissionViewAppointmentQueue, getAppointmentHoursHandler_HTTP);
  a.PUT("/hours", checkPermissionManageAppointmentTypes, putAppointmentHours_HTTP);
  a.GET("/holidays", checkPermissionViewAppointmentQueue, getAppointmentHolidays_HTTP);
  a.POST("/holidays", checkPermissionManageAppointmentTypes, createAppointmentHoliday_HTTP);
  a.PUT("/holidays/:holidayID", checkPermissionManageAppointmentTypes, updateAppointmentHoliday_HTTP);
  a.DELETE("/holidays/:holidayID", checkPermissionManageAppointmentTypes, deleteAppointmentHoliday_HTTP);

  a.GET("/settings", checkPermissionReadAppointmentSettings, getAppointmentSettings_HTTP);
  // The step here is only the first gate; the handler checks again for each group of settings that
  // really changes.
  a.PUT("/settings", checkPermissionManageAppointmentSettings, putAppointmentSettings_HTTP);

  a.GET("/reminder-rules", checkPermissionViewAppointmentQueue, getAppointmentReminderRules_HTTP);
  // No GET route takes a rule id, so "effective" cannot be mistaken for one.
  a.GET("/reminder-rules/effective", checkPermissionViewAppointmentQueue, getEffectiveReminderRules_HTTP);
  // Changing rules takes a permission of its own, while the two reads above need only the queue
  // view.
  a.POST("/reminder-rules", checkPermissionManageAppointmentReminderRules, createAppointmentReminderRule_HTTP);
  a.PUT("/reminder-rules/:ruleID", checkPermissionManageAppointmentReminderRules, updateAppointmentReminderRule_HTTP);
  a.DELETE("/reminder-rules/:ruleID", checkPermissionManageAppointmentReminderRules, deleteAppointmentReminderRule_HTTP);

  a.GET("/types/:typeID/slots", checkPermissionViewAppointmentQueue, getAppointmentSlots_HTTP);
  // Looking up slots needs the view permission, but taking one through a booking needs the manage
  // permission, as do the changes to an appointment below.
  a.POST("/bookings", checkPermissionManageAppointmentQueue, createBooking_HTTP);
  // Beside the fixed paths above: a word that is none of them reaches this route as an invalid id.
  a.GET("/:apptID", checkPermissionViewAppointmentQueue, getAppointment_HTTP);
  a.POST("/:apptID/cancel", checkPermissionManageAppointmentQueue, cancelAppointment_HTTP);
  a.POST("/:apptID/reschedule", checkPermissionManageAppointmentQueue, rescheduleAppointment_HTTP);
  a.POST("/:apptID/transition", checkPermissionManageAppointmentQueue, transitionAppointment_HTTP);
  a.POST("/:apptID/undo", checkPermissionManageAppointmentQueue, undoAppointment_HTTP);
  // Has two segments, like the PUT routes for types and holidays. Only their fixed first word
  // tells those apart from an appointment id, so a new fixed word at this level also takes that
  // word away from this route.
  a.PUT("/:apptID/times", checkPermissionManageAppointmentQueue, setAppointmentTimes_HTTP);

  // /api/:fbID/stats: the tenant chain; the permission before the feature gate.
  auto& st = g.fbStats;
  // The feature check is not a step of this group, so each line has to name it; an appointment
  // route added here without it would answer even with the flag off. With the permission first, a
  // volunteer who lacks it is refused for that reason whatever the flag says.
  st.GET("/appointments/heatmap", checkPermissionViewAppointmentQueue, VerifyAppointmentsFeatureEnabled_HTTP,
         getAppointmentDemandHeatmap_HTTP);
  st.GET("/appointments/no-show", checkPermissionViewAppointmentQueue, VerifyAppointmentsFeatureEnabled_HTTP,
         getAppointmentNoShowStats_HTTP);
  st.GET("/appointments/bookings", checkPermissionViewAppointmentQueue, VerifyAppointmentsFeatureEnabled_HTTP,
         getAppointmentBookingStats_HTTP);
  st.GET("/appointments/wait-time", checkPermissionViewAppointmentQueue, VerifyAppointmentsFeatureEnabled_HTTP,
         getAppointmentWaitTimeStats_HTTP);
  st.GET("/appointments/lead-time", checkPermissionViewAppointmentQueue, VerifyAppointmentsFeatureEnabled_HTTP,
         getAppointmentLeadTimeStats_HTTP);
}

}  // namespace appointments
