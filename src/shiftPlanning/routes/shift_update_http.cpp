// Editing shifts: the preview and the commit, the series-end guard every edit route runs first,
// ending and reopening a series, and the older single-shift PUT that does all of it in one
// transaction.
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

// Serves shift edits over HTTP, turning planner and commit outcomes into JSON answers. The preview
// and both commits first pass the guard on the series end, which reads the raw body because the
// end is not part of the parsed update request. The newer commit requires the numbers of a
// preview, whereas the older PUT applies a single-shift edit and any change of the series end in
// one transaction, so that both take effect or neither does. Helpers that answer a failure say so
// through their return value or are the handler's last call. Digests run in the background, after
// the commit.
bool abortOnShiftUpdateError(http::Context& c, const shiftUpdateOutcome& out) {
  if (!out.error) return false;
  // Only an outcome that carries a plan can be answered this way; without one the error falls
  // through to the general mapping at the end.
  if (isPlanChangedError(*out.error) && out.plan) {
    nlohmann::ordered_json body = errorMessageBody(
        "plan_changed", "Something changed while you were reviewing. Here is what would happen now.");
    body["plan"] = *out.plan;
    c.AbortWithStatusJSON(409, body);
    return true;
  }
  if (out.error->Is(kSlotTakenUpdateKind) && out.slotTaken) {
    const auto& s = *out.slotTaken;
    logging::Warn(c.Ctx(), "Shift update refused: slot taken", "occupant_shift_id", s.OccupantShiftID, "shift_id",
                  s.ShiftID, "role", s.Role, "start_unix", s.StartUnix, "detected_by",
                  s.OccupantShiftID > 0 ? "planner" : "write");
    nlohmann::ordered_json body;
    // An occupant id of 0 means the database refused the write, so the holder of the slot is
    // unknown. With occupant 0 and shift 42 the answer names shift 42 as the one that could not
    // move; with a known occupant it names that one; with neither id it gives just the message.
    if (s.OccupantShiftID > 0 || s.ShiftID <= 0) {
      body = errorMessageBody("slot_taken", "Another shift already uses that role at that time.");
      if (s.OccupantShiftID > 0) body["occupant_shift_id"] = s.OccupantShiftID;
    } else {
      body = errorMessageBody("slot_taken",
                              "One of the shifts could not move: another shift already uses that role at that time.");
      body["shift_id"] = s.ShiftID;
    }
    c.AbortWithStatusJSON(409, body);
    return true;
  }
  return abortOnShiftPlanError(c, out.error);
}

// ---- series ends ---------------------------------------------------------------------------------

bool validShiftRepeatEnd(http::Context& c, const shifts::Shift& source, int64_t requestedEnd) {
  // A shift outside a series has no first instance to compare with, so any end passes.
  if (!source.RepeatID || *source.RepeatID <= 0) return true;
  auto db = database::GetDB(false);
  if (!db) {
    core::AbortLogged(c, 500, "Error getting database to validate repeat end", "error", db.error());
    return false;
  }
  std::optional<int64_t> first;
  // MIN over no rows still returns one row, holding NULL, so a series without live instances
  // leaves "first" empty and is not an error.
  auto st = (*db)->QueryRow("SELECT MIN(startUnix) FROM shifts WHERE repeat_id = ? AND foodbankID = ? AND "
                            "deleted_at IS NULL",
                            *source.RepeatID, source.FoodbankID)
                .Scan(first);
  if (!st) {
    core::AbortLogged(c, 500, "Error reading first instance to validate repeat end", "error", st.error());
    return false;
  }
  // The bound is inclusive: with a first start of 1000, an end of 1000 is accepted and 999 is
  // refused.
  if (!first || requestedEnd >= *first) return true;
  c.AbortWithStatusJSON(
      400, errorMessageBody("invalid_ends_unix", "The repeat cannot end before the first shift in the series."));
  return false;
}

