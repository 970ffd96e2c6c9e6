// The punch clock and the time sheet.
#include "accounts/permission_check.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "http/http.h"
#include "shifts/routes/routes.h"
#include "shifts/shift.h"

namespace shifts {

// Stores a punch for the caller against their next shift. The body's VolunteerID, ShiftID and ID
// are all overwritten before the insert, so a client cannot choose them. When no volunteer is
// resolved the handler stops and writes no response of its own.
void HandlePunch_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto punch = c.BindJSON<Punch>();
  if (!punch) {
    return core::AbortLogged(c, 400, "Error Parsing json for a punch", "error", punch.error());
  }
  punch->VolunteerID = volunteer->ID;
  punch->ID = 0;
  auto next = getMyNextShift(volunteer->ID, core::foodbankIDForRequest(c));
  if (!next) {
    return core::AbortLogged(c, 500, "Error getting next shift", "error", next.error());
  }
  // Two levels of emptiness: a failed lookup was answered with 500 above, while a lookup that
  // worked but found no shift gets 412. Both tests must precede the double dereference below.
  if (!*next) {
    logging::Error(c.Ctx(), "Error no upcoming shifts");
    c.String(412, "No upcoming shifts, please signup for a shift.");
    return;
  }
  logging::Info(c.Ctx(), "Found shift", "shift", nlohmann::ordered_json(**next));
  punch->ShiftID = (*next)->ShiftID;
  if (auto st = InsertPunchIntoDB(*punch); !st) {
    return core::AbortLogged(c, 500, "Error inserting punch into DB", "error", st.error());
  }
  // ID was zeroed before the insert, so this reply depends on the insert writing the new ID back
  // into the same object.
  c.String(200, std::to_string(punch->ID));
}

void handleGetNextShiftPunchType(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto fbID = core::getQueryStrAsInt(c, "foodbank_id");
  // An absent foodbank_id parses without error but is not present; a malformed one is an error and
  // is handled next. Both end in 400.
  if (fbID && !fbID->present) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Get Next shift failed. No foodbank id sent.");
  }
  if (!fbID) {
    logging::Error(c.Ctx(), "Error converting fb_id to int", "error", fbID.error());
    c.Error(fbID.error().message);
    c.AbortWithStatus(400);
    return;
  }
  auto next = getMyNextShift(volunteer->ID, fbID->value);
  if (!next) {
    return core::AbortLogged(c, 500, "Error getting next shift for volunteer", "username", volunteer->UserName, "error",
                             next.error());
  }
  if (!*next) {
    logging::Info(c.Ctx(), "No upcoming shifts.");
    c.String(200, "none");
    return;
  }
  auto punches = (*next)->getPunches(volunteer->ID);
  if (!punches) {
    return core::AbortLogged(c, 500, "Error getting shift punches after identifying it is the next shift", "error",
                             punches.error());
  }
  // Punches alternate in and out, so an odd count means one is still open: 0 gives Punch-In, 1
  // gives Punch-Out, 2 gives Punch-In again.
  c.String(200, punches->size() % 2 == 1 ? "Punch-Out" : "Punch-In");
}

void HandleVolunteerSetHoursWorked_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto report = c.BindJSON<ShiftTimeReport>();
  if (!report) {
    return core::AbortLogged(c, 400, "Error converting request body to json", "error", report.error());
  }
  // A body that leaves the shift out or sends 0 stops here, before any lookup.
  if (report->ShiftID == 0) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Shift id not set. Aborting.");
  }
  // Worked time cannot be negative; the anonymous hours route refuses it the same way.
  if (report->Minutes < 0) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Negative minutes refused", "shift_id", report->ShiftID,
                             "minutes", report->Minutes);
  }
  // The lookup takes the request's food bank as well as the shift ID; no row answers 404, other
  // failures 500.
  auto shift = getShiftByID_DB(report->ShiftID, core::foodbankIDForRequest(c));
  if (!shift) {
    if (isNoRows(shift.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error getting shift", "error", shift.error());
  }
  if (auto st = shift->setVolunteerTime(volunteer->ID, report->Minutes); !st) {
    return core::AbortLogged(c, 500, "Error setting volunteer time", "error", st.error());
  }
  c.Status(202);
}

}  // namespace shifts
