// Staff put anonymous volunteers on shifts, take them off and record their minutes. The e-mails go
// out in the background through the consent gate and never change the answer.
#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "core/request_params.h"
#include "http/http.h"
#include "shifts/anonymousVolunteerShift.h"
#include "shifts/routes/anonymousVolunteerEmail.h"
#include "shifts/routes/anonymousVolunteer_http.h"

namespace shifts {
namespace {

// The ids the three handlers work with. volunteerID is the signed-in staff member who acts and is
// named in the audit entry; anonID is the person whose shift is changed. Both path ids, anonID and
// shiftID, are at least 1 once commonSteps has returned a value.
struct AnonShiftPath {
  int64_t fbID = 0;
  int64_t volunteerID = 0;
  int64_t anonID = 0;
  int64_t shiftID = 0;
};

// The chain's food bank, the signed-in volunteer and the two path ids; answers 400 itself.
std::optional<AnonShiftPath> commonSteps(http::Context& c) {
  AnonShiftPath out{.fbID = core::RequestFoodbankID(c)};
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  // An empty result tells the handler to return at once without writing an answer of its own.
  if (!volunteer) return std::nullopt;
  out.volunteerID = volunteer->ID;
  auto anon = getAnonIDFromRequest(c);
  if (!anon) return std::nullopt;
  out.anonID = *anon;
  auto shift = core::parseDecimalInt(c.Param("shiftID"));
  // Text that is no number, 0 and negative numbers all end here, so the handlers below can use
  // shiftID as a row id without testing it again.
  if (!shift || *shift < 1) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  out.shiftID = *shift;
  return out;
}

// Loads a shift and treats one that belongs to another food bank as missing. Shift 40 of food bank
// 8, asked for through food bank 7, comes back as ErrNoRows, so the callers answer 404 exactly as
// for an id that does not exist.
base::Result<Shift> loadLiveShift(const AnonShiftPath& k) {
  auto s = getShiftByID_DB(k.shiftID, k.fbID);
  if (s && s->FoodbankID != k.fbID) return base::Fail(database::ErrNoRows);
  return s;
}

// Call this only after the change has been stored. The result of the audit write is dropped, so a
// failure there does not alter the answer to staff.
void signupAudit(http::Context& c, const AnonShiftPath& k, const std::string& action, const std::string& message) {
  (void)auditLog::RecordActionWithRefs(message, action, k.volunteerID, k.fbID, c.ClientIP(), nullptr, {});
}

}  // namespace

// Turns each outcome of assignAnonymousVolunteerToShift into one answer. Only Added gets past the
// switch to the audit entry and the e-mail. AlreadyAssigned also answers 200 but returns early, so
// repeating a request neither writes a second entry nor mails the volunteer again.
void assignAnonymousVolunteerToShift_HTTP(http::Context& c) {
  auto k = commonSteps(c);
  if (!k) return;
  // Settles whether the record may be used before the shift is touched. The loaded record also
  // supplies the name for the audit text.
  auto a = anonymousVolunteerBelongsToFoodbank_DB(k->anonID, k->fbID);
  if (!a) {
    if (isNoRows(a.error())) return c.AbortWithStatus(404);
    return c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error", a.error().message}});
  }
  using Outcome = AnonAssignResult::Outcome;
  auto r = assignAnonymousVolunteerToShift(k->anonID, k->shiftID, k->fbID);
  switch (r.outcome) {
    case Outcome::NotFound: return c.AbortWithStatus(404);
    case Outcome::Failed:
      // Each step's line names what that step was about.
      if (r.failedStep == kAnonAssignLoadShiftFailed || r.failedStep == kAnonAssignCountFailed) {
        logging::Error(c.Ctx(), r.failedStep, "foodbank_id", k->fbID, "shift_id", k->shiftID, "error", r.error);
      } else if (r.failedStep == kAnonAssignOverlapFailed) {
        logging::Error(c.Ctx(), r.failedStep, "foodbank_id", k->fbID, "anonymous_volunteer_id", k->anonID, "error",
                       r.error);
      } else {
        logging::Error(c.Ctx(), r.failedStep, "foodbank_id", k->fbID, "anonymous_volunteer_id", k->anonID, "shift_id",
                       k->shiftID, "error", r.error);
      }
      return c.AbortWithStatus(500);
    case Outcome::Full:
      return c.AbortWithStatusJSON(409, nlohmann::ordered_json{{"error", "This shift is already full."}});
    case Outcome::Overlap:
      return c.AbortWithStatusJSON(409,
                                   nlohmann::ordered_json{{"error", "This volunteer is already assigned to an overlapping shift."},
                                                          {"conflicting_shift_id", r.conflictingShiftID}});
    case Outcome::AlreadyAssigned:
      return c.JSON(200, nlohmann::ordered_json{{"assigned", true}, {"already_assigned", true}});
    case Outcome::Added: break;
  }
  signupAudit(c, *k, "ANONYMOUS_VOLUNTEER_SHIFT_ASSIGN",
        fmt::format("Assigned anonymous volunteer {} to shift {}", a->FullName(), k->shiftID));
  // The task may still run after the handler has returned, so it holds its own id and shift and
  // starts from a background context instead of using c. The lambda is mutable because the alert
  // takes a non-const Shift, into which the stamps and the food bank are written.
  base::Go("anonymous assignment alert", [anonID = k->anonID, shift = r.shift]() mutable {
    const auto ctx = logging::Context::Background();
    if (auto sent = SendAnonShiftAssignedAlert(ctx, anonID, shift); !sent) {
      logging::Error(ctx, "Error sending anonymous assignment alert", "anonymous_volunteer_id", anonID, "shift_id",
                     shift.ShiftID, "error", sent.error());
    }
  });
  c.JSON(200, nlohmann::ordered_json{{"assigned", true}});
}

// Both the record and the shift are loaded under the request's food bank before anything is
// removed. The removal itself takes just the two ids, so without these loads it could not tell
// that they belong to another food bank.
void removeAnonymousVolunteerFromShift_HTTP(http::Context& c) {
  auto k = commonSteps(c);
  if (!k) return;
  auto a = getAnonymousVolunteerByID_DB(k->anonID, k->fbID);
  if (!a) {
    if (isNoRows(a.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error loading anonymous volunteer for unassignment", "foodbank_id", k->fbID,
                   "anonymous_volunteer_id", k->anonID, "error", a.error());
    return c.AbortWithStatus(500);
  }
  auto shift = loadLiveShift(*k);
  if (!shift) {
    if (isNoRows(shift.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error loading shift for anonymous unassignment", "foodbank_id", k->fbID, "shift_id",
                   k->shiftID, "error", shift.error());
    return c.AbortWithStatus(500);
  }
  auto removed = removeAnonymousVolunteerFromShift_DB(k->anonID, k->shiftID);
  if (!removed) {
    logging::Error(c.Ctx(), "Error removing anonymous volunteer from shift", "foodbank_id", k->fbID,
                   "anonymous_volunteer_id", k->anonID, "shift_id", k->shiftID, "error", removed.error());
    return c.AbortWithStatus(500);
  }
  // False without an error means there was no assignment to remove, as when the same removal is
  // sent twice. It ends in 404 here, before the audit entry and the cancellation e-mail.
  if (!*removed) return c.AbortWithStatus(404);
  signupAudit(c, *k, "ANONYMOUS_VOLUNTEER_SHIFT_UNASSIGN",
        fmt::format("Removed anonymous volunteer {} from shift {}", a->FullName(), k->shiftID));
  // The shift is moved into the task because nothing after this reads it. The removal is already
  // stored, so an e-mail that fails is logged and the 204 stands.
  base::Go("anonymous unassignment alert", [anonID = k->anonID, shift = std::move(*shift)]() mutable {
    const auto ctx = logging::Context::Background();
    if (auto sent = SendAnonShiftCancelledAlert(ctx, anonID, shift); !sent) {
      logging::Error(ctx, "Error sending anonymous unassignment alert", "anonymous_volunteer_id", anonID, "shift_id",
                     shift.ShiftID, "error", sent.error());
    }
  });
  c.Status(204);
}

void setAnonymousVolunteerShiftHours_HTTP(http::Context& c) {
  auto k = commonSteps(c);
  if (!k) return;
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) return c.AbortWithStatus(400);
  auto it = body->find("minutes");
  // 0, 90 and 37.5 are accepted; a missing key, null, the text "90" and -1 are answered with 400.
  // The type test has to come before get<double>, which throws on text.
  if (it == body->end() || !it->is_number() || it->get<double>() < 0) return c.AbortWithStatus(400);
  const double minutes = it->get<double>();
  auto a = getAnonymousVolunteerByID_DB(k->anonID, k->fbID);
  if (!a) {
    if (isNoRows(a.error())) return c.AbortWithStatus(404);
    logging::Error(c.Ctx(), "Error loading anonymous volunteer for hours update", "foodbank_id", k->fbID,
                   "anonymous_volunteer_id", k->anonID, "error", a.error());
    return c.AbortWithStatus(500);
  }
  // The shift's contents are not used. The load proves that the shift belongs to this food bank,
  // which the setter below cannot check from its arguments.
  auto shift = loadLiveShift(*k);
  if (!shift) return c.AbortWithStatus(isNoRows(shift.error()) ? 404 : 500);
  if (auto st = setAnonymousVolunteerTimeForShift_DB(k->anonID, k->shiftID, minutes); !st) {
    logging::Error(c.Ctx(), "Error setting anonymous volunteer hours", "foodbank_id", k->fbID,
                   "anonymous_volunteer_id", k->anonID, "shift_id", k->shiftID, "error", st.error());
    return c.AbortWithStatus(500);
  }
  c.Status(204);
}

}  // namespace shifts
