// One line per route, with the route's own steps after its group's.
#include "shifts/routes/routes.h"

#include "core/nocache.h"
#include "core/route_groups.h"
#include "core/attempt_counters.h"
#include "http/http.h"
#include "shifts/routes/anonymousVolunteerConsent.h"
#include "shifts/routes/anonymousVolunteer_http.h"
#include "shifts/routes/route_steps.h"

namespace shifts {

// Binds the verbs and paths of volunteers and shifts to their handlers through the router groups
// in g. The group decides the path prefix and the steps that run first, and a route's own steps
// follow in the order written, so each permission check stands before the handler it guards.
// Handlers therefore rely on what earlier steps left on the request, such as the food bank ID, the
// volunteer or the shift. Moving a route to another group changes both its address and the checks
// ahead of it.
void RegisterRoutes(core::RouteGroups& g) {
  // /api/shifts/:fbID: signed in, food bank exists, caller belongs to it.
  g.shiftsGroup.GET("", checkPermissionAdminViewShifts, getUpcomingShiftsForFB_HTTP);
  g.shiftsGroup.GET("/available", checkPermissionViewShifts, handleGetAvailableShiftsForVolunteer_HTTP);
  // The shift to join comes in the query argument shiftID, not in the path.
  g.shiftsGroup.GET("/signup", checkPermissionSignupForShift, handleVolunteerSignupForShift_HTTP);
  g.shiftsGroup.GET("/mine", checkPermissionViewShifts, handleGetVolunteersShifts_HTTP);
  g.shiftsGroup.POST("/add", checkPermissionCreateShifts, handleAddShiftToFB_HTTP);
  g.shiftsGroup.POST("/punch", checkPermissionPunchClock, HandlePunch_HTTP);
  g.shiftsGroup.GET("/nextPunchType", checkPermissionPunchClock, handleGetNextShiftPunchType);
  // The handler parses :shiftID itself and looks the shift up together with the food bank ID, so
  // this route needs no setShiftKey.
  g.shiftsGroup.GET("/:shiftID/signedUp", checkPermissionAdminViewShifts, GetVolunteersSignedUpForShift_HTTP);

  // /api/:fbID: the tenant chain.
  g.requiresFoodbankSelection.GET("/view_shifts", checkPermissionViewShifts, handleViewFoodbankShifts_HTTP);
  // No permission step of its own: the figures are those of the signed-in volunteer.
  g.requiresFoodbankSelection.GET("/volunteer/kpis", GetVolunteerKPIs_HTTP);
  g.requiresFoodbankSelection.GET("/volunteer_time/:volID", checkPermissionVolunteerTime,
                                  getVolunteersTotalVolunteerTimeByAdmin_HTTP);
  g.requiresFoodbankSelection.GET("/volunteer_time_by_month/:volID", checkPermissionVolunteerTime,
                                  getVolunteerTimeByMonth_HTTP);
  g.requiresFoodbankSelection.POST("/volunteer_time_by_month", checkPermissionVolunteerTime,
                                   getVolunteerTimeByMonthBulk);
  g.fbShifts.GET("/admin", checkPermissionAdminViewShifts, HandleGetShiftsAdminView_HTTP);
  g.fbShifts.GET("/mine", checkPermissionViewShifts, handleGetMyVolunteerShifts_NEW_HTTP);
  g.fbShifts.PUT("/timesheet", checkPermissionViewShifts, HandleVolunteerSetHoursWorked_HTTP);
  // setShiftKey stands ahead of the handler, which takes the shift from the request with
  // getShiftFromRequest and answers 500 if there is none.
  g.fbShifts.PUT("/:shiftID/updateVolunteers", setShiftKey, checkPermissionUpdateShift, HandleUpdateVolunteersOnShift);
  // The view permission is enough because the handler takes the caller off the roster; it does not
  // delete the shift.
  g.fbShifts.DELETE("/:shiftID", setShiftKey, checkPermissionViewShifts, HandleVolunteerDeleteShift_HTTP);
  g.fbStats.GET("/volunteer/count", checkPermissionViewVolunteerStats, getVolunteerCount);

  // /api/:fbID/anonymous-volunteers: the tenant chain, then permission 105.
  g.anonymousVolunteers.GET("", listAnonymousVolunteers_HTTP);
  g.anonymousVolunteers.POST("", createAnonymousVolunteer_HTTP);
  g.anonymousVolunteers.GET("/:anonID", getAnonymousVolunteer_HTTP);
  g.anonymousVolunteers.PUT("/:anonID", updateAnonymousVolunteer_HTTP);
  g.anonymousVolunteers.PUT("/:anonID/active", setAnonymousVolunteerActive_HTTP);
  g.anonymousVolunteers.POST("/:anonID/resend-consent", resendAnonymousVolunteerConsent_HTTP);
  g.anonymousVolunteers.POST("/:anonID/shifts/:shiftID", assignAnonymousVolunteerToShift_HTTP);
  g.anonymousVolunteers.DELETE("/:anonID/shifts/:shiftID", removeAnonymousVolunteerFromShift_HTTP);
  g.anonymousVolunteers.PUT("/:anonID/shifts/:shiftID/hours", setAnonymousVolunteerShiftHours_HTTP);
  g.anonymousVolunteers.POST("/:anonID/upgrade", upgradeAnonymousVolunteer_HTTP);

  // Signed in, no food bank in the path.
  g.requiresVolunteerLogin.GET("/volunteer_time", getVolunteersTotalVolunteerTime_HTTP);
  // Public: the one-click cancel link of an e-mail.
  g.apiServerBase.GET("/shifts/cancel/:token", core::NoCache(), CancelUserShiftViaToken_HTTP);
  // Public: the consent and unsubscribe links of anonymous volunteers' e-mails.
  g.apiServerBase.GET("/anonymous-volunteers/consent/:token", core::checkForMultipleLoginAttemptsFromIPAddr,
                      core::NoCache(), confirmAnonymousVolunteerConsent_HTTP);
  g.apiServerBase.GET("/anonymous-volunteers/unsubscribe/:token", core::checkForMultipleLoginAttemptsFromIPAddr,
                      core::NoCache(), unsubscribeRedirect_HTTP);
  // Same path as the GET above with another handler, so the verb decides which one runs. The
  // attempt counter comes first in both.
  g.apiServerBase.POST("/anonymous-volunteers/unsubscribe/:token", core::checkForMultipleLoginAttemptsFromIPAddr,
                       core::NoCache(), unsubscribeAnonymousVolunteer_HTTP);
}

}  // namespace shifts
