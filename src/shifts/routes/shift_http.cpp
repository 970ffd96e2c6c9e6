// Sign-up, roster and cancellation; the calendar and staff views; shift creation.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "base/background.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "base/run_all.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "messaging/alerts.h"
#include "messaging/emails.h"
#include "shifts/routes/route_steps.h"
#include "shifts/routes/routes.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// Answers the requests that sign volunteers up for shifts, change or list rosters, show calendars
// and create shifts. A handler reads and checks its input, calls the shift functions, and turns a
// failure into a log entry and a status, mostly through failWith. The sign-up, roster and leave
// handlers change the roster first, then call createTimestamps, then start mails and alerts in
// background tasks that own copies of their data, so a failed mail never changes the answer. The
// views that list a food bank's shifts fill rosters in batches before writing the JSON.
nlohmann::ordered_json errorBody(std::string_view error) {
  nlohmann::ordered_json j;
  j["error"] = error;
  return j;
}

// Two-field form: error is a fixed code a client can compare, such as slot_taken, and message is
// the sentence for people. ordered_json keeps the keys in the order they are set here.
nlohmann::ordered_json errorBody(std::string_view error, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["message"] = message;
  return j;
}

// Starting from array() matters for an empty vector: it gives [], where a default-constructed
// value would give null.
template <class T>
nlohmann::ordered_json jsonArray(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// The error's detail goes to the log and the client gets the bare status. The call does not leave
// the handler, so callers must return with it.
void failWith(http::Context& c, int status, std::string_view message, const base::Error& err) {
  logging::Error(c.Ctx(), message, "error", err);
  c.AbortWithStatus(status);
}

// The confirmation e-mail, then the staff alert; neither ever changes the answer.
void startSignupNotifications(const accounts::Volunteer& volunteer, const Shift& shift) {
  // The task can outlive the handler, so it captures full copies of the volunteer and the shift
  // rather than references to the handler's locals.
  base::Go("shift signup notifications", [volunteer = accounts::Volunteer(volunteer), shift = Shift(shift)]() mutable {
    // The request may be over by the time this runs, so the task logs with a background context
    // instead of the request's.
    const auto ctx = logging::Context::Background();
    // A failed e-mail is logged and the task goes on, so staff still get their alert.
    if (auto st = messaging::sendVolunteerShiftSignupAlert(volunteer, shift); !st) {
      logging::Error(ctx, "Error sending shift signup alert to volunteer", "error", st.error());
    }
    messaging::FireAlert(messaging::FireAlertParams{
        .FoodbankID = shift.FoodbankID,
        .AlertTypeName = "SHIFT_SIGNUP_ADMIN",
        .RefType = "SHIFT",
        .RefID = shift.ShiftID,
        .Context = nlohmann::json{{"Firstname", volunteer.FirstName},
                                  {"Lastname", volunteer.LastName},
                                  {"Role", shift.Role},
                                  {"StartTimeString", shift.StartTimeString}},
        .ExcludeVolunteerIDs = {},
        .CooldownHours = -1,
    });
  });
}

// The current year and month (1-12) of the server's clock.
std::pair<int64_t, int> serverYearMonth() {
  // The instant is moved into the server's zone before it is cut to a day, because the month can
  // differ from the UTC one: 23:30 UTC on 31 January is already February in a zone two hours
  // ahead.
  const auto* zone = base::LocalZone();
  const date::year_month_day ymd{
      date::floor<date::days>(zone->to_local(std::chrono::floor<std::chrono::seconds>(base::Now())))};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month()))};
}

}  // namespace

// ---- sign-up, roster, leaving, cancel link -------------------------------------------------------

