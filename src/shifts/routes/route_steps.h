#pragma once
// The steps this subsystem's route groups put before their handlers: the permission checks and the
// shift loader, which puts the path's shift of the request's food bank under "shift". The loader
// runs before the permission check, so a missing shift answers 404 whatever the caller may do.
#include <optional>

namespace http {
class Context;
}

namespace shifts {

struct Shift;

void checkPermissionManageAnonymousVolunteers(http::Context& c);
void checkPermissionViewShifts(http::Context& c);         // 3
void checkPermissionVolunteerTime(http::Context& c);      // 4
void checkPermissionCreateShifts(http::Context& c);       // 16
void checkPermissionAdminViewShifts(http::Context& c);    // 17
void checkPermissionDeleteShift(http::Context& c);        // 18
void checkPermissionUpdateShift(http::Context& c);        // 19
void checkPermissionSignupForShift(http::Context& c);     // 20
void checkPermissionPunchClock(http::Context& c);         // 21
void checkPermissionViewVolunteerStats(http::Context& c);  // 34

// Live shifts only, or live and soft-deleted ones.
void setShiftKey(http::Context& c);
void setShiftKeyIncludingDeleted(http::Context& c);
void loadShiftKey(http::Context& c, bool includeDeleted);
// The shift the loader stored, or none.
std::optional<Shift> getShiftFromRequest(const http::Context& c);

}  // namespace shifts
