// Deleted shifts: the list with what a restore would do, the restore with the signups that stayed
// on the shift, and the purge batches of deletions past their retention.
#include <set>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/rfc3339.h"
#include "database/rows.h"
#include "shiftPlanning/shiftPlanning.h"

namespace shiftPlanning {

namespace {

// An absent value becomes JSON null, so the key stays in the object instead of disappearing.
nlohmann::ordered_json optionalJSON(const std::optional<int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

// Every key is written on each call, with null for an absent id or time, so a reader can tell a
// missing value from a missing key. The order of the assignments is the order in the output,
// because ordered_json keeps insertion order.
void to_json(nlohmann::ordered_json& j, const DeletedShiftRow& r) {
  j = nlohmann::ordered_json::object();
  j["shift_id"] = r.ShiftID;
  j["role"] = r.Role;
  j["start_unix"] = r.StartUnix;
  j["end_unix"] = r.EndUnix;
  j["repeat_id"] = optionalJSON(r.RepeatID);
  j["delete_scope"] = r.DeleteScope;
  j["deleted_at"] = r.DeletedAt;
  j["deleted_by_name"] = r.DeletedByName;
  j["signups_kept"] = r.SignupsKept;
  j["signups_moved"] = r.SignupsMoved;
  j["moved_to_shift_id"] = optionalJSON(r.MovedToShiftID);
  j["moved_to_start_unix"] = optionalJSON(r.MovedToStartUnix);
  j["is_past"] = r.IsPast;
  j["series_ended"] = r.SeriesEnded;
  j["purge_at"] = r.PurgeAt;
  j["restorable"] = r.Restorable;
  j["blocked_reason"] = r.BlockedReason;
  j["conflict_shift_id"] = optionalJSON(r.ConflictShiftID);
}

void to_json(nlohmann::ordered_json& j, const RestoreShiftResult& r) {
  j = nlohmann::ordered_json::object();
  j["shift_id"] = r.ShiftID;
  j["committed"] = r.Committed;
  j["volunteers_reinstated"] = r.VolunteersReinstated;
  if (!r.Note.empty()) j["note"] = r.Note;
}

// The {} takes the optional start window and sits after the two fixed placeholders, so the
// arguments must follow the order foodbank, earliest deletion, window start, window end.
// signups_kept counts rows still on the shift, while signups_moved counts rows that remember it in
// moved_from_shift_id. The target shift is joined within the same foodbank only, so its start can
// be null while moved_to_shift_id is set. The list stops at the 1000 newest deletions.
const std::string kSelectDeletedShifts =
    "SELECT s.id, s.role, s.startUnix, s.endUnix, s.repeat_id, s.delete_scope, s.deleted_at, "
    "COALESCE(v.FirstName, ''), COALESCE(v.LastName, ''), "
    "(SELECT COUNT(*) FROM volunteer_shifts k WHERE k.idshift = s.id), "
    "(SELECT COUNT(*) FROM volunteer_shifts m WHERE m.moved_from_shift_id = s.id), "
    "s.moved_to_shift_id, mt.startUnix, "
    "(SELECT o.id FROM shifts o WHERE o.foodbankID = s.foodbankID AND o.role = s.role AND o.startUnix = s.startUnix "
    "AND o.deleted_at IS NULL AND o.id <> s.id LIMIT 1), "
    "srt.ends_unix, srt.deleted_at "
    "FROM shifts s LEFT JOIN volunteer v ON v.id = s.deleted_by "
    "LEFT JOIN shifts mt ON mt.id = s.moved_to_shift_id AND mt.foodbankID = s.foodbankID "
    "LEFT JOIN shift_repeat_table srt ON srt.id = s.repeat_id "
    "WHERE s.foodbankID = ? AND s.deleted_at IS NOT NULL AND s.deleted_at >= ?{} "
    "ORDER BY s.deleted_at DESC, s.id DESC LIMIT 1000";

base::Result<std::vector<DeletedShiftRow>> getDeletedShiftsForFoodbank_DB(int64_t fbID, int64_t earliestDeletion,
                                                                         std::optional<int64_t> start,
                                                                         std::optional<int64_t> end, int64_t now) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  database::Args args = database::makeArgs(fbID, earliestDeletion);
  std::string window;
  if (start && end) {
    window = " AND s.startUnix BETWEEN ? AND ?";
    args.emplace_back(*start);
    args.emplace_back(*end);
  }
  auto rows = (*db)->Query(fmt::format(fmt::runtime(kSelectDeletedShifts), window), args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& r) -> base::Result<DeletedShiftRow> {
    DeletedShiftRow d;
    std::optional<int64_t> repeatID, conflict, seriesEnd, seriesDeleted;
    std::optional<std::string> scope;
    std::string first, last;
    if (auto st = r.Scan(d.ShiftID, d.Role, d.StartUnix, d.EndUnix, repeatID, scope, d.DeletedAt, first, last,
                         d.SignupsKept, d.SignupsMoved, d.MovedToShiftID, d.MovedToStartUnix, conflict, seriesEnd,
                         seriesDeleted);
        !st) {
      return base::Fail(st.error());
    }
    if (repeatID && *repeatID > 0) d.RepeatID = repeatID;
    d.DeleteScope = scope.value_or("");
    d.DeletedByName = shiftPlanPerson{.FirstName = first, .LastName = last}.shortName();
    d.IsPast = d.StartUnix <= now;
    d.PurgeAt = d.DeletedAt + kDeletedShiftRetentionSeconds;
    // Two delete scopes mark the series as ended by themselves. Otherwise the series row decides:
    // with an end of 1000, a shift starting at 2000 lies beyond it, while one starting at 1000
    // does not.
    d.SeriesEnded = d.DeleteScope == "following" || d.DeleteScope == "end_repeat" ||
                    (d.RepeatID && (seriesDeleted || (seriesEnd && *seriesEnd < d.StartUnix)));
    // The query looks for a live shift with the same role and start in the foodbank.
    // restoreShift_DB tests the same condition again, since the slot can be taken after this list
    // was read.
    if (conflict) {
      d.Restorable = false;
      d.BlockedReason = "slot_taken";
      d.ConflictShiftID = conflict;
    }
    return d;
  });
}

// Brings one shift back in a single transaction: lock, test the slot, clear the deletion columns,
// collect the signups still on it, have the series updated and audit. Signups that were moved to
// another shift stay there. The outcome is filled in as the steps succeed, so after a late failure
// result may already say committed; read error first.
restoreOutcome restoreShift_DB(const shifts::Shift& shift, int64_t volunteerID, const std::string& clientIP,
                               int64_t now) {
  restoreOutcome out;
  auto tx = database::GetTx();
  if (!tx) {
    out.error = tx.error();
    return out;
  }
  // Each failure after the transaction has begun leaves through here, so nothing stays half
  // written. The outcome is returned with what it already holds, which is how conflictShiftID
  // reaches the caller.
  auto fail = [&](base::Error e) {
    (void)tx->Rollback();
    out.error = std::move(e);
    return out;
  };
  // The series before the shift, as its other writers take them.
  if (isRepeatingShift(shift)) {
    if (auto s = lockShiftSeries_TX(*tx, *shift.RepeatID); !s) return fail(s.error());
  }
  std::optional<int64_t> deletedAt;
  // The row lock makes a purge batch or a second restore of this shift wait, as both read it with
  // FOR UPDATE. A second restore then finds deleted_at null and gets errShiftNotDeleted.
  auto st = tx->QueryRow("SELECT deleted_at FROM shifts WHERE id = ? AND foodbankID = ? FOR UPDATE", shift.ShiftID,
                         shift.FoodbankID)
                .Scan(deletedAt);
  if (!st) return fail(st.error());
  if (!deletedAt) return fail(errShiftNotDeleted);
  int64_t holder = 0;
  st = tx->QueryRow("SELECT id FROM shifts WHERE foodbankID = ? AND role = ? AND startUnix = ? AND deleted_at IS NULL "
                    "AND id <> ? LIMIT 1",
                    shift.FoodbankID, shift.Role, shift.StartUnix, shift.ShiftID)
           .Scan(holder);
  // A found row is the bad case here: another live shift holds the slot. No row is the wanted
  // result, and any other error ends the restore.
  if (st) {
    out.conflictShiftID = holder;
    return fail(base::Error("slot_taken", std::string(kShiftSlotTakenKind)));
  }
  if (!shifts::isNoRows(st.error())) return fail(st.error());
  auto cleared = tx->Exec("UPDATE shifts SET deleted_at = NULL, deleted_by = NULL, delete_scope = NULL, "
                          "moved_to_shift_id = NULL WHERE id = ? AND foodbankID = ? AND deleted_at IS NOT NULL",
                          shift.ShiftID, shift.FoodbankID);
  if (!cleared) return fail(cleared.error());
  out.shift.Shift = shift;
  out.shift.Shift.DeletedAt.reset();
  out.shift.Shift.DeletedBy.reset();
  out.shift.Shift.DeleteScope.clear();
  out.shift.Shift.MovedToShiftID.reset();
  auto rows = tx->Query("SELECT idvolunteer, idAnonymousVolunteer FROM volunteer_shifts WHERE idshift = ? ORDER BY id",
                        shift.ShiftID);
  if (!rows) return fail(rows.error());
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    std::optional<int64_t> v, a;
    if (auto s = r.Scan(v, a); !s) return s;
    // A signup belongs to a volunteer or to an anonymous volunteer; if both columns were set, the
    // volunteer id wins, so a row is counted once.
    if (v) {
      out.shift.VolunteerIDs.push_back(*v);
    } else if (a) {
      out.shift.AnonIDs.push_back(*a);
    }
    return {};
  });
  if (!scanned) return fail(scanned.error());
  // With three volunteer ids and one anonymous id collected, four are reported as reinstated.
  // These rows are still on the shift, so no signup has to be written.
  out.result = RestoreShiftResult{
      .ShiftID = shift.ShiftID,
      .Committed = true,
      .VolunteersReinstated = static_cast<int64_t>(out.shift.VolunteerIDs.size() + out.shift.AnonIDs.size()),
      .Note = ""};
  if (shift.RepeatID && *shift.RepeatID > 0) {
    std::optional<int64_t> ends, seriesDeleted;
    // The end and the deletion mark are read before the series is updated, so the note below
    // judges the series as the restore found it.
    st = tx->QueryRow("SELECT ends_unix, deleted_at FROM shift_repeat_table WHERE id = ?", *shift.RepeatID)
             .Scan(ends, seriesDeleted);
    if (!st && !shifts::isNoRows(st.error())) return fail(st.error());
    if (st) {
      auto series = updateShiftSeriesAfterDelete_TX(*tx, *shift.RepeatID, shift.FoodbankID, std::nullopt, now);
      if (!series) return fail(series.error());
      if (seriesDeleted || (ends && *ends < shift.StartUnix)) {
        out.result.Note =
            "This shift is back, but its repeat is still ended. To bring the rest of the series back, edit the shift "
            "and set Repeat ends to Never.";
      }
    }
  }
  auto audit = auditLog::RecordActionWithRefs(
      fmt::format("Restored shift {} ({}, starting {}): {} volunteer(s) reinstated", shift.ShiftID, shift.Role,
                  base::FormatRFC3339Unix(shift.StartUnix), out.result.VolunteersReinstated),
      "SHIFT_RESTORE", volunteerID, shift.FoodbankID, clientIP, &*tx,
      {{"shift", shift.ShiftID}, {"volunteer", volunteerID}});
  if (!audit) return fail(audit.error());
  if (auto c = tx->Commit(); !c) return fail(c.error());
  return out;
}