void handleVolunteerSignupForShift_HTTP(http::Context& c) {
  // Absence is tested first because getQueryStrAsInt reports a missing argument through its
  // present flag, not as an error. Without this test the code below would use value for an
  // argument that was never sent.
  if (!c.Query("shiftID")) {
    logging::Info(c.Ctx(), "Missing query arg", "param", "shiftID");
    c.Error(fmt::format("{} query arg is required", "shiftID"));
    c.AbortWithStatus(400);
    return;
  }
  auto shiftID = core::getQueryStrAsInt(c, "shiftID");
  if (!shiftID) {
    logging::Error(c.Ctx(), "Error casting query arg", "param", "shiftID", "error", shiftID.error());
    c.Error(shiftID.error().message);
    c.AbortWithStatus(400);
    return;
  }
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto r = signupVolunteerForShift(volunteer->ID, shiftID->value, core::RequestFoodbankID(c));
  using Outcome = SignupResult::Outcome;
  // The sign-up rules are applied inside signupVolunteerForShift; this switch only turns the
  // outcome into an answer. Only Added gets past it.
  switch (r.outcome) {
    case Outcome::Failed: return failWith(c, 500, r.failedStep, r.error);
    case Outcome::NotFound: return c.AbortWithStatus(404);
    // Repeating a sign-up is answered with a 2xx status, and returning here keeps the mail and the
    // staff alert from going out a second time.
    case Outcome::AlreadySignedUp:
      logging::Info(c.Ctx(), "Volunteer is already signed up for shift", "username", volunteer->UserName, "shift_id",
                    r.shift.ShiftID);
      return c.AbortWithStatus(208);
    case Outcome::Full:
      logging::Info(c.Ctx(), "Shift signup blocked: shift is full", "volunteer_id", volunteer->ID, "shift_id",
                    r.shift.ShiftID, "max_volunteers", r.shift.MaxVolunteers);
      return c.AbortWithStatusJSON(409, errorBody("This shift is already full."));
    // Full and Overlap share status 409, so a client tells them apart by the body: Full carries an
    // error text, Overlap the ID of the shift it collides with.
    case Outcome::Overlap: {
      logging::Info(c.Ctx(), "Shift signup blocked: overlap detected", "volunteer_id", volunteer->ID,
                    "requested_shift_id", r.shift.ShiftID, "conflicting_shift_id", r.conflictingShiftID);
      nlohmann::ordered_json body;
      body["conflicting_shift_id"] = r.conflictingShiftID;
      return c.AbortWithStatusJSON(409, body);
    }
    case Outcome::Added: break;
  }
  // The volunteer is on the roster by now, so a failure here costs the notifications and not the
  // 202. They are skipped because the staff alert quotes the shift's StartTimeString.
  if (auto st = r.shift.createTimestamps(); !st) {
    logging::Error(c.Ctx(), "Error creating shift timestamps for alerts", "error", st.error());
  } else {
    startSignupNotifications(*volunteer, r.shift);
  }
  c.Status(202);
}

// Applies the roster sent in the body, a JSON array of volunteers, to the shift on the request.
// UpdateShiftVolunteers reports whom it added and whom it removed, and just those people are
// notified. The acting volunteer's ID and the client's address go along with the change.
void HandleUpdateVolunteersOnShift(http::Context& c) {
  // The result wraps a second value that can itself be empty, so both levels are tested before the
  // double dereference below.
  auto volunteer = core::RequestVolunteer(c);
  if (!volunteer || !*volunteer) {
    logging::Info(c.Ctx(), "Volunteer not loaded! Aborting.");
    return;
  }
  auto shift = getShiftFromRequest(c);
  if (!shift) {
    return core::AbortLogged(c, 500, logging::Level::Info, "Shift not loaded! Aborting.");
  }
  auto wanted = c.BindJSON<std::vector<accounts::Volunteer>>();
  if (!wanted) return failWith(c, 400, "Error converting request body to json", wanted.error());
  // Loaded before the roster is touched, so that a failure here ends the request with nothing
  // changed.
  if (auto st = shift->LoadFB(); !st) return failWith(c, 500, "Error loading foodbank for shift", st.error());
  const auto& acting = **volunteer;
  auto change = shift->UpdateShiftVolunteers(*wanted, acting.ID, c.ClientIP());
  if (!change) return failWith(c, 500, "Error updating shift volunteers", change.error());
  if (auto st = shift->createTimestamps(); !st) {
    logging::Error(c.Ctx(), "Error creating shift timestamps for alerts", "error", st.error());
  } else {
    // People added by staff get the same confirmation, and cause the same staff alert, as those
    // who sign up themselves.
    for (const auto& added : change->added) startSignupNotifications(added, *shift);
  }
  for (const auto& removed : change->removed) {
    // One task per removed person. acting is a reference into the request's volunteer, but
    // capturing it by value copies the object, so the task does not depend on the request staying
    // alive.
    base::Go("shift removal e-mail", [removed, acting, s = *shift]() mutable {
      messaging::sendShiftRemovedByAdminAlert(removed, acting, s);
    });
  }
  c.Status(202);
}

