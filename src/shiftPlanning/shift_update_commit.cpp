// The update commit: plan again under row locks, refuse a changed plan or a taken slot, release the
// planned signups, write every instance and the series mask, and audit, in one transaction.
#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "shiftPlanning/shiftPlanning.h"

namespace shiftPlanning {

void to_json(nlohmann::ordered_json& j, const ShiftUpdateCommitResult& r) {
  j = nlohmann::ordered_json::object();
  j["updated_shifts"] = r.UpdatedShifts;
  j["dropped"] = r.Dropped;
  j["blocked"] = r.Blocked;
  j["will_email"] = r.WillEmail;
  j["unreachable"] = nlohmann::ordered_json::array();
  for (const auto& u : r.Unreachable) j["unreachable"].push_back(u);
  j["ends_unix"] = r.EndsUnix ? nlohmann::ordered_json(*r.EndsUnix) : nlohmann::ordered_json();
  j["series_reopened"] = r.SeriesReopened;
  j["plan_id"] = r.PlanID;
}

// Copies the shift's own values into the request, so no field counts as changed until a caller
// alters one. The mask is set only when the repeat is loaded and not zero, since validate refuses
// a zero mask on a repeating shift.
ShiftUpdateRequest shiftUpdateRequestFromShift(const shifts::Shift& s) {
  ShiftUpdateRequest r;
  r.Scope = "single";
  r.Fields = {.Role = s.Role,
              .MinVolunteers = s.MinVolunteers,
              .MaxVolunteers = s.MaxVolunteers,
              .StartUnix = s.StartUnix,
              .EndUnix = s.EndUnix};
  if (s.Repeat && s.Repeat->RepeatBits != 0) r.RepeatBits = s.Repeat->RepeatBits;
  return r;
}

namespace {

base::Error slotTaken() { return base::Error("slot_taken", std::string(kSlotTakenUpdateKind)); }

// Each planned drop must delete exactly one row. If the signup has gone or now sits on another
// shift, the id and shift no longer match, zero rows are affected, and the plan counts as changed.
base::Status applyShiftUpdateDrops_TX(database::Tx& tx, const shifts::Shift& source, const ShiftUpdatePlan& plan) {
  for (const auto& d : plan.PlannedDrops) {
    // Only the signup row goes; the shift it joins stays.
    auto r = tx.Exec("DELETE vs FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift WHERE vs.id = ? AND "
                     "vs.idshift = ? AND s.foodbankID = ?",
                     d.SignupID, d.SourceShiftID, source.FoodbankID);
    if (!r) return base::Fail(r.error());
    if (r->rowsAffected != 1) return base::Fail(planChangedError());
  }
  return {};
}

// Falls back to the raw person key, so a missing person cannot stop the audit.
std::string shortNameOf(const ShiftUpdatePlan& plan, const std::string& key) {
  auto it = plan.People.find(key);
  return it == plan.People.end() ? key : it->second.shortName();
}

// Writes one record for the whole update and then one for each released signup, all in the
// caller's transaction. The first failure is returned at once, and the transaction must then be
// given up.
base::Status recordShiftUpdateAudit_TX(database::Tx& tx, const shifts::Shift& source, const ShiftUpdatePlan& plan,
                                       int64_t updated, int64_t volunteerID, const std::string& clientIP) {
  std::string message =
      fmt::format("Updated {} shift(s), scope {}, from shift {} ({}, starting {})", updated, plan.Scope,
                  source.ShiftID, source.Role, base::FormatRFC3339Unix(source.StartUnix));
  if (!plan.ChangeSummary.empty()) message += ": " + fmt::format("{}", fmt::join(plan.ChangeSummary, ", "));
  std::vector<int64_t> ids;
  // Every planned row is listed, also one left unchanged. With rows 4 and 5 the message ends in
  // (shifts 4, 5); with a single row it has no list.
  for (const auto& r : plan.Rows) ids.push_back(r.ShiftID);
  if (ids.size() > 1) message += fmt::format(" (shifts {})", fmt::join(ids, ", "));
  std::vector<auditLog::EntityRef> refs{{"volunteer", volunteerID}};
  for (int64_t id : ids) refs.push_back({"shift", id});
  if (auto st = auditLog::RecordActionWithRefs(message, "SHIFT_UPDATE", volunteerID, source.FoodbankID, clientIP, &tx,
                                               refs);
      !st) {
    return st;
  }
  for (const auto& d : plan.PlannedDrops) {
    // ShiftsByID holds the shifts as they were before the edit, so the message names the old role
    // and start. The lookup cannot miss, because drops are planned only for affected shifts and
    // each of those is in the map.
    const auto& instance = plan.ShiftsByID.at(d.SourceShiftID);
    int64_t capacity = 0;
    for (const auto& r : plan.Rows) {
      if (r.ShiftID == d.SourceShiftID) capacity = r.Capacity;
    }
    std::vector<auditLog::EntityRef> dropRefs{{"volunteer", volunteerID}, {"shift", d.SourceShiftID}};
    if (d.VolunteerID) dropRefs.push_back({"volunteer", *d.VolunteerID});
    if (auto st = auditLog::RecordActionWithRefs(
            fmt::format("Released {} from shift {} ({}, starting {}): the maximum was lowered to {}",
                        shortNameOf(plan, d.PersonKey), d.SourceShiftID, instance.Role,
                        base::FormatRFC3339Unix(instance.StartUnix), capacity),
            "VOLUNTEER_SHIFT_UNASSIGN", volunteerID, source.FoodbankID, clientIP, &tx, dropRefs);
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

// Runs the whole update inside a transaction it neither commits nor rolls back. Locks come first,
// so the plan is computed from rows that stay as read until they are written; then the plan is
// compared, checked for blocked rows and applied. An error can come after some rows are written,
// so whoever owns the transaction must roll back when error is set.
shiftUpdateOutcome executeShiftUpdate_TX(database::Tx& tx, shifts::Shift& source, ShiftUpdateRequest& req,
                                         const std::optional<ShiftUpdateExpected>& expected, int64_t volunteerID,
                                         const std::string& clientIP, int64_t now) {
  shiftUpdateOutcome out;
  // The series first, as a deletion takes it: the two never lock shifts and series in opposite orders.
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
  auto plan = planShiftUpdate(tx, source, req, now, /*lock=*/true);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  out.plan = std::move(*plan);
  const auto& p = *out.plan;
  // Without an expected plan the update goes ahead with whatever was just computed.
  if (expected && !matches(p, *expected)) {
    out.error = planChangedError();
    return out;
  }
  // One blocked row refuses the entire update, before anything is written. Only the first is
  // reported.
  for (const auto& r : p.Rows) {
    if (r.Outcome != "blocked_slot_taken") continue;
    out.slotTaken = shiftSlotTakenUpdateError{.OccupantShiftID = r.OccupantShiftID.value_or(0),
                                              .ShiftID = r.ShiftID,
                                              .Role = r.NewRole,
                                              .StartUnix = r.NewStartUnix};
    out.error = slotTaken();
    return out;
  }
  if (auto st = applyShiftUpdateDrops_TX(tx, source, p); !st) {
    out.error = st.error();
    return out;
  }
  int64_t updated = 0;
  for (const auto& r : p.Rows) {
    if (r.Outcome == "unchanged") continue;
    // A minimum the request leaves out is kept per instance, since shifts of one series can differ
    // in it.
    const int64_t minimum = p.newMinVolunteers.value_or(p.ShiftsByID.at(r.ShiftID).MinVolunteers);
    auto w = tx.Exec("UPDATE shifts SET role = ?, minVolunteers = ?, maxVolunteers = ?, startUnix = ?, endUnix = ? "
                     "WHERE id = ? AND foodbankID = ? AND deleted_at IS NULL",
                     r.NewRole, minimum, r.Capacity, r.NewStartUnix, r.NewEndUnix, r.ShiftID, source.FoodbankID);
    if (!w) {
      // The plan saw the slot free, yet a unique key refused the write. The holder's id is not
      // looked up here, so it is reported as 0.
      if (isDuplicateKeyError(w.error())) {
        out.slotTaken = shiftSlotTakenUpdateError{
            .OccupantShiftID = 0, .ShiftID = r.ShiftID, .Role = r.NewRole, .StartUnix = r.NewStartUnix};
        out.error = slotTaken();
        return out;
      }
      out.error = w.error();
      return out;
    }
    // Rows whose values really changed: the connection does not ask for found rows.
    updated += w->rowsAffected;
  }
  // The mask lives on the series row, not on the shifts, so it is written once and for either
  // scope.
  if (p.repeatBitsChanged && source.RepeatID && *source.RepeatID > 0) {
    auto w = tx.Exec("UPDATE shift_repeat_table srt SET srt.repeatType = ? WHERE srt.id = ? AND EXISTS "
                     "(SELECT 1 FROM shifts t WHERE t.id = srt.template_shift_id AND t.foodbankID = ?)",
                     p.RepeatBits, *source.RepeatID, source.FoodbankID);
    if (!w) {
      out.error = w.error();
      return out;
    }
  }
  auto planID = base::NewRandomUUID();
  if (!planID) {
    out.error = planID.error();
    return out;
  }
  if (auto st = recordShiftUpdateAudit_TX(tx, source, p, updated, volunteerID, clientIP); !st) {
    out.error = st.error();
    return out;
  }
  // Blocked is 0 by now because a blocked row has already ended the function above.
  out.result = ShiftUpdateCommitResult{.UpdatedShifts = updated,
                                       .Dropped = p.Dropped,
                                       .Blocked = 0,
                                       .WillEmail = p.WillEmail,
                                       .Unreachable = p.Unreachable,
                                       .EndsUnix = p.EndsUnix,
                                       .SeriesReopened = false,
                                       .PlanID = *planID};
  return out;
}

// source and req are taken by value because planning changes them: it normalises the request and
// may load the repeat into the shift. Both callbacks share these copies, and normalising a second
// time gives the same text.
shiftUpdateOutcome executeShiftUpdate(shifts::Shift source, ShiftUpdateRequest req,
                                      const std::optional<ShiftUpdateExpected>& expected, int64_t volunteerID,
                                      const std::string& clientIP, int64_t now) {
  return commitShiftPlan<shiftUpdateOutcome>(
      [&](database::Tx& tx) { return executeShiftUpdate_TX(tx, source, req, expected, volunteerID, clientIP, now); },
      [&](database::Tx& q) { return planShiftUpdate(q, source, req, now, /*lock=*/true); });
}

}  // namespace shiftPlanning
