// The deletion commit: plan again under row locks, refuse when the plan differs from its preview,
// then move signups, soft-delete the shifts, keep the series in order and audit, in one transaction.
#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "shiftPlanning/shiftPlanning.h"

namespace shiftPlanning {

void to_json(nlohmann::ordered_json& j, const ShiftDeleteCommitResult& r) {
  j = nlohmann::ordered_json::object();
  j["deleted_shifts"] = r.DeletedShifts;
  j["moved"] = r.Moved;
  j["cancelled"] = r.Cancelled;
  j["will_email"] = r.WillEmail;
  j["unreachable"] = nlohmann::ordered_json::array();
  for (const auto& u : r.Unreachable) j["unreachable"].push_back(u);
  // An absent end is written as null, so the key is present whatever the scope was.
  j["ends_unix"] = r.EndsUnix ? nlohmann::ordered_json(*r.EndsUnix) : nlohmann::ordered_json();
  j["series_deleted"] = r.SeriesDeleted;
  j["plan_id"] = r.PlanID;
}

namespace {

// Turns an id of zero or below into SQL NULL, so deleted_by holds either a positive volunteer id
// or nothing.
std::optional<int64_t> nullableVolunteerID(int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

// The series' template must belong to the food bank for any series write.
constexpr std::string_view kSeriesOfFoodbank =
    "EXISTS (SELECT 1 FROM shifts t WHERE t.id = srt.template_shift_id AND t.foodbankID = ?)";

// Writes the plan's "moved" signups and leaves the cancelled ones attached to their old shift. The
// WHERE clause repeats the source shift and food bank, so a signup that has gone or moved since
// planning matches no row.
base::Status applyShiftPlanMoves_TX(database::Tx& tx, const shifts::Shift& source, const ShiftDeletePlan& plan) {
  for (const auto& s : plan.PlannedSignups) {
    if (s.Outcome != "moved" || !s.TargetShiftID) continue;
    auto r = tx.Exec(
        "UPDATE volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift SET vs.idshift = ?, vs.moved_from_shift_id = ? "
        "WHERE vs.id = ? AND vs.idshift = ? AND s.foodbankID = ?",
        *s.TargetShiftID, s.SourceShiftID, s.SignupID, s.SourceShiftID, source.FoodbankID);
    if (!r) {
      // A duplicate key means the target already holds a row that clashes with this signup, which
      // the plan did not foresee, so the caller is told that the plan changed rather than given a
      // database error.
      if (isDuplicateKeyError(r.error())) return base::Fail(planChangedError());
      return base::Fail(r.error());
    }
    if (r->rowsAffected != 1) return base::Fail(planChangedError());
  }
  return {};
}

// Marks each planned row as deleted and returns how many were marked. The deleted_at IS NULL guard
// makes a shift that was already deleted update zero rows, which becomes plan_changed instead of
// overwriting the first deletion's details.
base::Result<int64_t> softDeleteShiftPlanRows_TX(database::Tx& tx, const shifts::Shift& source,
                                                 const ShiftDeletePlan& plan, int64_t volunteerID, int64_t now) {
  int64_t deleted = 0;
  for (const auto& row : plan.Rows) {
    // A shift can have a target and still move nobody, for example when the target is full;
    // moved_to_shift_id then stays NULL.
    const std::optional<int64_t> movedTo = row.Moved > 0 ? row.TargetShiftID : std::nullopt;
    auto r = tx.Exec(
        "UPDATE shifts SET deleted_at = ?, deleted_by = ?, delete_scope = ?, moved_to_shift_id = ? "
        "WHERE id = ? AND foodbankID = ? AND deleted_at IS NULL",
        now, nullableVolunteerID(volunteerID), plan.Scope, movedTo, row.ShiftID, source.FoodbankID);
    if (!r) return base::Fail(r.error());
    if (r->rowsAffected != 1) return base::Fail(planChangedError());
    ++deleted;
  }
  return deleted;
}

// Builds the audit text and its references from the finished plan. It takes the open transaction,
// and the caller treats a failure here as a failure of the whole deletion.
base::Status recordShiftDeleteAudit_TX(database::Tx& tx, const shifts::Shift& source, const ShiftDeleteRequest& req,
                                       const ShiftDeletePlan& plan, int64_t deleted, int64_t volunteerID,
                                       const std::string& clientIP) {
  std::string message = fmt::format("Deleted {} shift(s), scope {}, from shift {} ({}, starting {}): {} signup(s) "
                                    "moved, {} cancelled",
                                    deleted, plan.Scope, source.ShiftID, source.Role,
                                    base::FormatRFC3339Unix(source.StartUnix), plan.Moved, plan.Cancelled);
  // This is the shift named in the request. In a series move, signups may land on other shifts of
  // the target series, and those are not listed here.
  const bool movedTo = plan.VolunteerHandling == "move" && req.MoveToShiftID;
  if (movedTo) message += fmt::format(", moved to shift {}", *req.MoveToShiftID);
  std::vector<int64_t> ids;
  for (const auto& r : plan.Rows) ids.push_back(r.ShiftID);
  if (ids.size() > 1) message += fmt::format(" (shifts {})", fmt::join(ids, ", "));
  std::string action = "SHIFT_DELETE";
  // Ending a repeat gets its own action name and states the new end; a "following" deletion also
  // sets an end but stays SHIFT_DELETE.
  if (plan.Scope == "end_repeat") {
    if (plan.EndsUnix) message += ", series now ends " + base::FormatRFC3339Unix(*plan.EndsUnix);
    action = "SHIFT_REPEAT_END";
  }
  std::vector<auditLog::EntityRef> refs{{"volunteer", volunteerID}};
  if (movedTo) refs.push_back({"shift", *req.MoveToShiftID});
  for (int64_t id : ids) refs.push_back({"shift", id});
  return auditLog::RecordActionWithRefs(message, action, volunteerID, source.FoodbankID, clientIP, &tx, refs);
}

}  // namespace

// The query is run for its row lock, which lasts until the transaction ends. The result is not
// inspected, so a series id without a row is not an error here.
base::Status lockShiftSeries_TX(database::Tx& tx, int64_t seriesID) {
  auto rows = tx.Query("SELECT id FROM shift_repeat_table WHERE id = ? FOR UPDATE", seriesID);
  if (!rows) return base::Fail(rows.error());
  return {};
}

base::Status lockPlannedShift_TX(database::Tx& tx, const shifts::Shift& shift) {
  auto rows = tx.Query("SELECT id FROM shifts WHERE id = ? AND foodbankID = ? FOR UPDATE", shift.ShiftID,
                       shift.FoodbankID);
  if (!rows) return base::Fail(rows.error());
  return {};
}

// Brings the series row in line with the shifts left after the soft delete, so it must run after
// softDeleteShiftPlanRows_TX. Returns true when no live shift remains and the series is marked
// deleted, and false when it lives on or its template is not in this food bank.
base::Result<bool> updateShiftSeriesAfterDelete_TX(database::Tx& tx, int64_t seriesID, int64_t fbID,
                                                   const std::optional<int64_t>& newEnd, int64_t now) {
  // Single deletions carry no new end, so the series keeps the one it has.
  if (newEnd) {
    auto r = tx.Exec(fmt::format("UPDATE shift_repeat_table srt SET srt.ends_unix = ? WHERE srt.id = ? AND {}",
                                 kSeriesOfFoodbank),
                     *newEnd, seriesID, fbID);
    if (!r) return base::Fail(r.error());
  }
  int64_t templateID = 0;
  std::optional<int64_t> templateDeleted;
  auto st = tx.QueryRow("SELECT srt.template_shift_id, t.deleted_at FROM shift_repeat_table srt JOIN shifts t ON "
                        "t.id = srt.template_shift_id AND t.foodbankID = ? WHERE srt.id = ? FOR UPDATE",
                        fbID, seriesID)
                .Scan(templateID, templateDeleted);
  if (!st) {
    if (shifts::isNoRows(st.error())) return false;
    return base::Fail(st.error());
  }
  int64_t latest = 0;
  // The latest live shift serves two purposes: its absence means the series is empty, and its
  // presence offers a replacement template.
  st = tx.QueryRow("SELECT id FROM shifts WHERE repeat_id = ? AND foodbankID = ? AND deleted_at IS NULL "
                   "ORDER BY startUnix DESC, id DESC LIMIT 1",
                   seriesID, fbID)
           .Scan(latest);
  if (!st && !shifts::isNoRows(st.error())) return base::Fail(st.error());
  if (!st) {
    auto r = tx.Exec(fmt::format("UPDATE shift_repeat_table srt SET srt.deleted_at = ? WHERE srt.id = ? AND "
                                 "srt.deleted_at IS NULL AND {}",
                                 kSeriesOfFoodbank),
                     now, seriesID, fbID);
    if (!r) return base::Fail(r.error());
    return true;
  }
  // A series must not keep a deleted shift as its template, so the latest live one takes over. The
  // EXISTS clause checks that this shift belongs to the same food bank and series.
  if (templateDeleted && latest != templateID) {
    auto r = tx.Exec("UPDATE shift_repeat_table srt SET srt.template_shift_id = ? WHERE srt.id = ? AND EXISTS "
                     "(SELECT 1 FROM shifts s WHERE s.id = ? AND s.foodbankID = ? AND s.repeat_id = srt.id)",
                     latest, seriesID, latest, fbID);
    if (!r) return base::Fail(r.error());
  }
  return false;
}

// Runs the steps in a fixed order: lock, plan, compare, move, delete, update the series, audit.
// Any failure returns with out.error set and out.result empty; undoing earlier writes is left to
// the transaction's owner.
shiftDeletionOutcome executeShiftDeletion_TX(database::Tx& tx, shifts::Shift& source, ShiftDeleteRequest& req,
                                             const std::optional<ShiftDeleteExpected>& expected, int64_t volunteerID,
                                             const std::string& clientIP, int64_t now) {
  shiftDeletionOutcome out;
  // The series row is locked before any shift row, so two deletions in the same series queue here
  // instead of each holding shifts the other needs.
  if (isRepeatingShift(source)) {
    if (auto st = lockShiftSeries_TX(tx, *source.RepeatID); !st) {
      out.error = st.error();
      return out;
    }
  }
  if (auto st = lockPlannedShift_TX(tx, source); !st) {
    out.error = st.error();
    return out;
  }
  auto plan = planShiftDeletion(tx, source, req, now, /*lock=*/true);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  // The plan is stored before the comparison, so a plan_changed outcome still carries the fresh
  // plan.
  out.plan = std::move(*plan);
  const auto& p = *out.plan;
  if (expected && !matches(p, *expected)) {
    out.error = planChangedError();
    return out;
  }
  if (auto st = applyShiftPlanMoves_TX(tx, source, p); !st) {
    out.error = st.error();
    return out;
  }
  auto deleted = softDeleteShiftPlanRows_TX(tx, source, p, volunteerID, now);
  if (!deleted) {
    out.error = deleted.error();
    return out;
  }
  auto planID = base::NewRandomUUID();
  if (!planID) {
    out.error = planID.error();
    return out;
  }
  ShiftDeleteCommitResult r{.DeletedShifts = *deleted,
                            .Moved = p.Moved,
                            .Cancelled = p.Cancelled,
                            .WillEmail = p.WillEmail,
                            .Unreachable = p.Unreachable,
                            .EndsUnix = p.EndsUnix,
                            .SeriesDeleted = false,
                            .PlanID = *planID};
  if (source.RepeatID && *source.RepeatID > 0) {
    auto seriesDeleted = updateShiftSeriesAfterDelete_TX(tx, *source.RepeatID, source.FoodbankID, p.EndsUnix, now);
    if (!seriesDeleted) {
      out.error = seriesDeleted.error();
      return out;
    }
    r.SeriesDeleted = *seriesDeleted;
  }
  if (auto st = recordShiftDeleteAudit_TX(tx, source, req, p, *deleted, volunteerID, clientIP); !st) {
    out.error = st.error();
    return out;
  }
  out.result = std::move(r);
  return out;
}

// Both callbacks share the by-value copies of source and req, which planning modifies: validate()
// rewrites the text fields and LoadRepeat() is called on the source. Validating text that is
// already normalised changes nothing, so a repeated run starts from the same request.
shiftDeletionOutcome executeShiftDeletion(shifts::Shift source, ShiftDeleteRequest req,
                                          const std::optional<ShiftDeleteExpected>& expected, int64_t volunteerID,
                                          const std::string& clientIP, int64_t now) {
  return commitShiftPlan<shiftDeletionOutcome>(
      [&](database::Tx& tx) { return executeShiftDeletion_TX(tx, source, req, expected, volunteerID, clientIP, now); },
      [&](database::Tx& q) { return planShiftDeletion(q, source, req, now, /*lock=*/true); });
}

}  // namespace shiftPlanning