// Takes the calling volunteer off the shift on the request; the shift itself stays. The volunteer
// ID comes from the request's volunteer and not from a parameter, so a caller cannot name somebody
// else.
void HandleVolunteerDeleteShift_HTTP(http::Context& c) {
  auto volunteer = core::RequestVolunteer(c);
  if (!volunteer || !*volunteer) return;
  auto shift = getShiftFromRequest(c);
  if (!shift) {
    return core::AbortLogged(c, 500, logging::Level::Info, "Shift not loaded! Aborting.");
  }
  const accounts::Volunteer v = **volunteer;
  auto signedUp = shift->checkVolunteerIsSignedUpForShift(v.ID);
  if (!signedUp) return failWith(c, 500, "Error verifying volunteer signed up shift", signedUp.error());
  // Leaving a shift one is not on counts as success: 200 instead of 202, with no removal and no
  // notifications. A repeated request therefore has no further effect.
  if (!*signedUp) {
    logging::Info(c.Ctx(), "Volunteer is not signed up to shift", "username", v.UserName, "shift_id", shift->ShiftID);
    c.Status(200);
    return;
  }
  if (auto st = shift->removeVolunteerFromShift(v.ID); !st) {
    return failWith(c, 500, "Error removing volunteer from shift", st.error());
  }
  // The removal has succeeded at this point, so a failure is logged and just the notifications are
  // dropped; the answer is still 202.
  if (auto st = shift->createTimestamps(); !st) {
    logging::Error(c.Ctx(), "Error creating shift timestamps for alerts", "error", st.error());
  } else {
    // The volunteer is told first, then the staff. Both messages use the task's own copies, and a
    // failed confirmation does not hold back the alert.
    base::Go("shift cancel notifications", [v, s = *shift]() {
      const auto ctx = logging::Context::Background();
      if (auto st = messaging::sendVolunteerCancelConfirmation(v, s); !st) {
        logging::Error(ctx, "Error sending shift cancel confirmation to volunteer", "error", st.error());
      }
      messaging::FireAlert(messaging::FireAlertParams{
          .FoodbankID = s.FoodbankID,
          .AlertTypeName = "SHIFT_CANCEL",
          .RefType = "SHIFT",
          .RefID = s.ShiftID,
          .Context = nlohmann::json{{"Name", v.FirstName + " " + v.LastName},
                                    {"ShiftName", s.Role},
                                    {"TimeString", s.StartTimeString}},
          .ExcludeVolunteerIDs = {},
          .CooldownHours = -1,
      });
    });
  }
  c.Status(202);
}

void CancelUserShiftViaToken_HTTP(http::Context& c) {
  // The token from the path is the only input: this route has no signed-in volunteer to read. The
  // answer is an HTML page because the link is opened from an e-mail in a browser.
  auto shift = CancelShiftViaToken(c.Param("token"));
  if (!shift) return failWith(c, 500, "Error canceling shift via token", shift.error());
  // The page is rendered from this shift, so here a failing createTimestamps ends the request
  // instead of just being logged.
  if (auto st = shift->createTimestamps(); !st) return failWith(c, 500, "Error creating timestamps for shift", st.error());
  c.HTML(200, "ShiftCancelResult.html", nlohmann::ordered_json(*shift));
}

