// Deleting shifts: the preview, the commit that refuses a changed plan, and the older single-shift
// DELETE, which commits without a preview.
#include <algorithm>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "base/background.h"
#include "base/clock.h"
#include "core/abort.h"
#include "database/database.h"
#include "http/bind.h"
#include "http/http.h"
#include "shiftPlanning/routes/routes.h"
#include "shiftPlanning/routes/shift_change_email.h"
#include "shiftPlanning/routes/shift_routes_impl.h"
#include "shiftPlanning/shiftPlanning.h"
#include "shifts/routes/route_steps.h"

namespace shiftPlanning {

// Handles shift deletion over HTTP by handing each request to the deletion planner and mapping its
// outcome to a JSON answer. The preview plans on the pool without locks and returns the plan. The
// newer commit insists on the numbers that preview gave and answers 409 with a new plan when they
// no longer match. The older route cancels the signups of one shift with no expectation at all.
// Helpers that may abort the context tell the handler through their return value whether to stop,
// and digests start only after a successful commit has been answered.
nlohmann::ordered_json errorMessageBody(std::string_view error, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["message"] = message;
  return j;
}

std::optional<nlohmann::ordered_json> readRequestJSON(http::Context& c) {
  auto body = c.Body();
  if (!body) return std::nullopt;
  auto j = http::parseJSONBody(*body);
  if (!j) return std::nullopt;
  return std::move(*j);
}

void answerUnreadableBody(http::Context& c) {
  c.AbortWithStatusJSON(400, errorMessageBody("invalid_request", "The request body could not be read."));
}

// True means an answer has been written and the caller must return; false means there was no
// error. A planner refusal is the user's to fix, so it becomes a 400 with its own code and
// sentence, while any other error is logged and answered as 500.
bool abortOnShiftPlanError(http::Context& c, const std::optional<base::Error>& err) {
  if (!err) return false;
  if (auto refusal = asShiftPlanError(*err)) {
    c.AbortWithStatusJSON(400, errorMessageBody(refusal->Code, refusal->Message));
    return true;
  }
  core::AbortLogged(c, 500, "Error planning shift deletion", "error", *err);
  return true;
}

// False means the request has already been answered. The scope arrives as the client sent it,
// before the planner normalises it, so it is trimmed and lower-cased here: " End_Repeat " must
// need the same permission as "end_repeat".
bool requireEndRepeatPermission(http::Context& c, const std::string& scope) {
  std::string s = scope;
  s.erase(0, s.find_first_not_of(" \t\n\r\f\v"));
  // For a blank scope the line above has emptied the string, so the search gives npos, which plus
  // 1 wraps to 0, and erase(0) on an empty string does nothing.
  s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
  // The unsigned char parameter matters because tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (s != "end_repeat") return true;
  auto has = accounts::HasPermission(c, accounts::PERMISSION_UPDATE_SHIFT);
  if (!has) {
    core::AbortLogged(c, 500, "Error checking update shift permission", "error", has.error());
    return false;
  }
  if (!*has) {
    c.AbortWithStatusJSON(403, errorMessageBody("needs_update_permission",
                                                "Ending a repeat needs the Update Shift permission."));
    return false;
  }
  return true;
}

void startDeletionDigests(const ShiftDeleteCommitResult& result, const shifts::Shift& source,
                          const ShiftDeletePlan& plan) {
  // Everything is captured by value, since the task can outlive the handler whose locals these
  // references point to.
  base::Go("shift deletion digests", [planID = result.PlanID, source, plan] {
    notifyShiftDeletion(planID, source, plan);
  });
}

void handleShiftDeletePreview_HTTP(http::Context& c) {
  auto source = shifts::getShiftFromRequest(c);
  if (!source) return c.AbortWithStatus(500);
  auto j = readRequestJSON(c);
  if (!j) return answerUnreadableBody(c);
  auto req = http::readJSONBody<ShiftDeleteRequest>(std::move(*j));
  if (!req) return answerUnreadableBody(c);
  if (!requireEndRepeatPermission(c, req->Scope)) return;
  auto db = database::GetDB(false);
  if (!db) return core::AbortLogged(c, 500, "Error getting database for shift delete preview", "error", db.error());
  auto plan = planShiftDeletion(**db, *source, *req, base::NowUnix(), /*lock=*/false);
  if (!plan) {
    abortOnShiftPlanError(c, plan.error());
    return;
  }
  c.JSON(200, nlohmann::ordered_json(*plan));
}

void handleShiftDeleteCommit_HTTP(http::Context& c) {
  auto source = shifts::getShiftFromRequest(c);
  if (!source) return c.AbortWithStatus(500);
  auto j = readRequestJSON(c);
  if (!j) return answerUnreadableBody(c);
  std::optional<ShiftDeleteExpected> expected;
  if (j->is_object()) {
    // The expectation is parsed from a copy, and before the body is moved into the request parser
    // below. A missing or null key counts as not given, but a malformed one is an unreadable body.
    if (auto it = j->find("expected"); it != j->end() && !it->is_null()) {
      auto e = http::readJSONBody<ShiftDeleteExpected>(nlohmann::ordered_json(*it));
      if (!e) return answerUnreadableBody(c);
      expected = std::move(*e);
    }
  }
  auto req = http::readJSONBody<ShiftDeleteRequest>(std::move(*j));
  if (!req) return answerUnreadableBody(c);
  if (!expected) {
    return c.AbortWithStatusJSON(400,
                                 errorMessageBody("expected_required", "Preview the deletion before confirming it."));
  }
  if (!requireEndRepeatPermission(c, req->Scope)) return;
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto out = executeShiftDeletion(*source, *req, expected, volunteer->ID, c.ClientIP(), base::NowUnix());
  // Tested before the general error mapping so that the client receives the new plan and can
  // confirm again.
  if (out.error && isPlanChangedError(*out.error) && out.plan) {
    nlohmann::ordered_json body = errorMessageBody(
        "plan_changed", "Something changed while you were reviewing. Check the new numbers before deleting.");
    body["plan"] = *out.plan;
    return c.AbortWithStatusJSON(409, body);
  }
  if (abortOnShiftPlanError(c, out.error)) return;
  c.JSON(200, nlohmann::ordered_json(*out.result));
  startDeletionDigests(*out.result, *source, *out.plan);
}

void handleDeleteShift_HTTP(http::Context& c) {
  auto source = shifts::getShiftFromRequest(c);
  if (!source) return c.AbortWithStatus(500);
  // The match is exact, and a missing parameter never equals it, so a plain DELETE goes on as a
  // single-shift deletion.
  if (c.Query("scope") == std::optional<std::string>("all")) {
    return c.AbortWithStatusJSON(
        410, errorMessageBody("series_delete_removed",
                              "Deleting a whole series this way has been removed. Use Delete Shift, which shows who "
                              "is affected first."));
  }
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  // Repeating a DELETE is harmless: an already deleted shift gets the same 204, with no second
  // commit and no second digest.
  if (source->DeletedAt) return c.Status(204);
  auto out = executeShiftDeletion(*source, ShiftDeleteRequest{.Scope = "single", .VolunteerHandling = "cancel"},
                                  std::nullopt, volunteer->ID, c.ClientIP(), base::NowUnix());
  // The shift changed or went meanwhile: the older clients only ever learnt that it is gone.
  if (out.error && isPlanChangedError(*out.error)) return c.Status(204);
  if (abortOnShiftPlanError(c, out.error)) return;
  c.Status(204);
  startDeletionDigests(*out.result, *source, *out.plan);
}

}  // namespace shiftPlanning