// False means the answer has been written and the handler must return. Ending a series deletes its
// later instances, so that kind alone also needs the delete permission; reopening does not. The
// outcome of the classification is not handed back, so a caller that needs it resolves it again.
bool requireUpdateEndRepeatPermission(http::Context& c, std::string_view rawBody, shifts::Shift& source) {
  auto change = resolveRepeatEndChange(rawBody, source);
  if (!change) {
    abortOnShiftPlanError(c, change.error());
    return false;
  }
  // A change to no end at all carries no EndsUnix and so has nothing to check against the first
  // shift.
  if (!change->Kind.empty() && change->EndsUnix && !validShiftRepeatEnd(c, source, *change->EndsUnix)) return false;
  if (change->Kind == "end") {
    auto has = accounts::HasPermission(c, accounts::PERMISSION_DELETE_SHIFT);
    if (!has) {
      core::AbortLogged(c, 500, "Error checking delete shift permission", "error", has.error());
      return false;
    }
    if (!*has) {
      c.AbortWithStatusJSON(403, errorMessageBody("needs_delete_permission",
                                                  "Ending the repeat earlier deletes shifts, which needs the Delete "
                                                  "Shift permission."));
      return false;
    }
  }
  return true;
}

// The deletion choices and the preview's numbers an older edit body carries for ending a series.
struct legacySeriesEnd {
  std::string VolunteerHandling;
  std::optional<int64_t> MoveToShiftID;
  std::vector<ShiftMoveOverride> MoveOverrides;
  std::optional<ShiftDeleteExpected> Expected;
};

// Plans the deletion once to learn whether any shift would go, and only then asks for the
// permission and a preview. Refusals are returned, not answered, so that the caller can roll back
// first. They carry the plan where there is one, for the client to review.
shiftDeletionOutcome endShiftRepeat_TX(http::Context& c, database::Tx& tx, shifts::Shift& source,
                                       const legacySeriesEnd& body, const repeatEndChange& change,
                                       int64_t volunteerID, int64_t now) {
  ShiftDeleteRequest req{.Scope = "end_repeat",
                         .EndsUnix = change.EndsUnix,
                         .VolunteerHandling = body.VolunteerHandling,
                         .MoveToShiftID = body.MoveToShiftID,
                         .MoveOverrides = body.MoveOverrides};
  // The planner takes its request by reference and normalises it in place, so it works on a copy
  // and the commit below receives the request as built.
  ShiftDeleteRequest planned = req;
  auto plan = planShiftDeletion(tx, source, planned, now, /*lock=*/true);
  if (!plan) return {.plan = std::nullopt, .result = std::nullopt, .error = plan.error()};
  std::optional<ShiftDeleteExpected> expected;
  // An end that removes nothing, such as one after the last live instance, has nothing to confirm:
  // the expectation stays empty and the commit goes ahead without one.
  if (plan->Shifts > 0) {
    auto has = accounts::HasPermission(c, accounts::PERMISSION_DELETE_SHIFT);
    if (!has) return {.plan = std::move(*plan), .result = std::nullopt, .error = has.error()};
    if (!*has) return {.plan = std::move(*plan), .result = std::nullopt, .error = errRepeatEndNeedsDeletePermission};
    if (!body.Expected) return {.plan = std::move(*plan), .result = std::nullopt, .error = errRepeatEndPreviewRequired};
    expected = body.Expected;
  }
  // Runs in the caller's transaction and leaves the commit to the caller, so a failure after this
  // point can still undo the deletion.
  return executeShiftDeletion_TX(tx, source, req, expected, volunteerID, c.ClientIP(), now);
}