// ---- calendar and staff views --------------------------------------------------------------------

void handleViewFoodbankShifts_HTTP(http::Context& c) {
  auto start = core::getQueryStrAsInt(c, "startTime");
  auto end = core::getQueryStrAsInt(c, "endTime");
  // A value that failed to parse counts as present. With startTime=abc and no endTime the request
  // thus gets past the test for two missing bounds and is answered with the conversion error for
  // startTime.
  const bool startPresent = start ? start->present : true;
  const bool endPresent = end ? end->present : true;
  if (!startPresent && !endPresent) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Start and end time missing");
  }
  if (!start) {
    return core::AbortLogged(c, 400, "Error converting query param to int", "param", "startTime", "error",
                             start.error());
  }
  if (!end) {
    return core::AbortLogged(c, 400, "Error converting query param to int", "param", "endTime", "error", end.error());
  }
  const int64_t now = base::NowUnix();
  // A single missing bound becomes the current time: only an endTime one day ahead shows the next
  // day, only a startTime one day back shows the last one. Both bounds use the same reading of the
  // clock.
  const int64_t from = start->present ? start->value : now;
  const int64_t to = end->present ? end->value : now;
  auto window = queryShiftsInWindow_DB(core::RequestFoodbankID(c), from, to, /*includeDeleted=*/false);
  if (!window) return failWith(c, 500, "Error getting shifts for foodbank", window.error());
  std::vector<Shift> shifts = std::move(*window);
  // Every roster of the window in three reads (people, anonymous volunteers, groups), not five per
  // shift; the batch runs its reads side by side, so no connection is pinned around it.
  if (auto st = BatchPopulateVolunteersForShifts(shifts, core::RequestFoodbankID(c)); !st) {
    return failWith(c, 500, "Error getting volunteers for shifts", st.error());
  }
  c.JSONText(200, shiftsJSONText(shifts));
}

void handleGetAvailableShiftsForVolunteer_HTTP(http::Context& c) {
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) {
    logging::Info(c.Ctx(), "No volunteer");
    return;
  }
  // These are candidates only. The loop below drops full shifts, those of other food banks when a
  // filter is given, and those the volunteer has already joined; one failing read ends the whole
  // request instead of returning a partial list.
  auto candidates = GetShiftsAvailableToMe(volunteer->ID);
  if (!candidates) return failWith(c, 500, "Error pulling shifts available to volunteer from DB", candidates.error());
  auto filter = core::getQueryStrAsInt(c, "foodbank_id");
  if (!filter) return failWith(c, 400, "Error getting foodbank filter id", filter.error());
  std::vector<Shift> kept;
  for (auto& s : *candidates) {
    auto count = s.getNumberOfPeopleSignedUpForShift();
    if (!count) return failWith(c, 500, "Error determining if shift is full", count.error());
    // Reaching the limit is already full: with MaxVolunteers 5 and five people signed up the shift
    // is dropped. A limit of 0 drops the shift even with nobody on it.
    if (*count >= s.MaxVolunteers) continue;
    // The filter stands before LoadFB and the sign-up check so that shifts of other food banks do
    // not cost those two calls.
    if (filter->present && s.FoodbankID != filter->value) continue;
    if (auto st = s.LoadFB(); !st) return failWith(c, 500, "Error loading FB", st.error());
    auto signedUp = s.checkVolunteerIsSignedUpForShift(volunteer->ID);
    if (!signedUp) return failWith(c, 500, "Error checking if volunteer is signed up for shift", signedUp.error());
    if (*signedUp) continue;
    kept.push_back(std::move(s));
  }
  c.JSON(200, jsonArray(kept));
}

