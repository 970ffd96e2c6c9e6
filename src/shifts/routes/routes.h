#pragma once
// The routes of volunteers and shifts: sign-up and rosters, the calendar and staff views, a
// volunteer's own shifts, shift creation, the punch clock and time sheet, hours and statistics.
namespace core {
struct RouteGroups;
}
namespace http {
class Context;
}

namespace shifts {

void RegisterRoutes(core::RouteGroups& g);

// Sign-up, roster and cancellation.
void handleVolunteerSignupForShift_HTTP(http::Context& c);
void HandleUpdateVolunteersOnShift(http::Context& c);
void HandleVolunteerDeleteShift_HTTP(http::Context& c);
void CancelUserShiftViaToken_HTTP(http::Context& c);
// Calendar and staff views.
void handleViewFoodbankShifts_HTTP(http::Context& c);
void handleGetAvailableShiftsForVolunteer_HTTP(http::Context& c);
void HandleGetShiftsAdminView_HTTP(http::Context& c);
void GetVolunteersSignedUpForShift_HTTP(http::Context& c);
void getUpcomingShiftsForFB_HTTP(http::Context& c);
// Creation.
void handleAddShiftToFB_HTTP(http::Context& c);
// A volunteer's own shifts.
void handleGetMyVolunteerShifts_NEW_HTTP(http::Context& c);
void handleGetVolunteersShifts_HTTP(http::Context& c);
// Punch clock and time sheet.
void HandlePunch_HTTP(http::Context& c);
void handleGetNextShiftPunchType(http::Context& c);
void HandleVolunteerSetHoursWorked_HTTP(http::Context& c);
// Statistics and worked time.
void getVolunteerCount(http::Context& c);
void GetVolunteerKPIs_HTTP(http::Context& c);
void getVolunteersTotalVolunteerTime_HTTP(http::Context& c);
void getVolunteersTotalVolunteerTimeByAdmin_HTTP(http::Context& c);
void getVolunteerTimeByMonth_HTTP(http::Context& c);
void getVolunteerTimeByMonthBulk(http::Context& c);

}  // namespace shifts