// Call it once the transaction is rolled back. It maps each refusal of a series end to its own
// status and code, and leaves the rest to the general mapping. Where a plan belongs in the answer
// but none was made, the key is still there, as null.
void abortOnRepeatEndError(http::Context& c, const std::optional<ShiftDeletePlan>& plan, const base::Error& err) {
  if (isPlanChangedError(err)) {
    nlohmann::ordered_json body = errorMessageBody(
        "plan_changed", "Something changed while you were reviewing. Check the new numbers before saving.");
    body["plan"] = plan ? nlohmann::ordered_json(*plan) : nlohmann::ordered_json();
    return c.AbortWithStatusJSON(409, body);
  }
  if (err.Is(errRepeatEndChanged.kind)) {
    return c.AbortWithStatusJSON(409, errorMessageBody("repeat_changed",
                                                       "Someone changed when this shift stops repeating while you "
                                                       "were editing. Close and reopen the shift to see the current "
                                                       "end."));
  }
  if (err.Is(errRepeatEndNeedsDeletePermission.kind)) {
    return c.AbortWithStatusJSON(403, errorMessageBody("needs_delete_permission",
                                                       "Ending this repeat deletes shifts, which needs the Delete "
                                                       "Shift permission."));
  }
  if (err.Is(errRepeatEndPreviewRequired.kind)) {
    nlohmann::ordered_json body =
        errorMessageBody("preview_required", "Review which shifts this deletes before saving.");
    body["plan"] = plan ? nlohmann::ordered_json(*plan) : nlohmann::ordered_json();
    // Status 428 tells the client that the same save can succeed once it sends the expected
    // numbers, which it can take from the plan in this answer.
    return c.AbortWithStatusJSON(428, body);
  }
  abortOnShiftPlanError(c, err);
}

// ---- the planned update routes ---------------------------------------------------------------------

void handleShiftUpdatePreview_HTTP(http::Context& c) {
  auto source = shifts::getShiftFromRequest(c);
  if (!source) return c.AbortWithStatus(500);
  // The raw text is kept beside the parsed JSON because the guard on the series end reads it. The
  // body is fetched here and again inside readRequestJSON, so Body() has to give the same content
  // on repeated calls.
  auto raw = c.Body();
  if (!raw) return answerUnreadableBody(c);
  auto j = readRequestJSON(c);
  if (!j) return answerUnreadableBody(c);
  auto req = http::readJSONBody<ShiftUpdateRequest>(std::move(*j));
  if (!req) return answerUnreadableBody(c);
  if (!requireUpdateEndRepeatPermission(c, *raw, *source)) return;
  auto db = database::GetDB(false);
  if (!db) return core::AbortLogged(c, 500, "Error getting database for shift update preview", "error", db.error());
  // The request is normalised in place while planning. No row is locked, so the plan may be out of
  // date by the time it is committed; the fingerprint in the expected numbers is what reveals
  // that.
  auto plan = planShiftUpdate(**db, *source, *req, base::NowUnix(), /*lock=*/false);
  if (!plan) {
    abortOnShiftPlanError(c, plan.error());
    return;
  }
  c.JSON(200, nlohmann::ordered_json(*plan));
}

void startUpdateDigests(const std::string& planID, const shifts::Shift& source, const ShiftUpdatePlan& plan) {
  // Copies of the shift and the plan go into the task, as the handler's own are gone once it
  // returns.
  base::Go("shift update digests", [planID, source, plan] { notifyShiftUpdate(planID, source, plan); });
}

void handleShiftUpdateCommit_HTTP(http::Context& c) {
  auto source = shifts::getShiftFromRequest(c);
  if (!source) return c.AbortWithStatus(500);
  auto raw = c.Body();
  if (!raw) return answerUnreadableBody(c);
  auto j = readRequestJSON(c);
  if (!j) return answerUnreadableBody(c);
  std::optional<ShiftUpdateExpected> expected;
  if (j->is_object()) {
    // Read before the body is moved into the request parser. Absent or null leaves the expectation
    // empty, which is refused below once the rest of the body has proved readable.
    if (auto it = j->find("expected"); it != j->end() && !it->is_null()) {
      auto e = http::readJSONBody<ShiftUpdateExpected>(nlohmann::ordered_json(*it));
      if (!e) return answerUnreadableBody(c);
      expected = std::move(*e);
    }
  }
  auto req = http::readJSONBody<ShiftUpdateRequest>(std::move(*j));
  if (!req) return answerUnreadableBody(c);
  if (!expected) {
    return c.AbortWithStatusJSON(400, errorMessageBody("expected_required", "Review the changes before saving them."));
  }
  if (!requireUpdateEndRepeatPermission(c, *raw, *source)) return;
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  auto out = executeShiftUpdate(*source, *req, expected, volunteer->ID, c.ClientIP(), base::NowUnix());
  // Past this line the outcome has no error, which is what allows the result and the plan to be
  // dereferenced.
  if (abortOnShiftUpdateError(c, out)) return;
  c.JSON(200, nlohmann::ordered_json(*out.result));
  startUpdateDigests(out.result->PlanID, *source, *out.plan);
}

