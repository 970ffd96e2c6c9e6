// One line per route, with the route's own steps after its group's.
#include "shifts/routes/routes.h"

#include "core/nocache.h"
#include "core/route_groups.h"
#include "http/http.h"
#include "shifts/routes/route_steps.h"

namespace shifts {

void RegisterRoutes(core::RouteGroups& g) {
  // /api/shifts/:fbID: signed in, food bank exists, caller belongs to it.
  g.shiftsGroup.GET("", checkPermissionAdminViewShifts, getUpcomingShiftsForFB_HTTP);
  g.shiftsGroup.GET("/available", checkPermissionViewShifts, handleGetAvailableShiftsForVolunteer_HTTP);
  g.shiftsGroup.GET("/signup", checkPermissionSignupForShift, handleVolunteerSignupForShift_HTTP);
  g.shiftsGroup.GET("/mine", checkPermissionViewShifts, handleGetVolunteersShifts_HTTP);
  g.shiftsGroup.POST("/add", checkPermissionCreateShifts, handleAddShiftToFB_HTTP);
  g.shiftsGroup.POST("/punch", checkPermissionPunchClock, HandlePunch_HTTP);
  g.shiftsGroup.GET("/nextPunchType", checkPermissionPunchClock, handleGetNextShiftPunchType);
  g.shiftsGroup.GET("/:shiftID/signedUp", checkPermissionAdminViewShifts, GetVolunteersSignedUpForShift_HTTP);

  // /api/:fbID: the tenant chain.
  g.requiresFoodbankSelection.GET("/view_shifts", checkPermissionViewShifts, handleViewFoodbankShifts_HTTP);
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
  g.fbShifts.PUT("/:shiftID/updateVolunteers", setShiftKey, checkPermissionUpdateShift, HandleUpdateVolunteersOnShift);
  g.fbShifts.DELETE("/:shiftID", setShiftKey, checkPermissionViewShifts, HandleVolunteerDeleteShift_HTTP);
  g.fbStats.GET("/volunteer/count", checkPermissionViewVolunteerStats, getVolunteerCount);

  // Signed in, no food bank in the path.
  g.requiresVolunteerLogin.GET("/volunteer_time", getVolunteersTotalVolunteerTime_HTTP);
  // Public: the one-click cancel link of an e-mail.
  g.apiServerBase.GET("/shifts/cancel/:token", core::NoCache(), CancelUserShiftViaToken_HTTP);
}

}  // namespace shifts
