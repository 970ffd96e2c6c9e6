/*
 * Supplies the steps that run ahead of shift handlers: permission checks, and a loader that
 * resolves the path's shiftID and leaves the shift in the request context. Handlers later in the
 * chain read it back through getShiftFromRequest, so the loader has to run before them.
 */
#include "shifts/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "http/http.h"
#include "shifts/shift.h"

namespace shifts {

// Like the checks below, binds one permission to a function taking only the context, the shape a
// route step needs.
void checkPermissionManageAnonymousVolunteers(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_ANONYMOUS_VOLUNTEERS);
}
void checkPermissionViewShifts(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_SHIFTS); }
void checkPermissionVolunteerTime(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_CHECK_VOLUNTEER_TIME);
}
void checkPermissionCreateShifts(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_CREATE_SHIFTS);
}
void checkPermissionAdminViewShifts(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_ADMIN_VIEW_SHIFTS);
}
void checkPermissionDeleteShift(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_DELETE_SHIFT); }
void checkPermissionUpdateShift(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_UPDATE_SHIFT); }
void checkPermissionSignupForShift(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_SIGNUP_FOR_SHIFT);
}
void checkPermissionPunchClock(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_PUNCH_CLOCK); }
void checkPermissionViewVolunteerStats(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_STATS_VOLUNTEER);
}

void setShiftKey(http::Context& c) { loadShiftKey(c, false); }
void setShiftKeyIncludingDeleted(http::Context& c) { loadShiftKey(c, true); }

// Continues the chain only after a shift was found and stored; each failure aborts and returns
// before Next.
void loadShiftKey(http::Context& c, bool includeDeleted) {
  const std::string raw = c.Param("shiftID");
  const int64_t fbID = core::foodbankIDForRequest(c);
  // Parsed before any database call, so a path such as "abc" is answered with 400 without a
  // lookup.
  auto id = core::parseDecimalInt(raw);
  if (!id) {
    return core::AbortLogged(c, 400, "Error parsing shift id", "error", id.error(), "raw_shift_id", raw, "path",
                             c.FullPath(), "method", c.Method(), "foodbank_id", fbID);
  }
  auto shift = includeDeleted ? getShiftByIDIncludingDeleted_DB(*id, fbID) : getShiftByID_DB(*id, fbID);
  if (!shift) {
    // A missing row is an expected case, logged as a warning and answered with a JSON body a
    // client can show. Other lookup errors take the 400 below.
    if (isNoRows(shift.error())) {
      logging::Warn(c.Ctx(), "Shift not found for request", "raw_shift_id", raw, "shift_id", *id, "path",
                    c.FullPath(), "method", c.Method(), "foodbank_id", fbID, "include_deleted", includeDeleted);
      nlohmann::ordered_json body;
      body["error"] = "shift_not_found";
      body["message"] = "That shift no longer exists. Refresh the calendar and try again.";
      c.AbortWithStatusJSON(404, body);
      return;
    }
    return core::AbortLogged(c, 400, "Error getting shift", "error", shift.error(), "raw_shift_id", raw, "shift_id",
                             *id, "path", c.FullPath(), "method", c.Method(), "foodbank_id", fbID);
  }
  // The key must match the one getShiftFromRequest reads, and the store must precede Next, which
  // runs the handlers that need it.
  c.Set("shift", std::move(*shift));
  c.Next();
}

// Empty when no loader ran earlier in the chain, so callers must test the result before using it.
std::optional<Shift> getShiftFromRequest(const http::Context& c) {
  auto s = core::getContextObject<Shift>(c, "shift");
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace shifts