// Uses the same age test as the batch select, so each foodbank listed had at least one shift to
// purge when this ran. A deletion exactly at the cutoff is not old enough yet.
base::Result<std::vector<int64_t>> getFoodbanksWithPurgeableShifts_DB(int64_t cutoff) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query("SELECT DISTINCT foodbankID FROM shifts WHERE deleted_at IS NOT NULL AND deleted_at < ?",
                           cutoff);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = r.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

// Purges at most batchLimit shifts of one foodbank, lowest ids first, in one transaction. Rows
// that point at the shifts are handled before the shifts themselves: series templates are handed
// over, punches, instances and signups deleted, and move links cleared. Those deletes join shifts
// to check the foodbank, so they would match nothing if the shifts went first.
base::Result<purgeCounts> purgeDeletedShiftsForFoodbank_DB(int64_t fbID, int64_t cutoff, int64_t batchLimit) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<purgeCounts> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  auto rows = tx->Query("SELECT id, COALESCE(repeat_id, 0) FROM shifts WHERE foodbankID = ? AND deleted_at IS NOT "
                        "NULL AND deleted_at < ? ORDER BY id LIMIT ? FOR UPDATE",
                        fbID, cutoff, batchLimit);
  if (!rows) return fail(rows.error());
  std::vector<int64_t> ids;
  // batch holds the same values as ids; the set answers membership tests, the vector supplies
  // arguments in a fixed order. seriesIDs names a series once even when several of its shifts are
  // purged.
  std::set<int64_t> seriesIDs, batch;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& r) -> base::Status {
    int64_t id = 0, series = 0;
    if (auto st = r.Scan(id, series); !st) return st;
    ids.push_back(id);
    batch.insert(id);
    if (series > 0) seriesIDs.insert(series);
    return {};
  });
  if (!scanned) return fail(scanned.error());
  purgeCounts counts;
  // An empty batch must stop here, because the statements below would otherwise contain an empty
  // IN list, which is not valid SQL.
  if (ids.empty()) {
    if (auto c = tx->Commit(); !c) return base::Fail(c.error());
    return counts;
  }
  const std::string in = shiftPlanPlaceholders(ids.size());
  // Fits statements whose foodbank placeholder comes before the IN list: three ids give four
  // arguments, the foodbank first.
  auto withFB = [&] {
    database::Args a = database::makeArgs(fbID);
    for (int64_t id : ids) a.emplace_back(id);
    return a;
  };

  std::vector<int64_t> deadSeries;
  for (int64_t series : seriesIDs) {
    int64_t templateID = 0;
    auto st = tx->QueryRow("SELECT srt.template_shift_id FROM shift_repeat_table srt JOIN shifts t ON t.id = "
                           "srt.template_shift_id AND t.foodbankID = ? WHERE srt.id = ? FOR UPDATE",
                           fbID, series)
                  .Scan(templateID);
    if (!st) {
      if (shifts::isNoRows(st.error())) continue;
      return fail(st.error());
    }
    if (!batch.contains(templateID)) continue;
    // The shift that stays: live ones first, then the latest start.
    database::Args a = database::makeArgs(series, fbID);
    for (int64_t id : ids) a.emplace_back(id);
    int64_t heir = 0;
    // Example: template 5 is in the batch, shift 7 is deleted but outside the batch, and shift 9
    // is live. Shift 9 becomes the template even if 7 starts later, because the live test sorts
    // first; without 9 it would be 7.
    st = tx->QueryRow(fmt::format("SELECT id FROM shifts WHERE repeat_id = ? AND foodbankID = ? AND id NOT IN ({}) "
                                  "ORDER BY deleted_at IS NULL DESC, startUnix DESC, id DESC LIMIT 1",
                                  in),
                      a)
             .Scan(heir);
    if (!st) {
      if (!shifts::isNoRows(st.error())) return fail(st.error());
      deadSeries.push_back(series);
      continue;
    }
    auto w = tx->Exec("UPDATE shift_repeat_table srt SET srt.template_shift_id = ? WHERE srt.id = ? AND EXISTS "
                      "(SELECT 1 FROM shifts s WHERE s.id = ? AND s.foodbankID = ?)",
                      heir, series, heir, fbID);
    if (!w) return fail(w.error());
  }

  auto punches = tx->Exec(fmt::format("DELETE p FROM punches p JOIN shifts s ON s.id = p.shiftID WHERE s.foodbankID = "
                                      "? AND p.shiftID IN ({})",
                                      in),
                          withFB());
  if (!punches) return fail(punches.error());
  counts.punches = punches->rowsAffected;
  auto instances = tx->Exec(fmt::format("DELETE i FROM shift_instance i JOIN shifts s ON s.id = i.shiftID WHERE "
                                        "s.foodbankID = ? AND i.shiftID IN ({})",
                                        in),
                            withFB());
  if (!instances) return fail(instances.error());
  auto signups = tx->Exec(fmt::format("DELETE vs FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift WHERE "
                                      "s.foodbankID = ? AND vs.idshift IN ({})",
                                      in),
                          withFB());
  if (!signups) return fail(signups.error());
  counts.signups = signups->rowsAffected;
  // Signups moved off a purged shift live on elsewhere, so only their link back is cleared, not
  // the row.
  auto movedFrom = tx->Exec(fmt::format("UPDATE volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift SET "
                                        "vs.moved_from_shift_id = NULL WHERE s.foodbankID = ? AND "
                                        "vs.moved_from_shift_id IN ({})",
                                        in),
                            withFB());
  if (!movedFrom) return fail(movedFrom.error());
  // A deleted shift can name a purged one as the place its signups went; the link would otherwise
  // point at a row that no longer exists.
  auto movedTo = tx->Exec(
      fmt::format("UPDATE shifts SET moved_to_shift_id = NULL WHERE foodbankID = ? AND moved_to_shift_id IN ({})", in),
      withFB());
  if (!movedTo) return fail(movedTo.error());
  // The series row must go before its template shift, because the join proves the foodbank through
  // that shift.
  for (int64_t series : deadSeries) {
    auto d = tx->Exec("DELETE srt FROM shift_repeat_table srt JOIN shifts t ON t.id = srt.template_shift_id AND "
                      "t.foodbankID = ? WHERE srt.id = ?",
                      fbID, series);
    if (!d) return fail(d.error());
    counts.series += d->rowsAffected;
  }
  auto gone = tx->Exec(
      fmt::format("DELETE FROM shifts WHERE foodbankID = ? AND deleted_at IS NOT NULL AND id IN ({})", in), withFB());
  if (!gone) return fail(gone.error());
  counts.shifts = gone->rowsAffected;
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return counts;
}

}  // namespace shiftPlanning