// ---- the older PUT ---------------------------------------------------------------------------------

namespace {

// The older edit body: the shift's own keys plus the deletion choices of a series end.
struct legacyUpdateBody {
  shifts::Shift shift;
  legacySeriesEnd end;
};

// Reads one JSON body three times, as a shift, as deletion choices and as expected numbers, and
// fails on the first part that does not parse. The first two reads use copies, since the parsed
// body is needed again for the later keys.
std::expected<legacyUpdateBody, base::Error> readLegacyUpdateBody(std::string_view raw) {
  auto j = http::parseJSONBody(raw);
  if (!j) return std::unexpected(j.error());
  auto shift = http::readJSONBody<shifts::Shift>(nlohmann::ordered_json(*j));
  if (!shift) return std::unexpected(shift.error());
  legacyUpdateBody out{.shift = std::move(*shift), .end = {}};
  nlohmann::ordered_json deletion = nlohmann::ordered_json::object();
  // Only these three keys reach the deletion parser, so the shift's own keys in the same body
  // cannot be taken for deletion settings. Scope and end are left out because endShiftRepeat_TX
  // sets them itself.
  for (const char* key : {"volunteer_handling", "move_to_shift_id", "move_overrides"}) {
    if (auto it = j->find(key); it != j->end()) deletion[key] = *it;
  }
  auto parsed = http::readJSONBody<ShiftDeleteRequest>(std::move(deletion));
  if (!parsed) return std::unexpected(parsed.error());
  out.end.VolunteerHandling = parsed->VolunteerHandling;
  out.end.MoveToShiftID = parsed->MoveToShiftID;
  out.end.MoveOverrides = parsed->MoveOverrides;
  if (auto it = j->find("expected"); it != j->end() && !it->is_null()) {
    auto e = http::readJSONBody<ShiftDeleteExpected>(nlohmann::ordered_json(*it));
    if (!e) return std::unexpected(e.error());
    out.end.Expected = std::move(*e);
  }
  return out;
}

}  // namespace