void HandleGetShiftsAdminView_HTTP(http::Context& c) {
  const auto [thisYear, thisMonth] = serverYearMonth();
  auto month = core::getQueryStrAsInt(c, "month");
  if (!month) return failWith(c, 400, "Error converting month to int", month.error());
  auto year = core::getQueryStrAsInt(c, "year");
  if (!year) return failWith(c, 400, "Error converting year to int", year.error());
  auto monthCount = core::getQueryStrAsInt(c, "monthCount");
  if (!monthCount) return failWith(c, 400, "Error converting month count to int", monthCount.error());
  // The month parameter counts from 1 here, so thisMonth - 1 means the month before the current
  // one. In June, with no parameters, m is 5 and count is 3, which shows May, June and July; in
  // January, m is 0 and the view starts in December.
  const int64_t m = month->present ? month->value : thisMonth - 1;
  const int64_t y = year->present ? year->value : thisYear;
  const int64_t count = monthCount->present ? monthCount->value : 3;

  // The tenant chain has read the food bank's record already.
  auto fb = foodbanks::getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) return failWith(c, 500, "Error getting foodbank from db", fb.error());
  auto zone = fb->GetTimezone();
  if (!zone) return failWith(c, 500, "Error getting timezone for foodbank", zone.error());
  // Month 0 is December of the year before, 13 January of the year after.
  const auto first = date::year{static_cast<int>(y)} / date::January + date::months{m - 1};
  // Both days are midnights on the food bank's calendar, turned into Unix time with its own zone,
  // so months with a clock change get their true length. endDay is the first day after the last
  // month shown: May plus three months gives 1 August.
  const auto startDay = date::local_days{first / 1};
  const auto endDay = date::local_days{(first + date::months{count}) / 1};
  const int64_t from = localToUnix(startDay.time_since_epoch(), *zone);
  const int64_t to = localToUnix(endDay.time_since_epoch(), *zone);

  // The months' shifts with their series, then their rosters (read side by side by the batch, so no
  // connection is pinned around it).
  auto found = GetShiftsWithSeriesForFoodBankAdmin(fb->ID, from, to);
  if (!found) return failWith(c, 500, "Error getting shifts for foodbank", found.error());
  std::vector<Shift> shifts = std::move(*found);
  if (auto st = BatchPopulateVolunteersForShifts(shifts, fb->ID); !st) {
    return failWith(c, 500, "Error populating volunteers for shifts", st.error());
  }
  for (const auto& s : shifts) {
    // A shift that names a series whose record was not found is logged and still listed. Shifts
    // with no RepeatID, or one of 0 or below, are not part of a series and are passed over.
    if (!s.RepeatID || *s.RepeatID <= 0 || s.Repeat) continue;
    logging::Error(c.Ctx(), "Shift repeat not found for shift", "shiftID", s.ShiftID, "repeatID", *s.RepeatID,
                   "foodbankID", fb->ID);
  }
  c.JSONText(200, shiftsJSONText(shifts));
}

void GetVolunteersSignedUpForShift_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt(c, "shiftID");
  if (!id) return failWith(c, 400, "Error getting shift id", id.error());
  auto shift = getShiftByID_DB(*id, core::RequestFoodbankID(c));
  if (!shift) {
    // A shift that is not found is the caller's 404; any other read error is a 500.
    if (isNoRows(shift.error())) return c.AbortWithStatus(404);
    return failWith(c, 500, "Error getting shift from db", shift.error());
  }
  if (auto st = shift->PopulateVolunteersForShift(); !st) {
    return failWith(c, 500, "Error getting volunteers for shift from db", st.error());
  }
  // An empty roster is answered with JSON null, not with []. Clients of this route have to accept
  // both null and an array.
  if (shift->VolunteersSignedUp.empty()) {
    c.JSON(200, nullptr);
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : shift->VolunteersSignedUp) list.push_back(*v);
  c.JSON(200, list);
}