// Everything that can be refused from the body alone is settled before the transaction opens.
// Inside it the shift is edited first and the series end changed second, and each failure before
// the commit rolls both back. The answer and the digests follow the commit.
void handleUpdateShift_HTTP(http::Context& c) {
  auto source = shifts::getShiftFromRequest(c);
  if (!source) return c.AbortWithStatus(500);
  if (c.Query("scope") == std::optional<std::string>("all")) {
    return c.AbortWithStatusJSON(
        410, errorMessageBody("scope_all_removed",
                              "Changing a whole series now goes through the update endpoint, which shows what it "
                              "affects first."));
  }
  auto raw = c.Body();
  if (!raw) return core::AbortLogged(c, 400, "Error reading shift update body", "error", raw.error());
  const std::string rawBody(*raw);
  auto body = readLegacyUpdateBody(rawBody);
  if (!body) return core::AbortLogged(c, 400, "Error getting new shift", "error", body.error());
  auto& parsed = body->shift;
  // The ids come from the stored shift, whatever the body says, so an edit cannot be redirected to
  // another shift, food bank or series. They are set before validation, which therefore sees the
  // final values.
  parsed.ShiftID = source->ShiftID;
  parsed.FoodbankID = source->FoodbankID;
  parsed.RepeatID = source->RepeatID;
  if (auto st = parsed.VerifyShiftIsValid(); !st) {
    return c.AbortWithStatusJSON(400, errorMessageBody("invalid_shift", st.error().message));
  }
  if (!requireUpdateEndRepeatPermission(c, rawBody, *source)) return;
  // The guard above returns only a yes or no, so the change is resolved again here and kept, along
  // with the stored end it was decided on.
  auto change = resolveRepeatEndChange(rawBody, *source);
  if (!change) {
    abortOnShiftPlanError(c, change.error());
    return;
  }
  auto volunteer = accounts::getVolunteerObjectForRequst(c);
  if (!volunteer) return;
  const int64_t now = base::NowUnix();
  auto tx = database::GetTx();
  if (!tx) return core::AbortLogged(c, 500, "Error starting shift update transaction", "error", tx.error());

  auto request = shiftUpdateRequestFromShift(parsed);
  // No expectation is passed, since clients of this route have not seen a plan.
  auto update = executeShiftUpdate_TX(*tx, *source, request, std::nullopt, volunteer->ID, c.ClientIP(), now);
  if (update.error) {
    (void)tx->Rollback();
    abortOnShiftUpdateError(c, update);
    return;
  }
  // Stays empty unless the series is being ended, and the code after the commit relies on that to
  // tell the cases apart.
  shiftDeletionOutcome end;
  std::vector<reinstatedShift> restored;
  if (change->Kind == "end") {
    end = endShiftRepeat_TX(c, *tx, *source, body->end, *change, volunteer->ID, now);
    if (end.error) {
      (void)tx->Rollback();
      return abortOnRepeatEndError(c, end.plan, *end.error);
    }
  } else if (change->Kind == "reopen") {
    // The change was decided on a series read before this transaction. Its end and deleted mark
    // are compared again under a row lock, so that a reopening does not overwrite what someone
    // else saved meanwhile.
    if (auto st = checkRepeatEndUnchanged_TX(*tx, *source->RepeatID, *change); !st) {
      (void)tx->Rollback();
      return abortOnRepeatEndError(c, std::nullopt, st.error());
    }
    auto back = reopenShiftSeries_TX(*tx, *source->RepeatID, source->FoodbankID, change->EndsUnix, volunteer->ID,
                                     c.ClientIP(), now);
    if (!back) {
      (void)tx->Rollback();
      return core::AbortLogged(c, 500, "Error reopening repeating series", "error", back.error());
    }
    restored = std::move(*back);
  }
  if (auto st = tx->Commit(); !st) return core::AbortLogged(c, 500, "Error committing shift update", "error", st.error());

  // An earlier end can delete the very shift that was edited: if shift 42 was edited and the
  // deletion plan has a row for 42, the update digest is skipped, since it would describe a shift
  // that is gone.
  bool editedShiftDeleted = false;
  if (end.plan) {
    for (const auto& r : end.plan->Rows) editedShiftDeleted = editedShiftDeleted || r.ShiftID == source->ShiftID;
  }
  if (!editedShiftDeleted) startUpdateDigests(update.result->PlanID, *source, *update.plan);
  // Without a change of the series end the answer is a bare 202. Otherwise the body always has
  // both keys: a reopening gives null for repeat_end, and an ending gives an empty list of
  // restored ids.
  if (change->Kind.empty()) {
    c.Status(202);
  } else {
    nlohmann::ordered_json answer;
    answer["repeat_end"] = end.result ? nlohmann::ordered_json(*end.result) : nlohmann::ordered_json();
    answer["restored_shift_ids"] = nlohmann::ordered_json::array();
    for (const auto& r : restored) answer["restored_shift_ids"].push_back(r.Shift.ShiftID);
    c.JSON(202, answer);
  }
  // A new end that deleted no shift has a result too, so the count is checked to avoid starting a
  // digest about nothing.
  if (end.result && end.result->DeletedShifts > 0) {
    base::Go("shift deletion digests", [planID = end.result->PlanID, s = *source, plan = *end.plan] {
      notifyShiftDeletion(planID, s, plan);
    });
  }
  // Filled only by a reopening that brought instances back, so this digest and the deletion digest
  // above never start for the same request.
  if (!restored.empty()) {
    base::Go("shift reinstated digests",
             [s = *source, restored, now] { notifyShiftsReinstated(s, restored, now); });
  }
}

}  // namespace shiftPlanning