void getUpcomingShiftsForFB_HTTP(http::Context& c) {
  auto shifts = getUpcomingShiftsForFB_DB(core::RequestFoodbankID(c));
  if (!shifts) return failWith(c, 500, "Error getting shifts", shifts.error());
  // Every roster and series of the list in a few reads, in the order and form the reads of one
  // shift give them: the list runs to thousands of shifts in a busy food bank.
  // The two fill different fields of the shifts.
  base::Status rosters, series;
  // Each lambda writes to its own status variable, and both are read only after RunTogether
  // returns. If both fail, the roster error is the one reported.
  base::fiber::RunTogether([&] { rosters = BatchPopulateRostersInSignupOrder(*shifts, core::RequestFoodbankID(c)); },
                           [&] { series = BatchLoadRepeats(*shifts); });
  if (!rosters) return failWith(c, 500, "Error loading volunteers for shift", rosters.error());
  if (!series) return failWith(c, 500, "Error loading shift repeat", series.error());
  c.JSONText(200, shiftsJSONText(*shifts));
}

// ---- creation ------------------------------------------------------------------------------------

void handleAddShiftToFB_HTTP(http::Context& c) {
  auto bound = c.BindJSON<Shift>();
  if (!bound) return failWith(c, 400, "Error converting request body to json", bound.error());
  Shift shift = std::move(*bound);
  // The food bank comes from the request and overwrites whatever the body says, so a caller cannot
  // create a shift for another one. It must be set before the checks and the save.
  shift.FoodbankID = core::RequestFoodbankID(c);
  if (auto st = shift.VerifyShiftIsValid(); !st) return failWith(c, 400, "New shift is invalid", st.error());
  // Only a series with an end is checked, and an end equal to the start is allowed: with StartUnix
  // 1000, an EndsUnix of 999 is refused and 1000 passes.
  if (shift.Repeat && shift.Repeat->EndsUnix && *shift.Repeat->EndsUnix < shift.StartUnix) {
    c.AbortWithStatusJSON(400, errorBody("invalid_ends_unix", "The repeat cannot end before the first shift."));
    return;
  }
  // The shift, its series and the generated shifts are written through this one transaction. The
  // early returns below all leave before Commit, so a failing step does not commit half a series.
  auto tx = database::GetTx();
  if (!tx) return failWith(c, 500, "Error getting DB transaction", tx.error());
  if (auto st = shift.SaveNewShiftToDB(*tx); !st) {
    // This code is singled out as a taken slot: a warning and a 409 the caller can act on. Other
    // save errors are logged as errors and answered with 500.
    if (st.error().code == 1062) {
      logging::Warn(c.Ctx(), "New shift refused: slot taken", "foodbank_id", shift.FoodbankID, "role", shift.Role,
                    "start_unix", shift.StartUnix);
      c.AbortWithStatusJSON(409, errorBody("slot_taken", "Another shift already uses that role at that time."));
      return;
    }
    return failWith(c, 500, "Error saving shift to DB", st.error());
  }
  if (auto st = shift.insertShiftRepeat(*tx); !st) return failWith(c, 500, "Error saving shift repeat to DB", st.error());
  // The shift was stored before its series, so once insertShiftRepeat has given it a RepeatID its
  // row is updated to carry that ID. Only then are the further shifts generated, on the same
  // transaction because the series is not committed yet. A single shift skips all this.
  if (shift.RepeatID && *shift.RepeatID > 0) {
    if (auto st = shift.update(&*tx); !st) {
      return failWith(c, 500, "Error saving shift to DB after setting repeat", st.error());
    }
    if (auto r = shift.GenerateRepeatingShifts(2, &*tx); !r) {
      return failWith(c, 500, "Error creating repeat shifts", r.error());
    }
  }
  if (auto st = tx->Commit(); !st) return failWith(c, 500, "Error committing transaction", st.error());
  c.Status(201);
}

}  // namespace shifts
