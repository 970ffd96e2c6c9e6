// Series ends: what a requested end means against the stored one, the guard against an end that
// changed since it was read, and reopening, which brings back the instances an earlier end cut.
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/rfc3339.h"
#include "database/rows.h"
#include "http/bind.h"
#include "shiftPlanning/shiftPlanning.h"

namespace shiftPlanning {

// Turns a requested series end into a change record, then lets a transaction confirm and apply it.
// The record holds a Kind of "end" or "reopen" plus the stored end and deleted flag it was judged
// against; an empty Kind means there is nothing to do. That snapshot is what
// checkRepeatEndUnchanged_TX compares with the locked row, so the check belongs in the same
// transaction as the write and ahead of it. Reopening then updates the series row, restores
// instances and records the action, all through the caller's transaction.
base::Result<repeatEndChange> resolveRepeatEndChange(std::string_view rawBody, shifts::Shift& source) {
  if (!source.RepeatID || *source.RepeatID <= 0) return repeatEndChange{};
  auto unreadable = [] {
    return base::Fail(newShiftPlanError("invalid_request", "The request body could not be read."));
  };
  auto body = http::parseJSONBody(rawBody);
  if (!body || !body->is_object()) return unreadable();
  auto repeat = body->find("repeat");
  // A missing or null repeat, like a missing ends_unix, asks for no change. Only an explicit null
  // in ends_unix asks for a series without an end.
  if (repeat == body->end() || repeat->is_null()) return repeatEndChange{};
  if (!repeat->is_object()) return unreadable();
  auto ends = repeat->find("ends_unix");
  if (ends == repeat->end()) return repeatEndChange{};
  std::optional<int64_t> requested;
  if (!ends->is_null()) {
    // Fractions such as 1.5 are refused here, and so are unsigned values above the int64 maximum,
    // which would not survive the conversion below.
    if (!ends->is_number_integer() || (ends->is_number_unsigned() && ends->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      return base::Fail(newShiftPlanError("invalid_ends_unix", "repeat.ends_unix must be a unix time or null."));
    }
    requested = ends->get<int64_t>();
  }
  // A series row that isn't found is tolerated and treated as having no stored end and no
  // deletion.
  if (auto st = source.LoadRepeat(); !st && !shifts::isNoRows(st.error())) return base::Fail(st.error());
  repeatEndChange c;
  c.StoredEndsUnix = source.Repeat ? source.Repeat->EndsUnix : std::nullopt;
  c.StoredDeleted = source.Repeat && source.Repeat->DeletedAt.has_value();
  c.EndsUnix = requested;
  if (requested) {
    // With 2000 stored, a request for 1000 is an "end", 3000 is a "reopen" and 2000 leaves Kind
    // empty. No stored end counts as later than any requested time, so a first end is always an
    // "end".
    if (!c.StoredEndsUnix || *c.StoredEndsUnix > *requested) {
      c.Kind = "end";
    } else if (*c.StoredEndsUnix < *requested) {
      c.Kind = "reopen";
    }
  } else if (c.StoredEndsUnix || c.StoredDeleted) {
    // A deleted series without a stored end still needs reopening, so the flag counts as well as
    // the end.
    c.Kind = "reopen";
  }
  if (c.Kind.empty()) return repeatEndChange{};
  return c;
}

base::Status checkRepeatEndUnchanged_TX(database::Tx& tx, int64_t seriesID, const repeatEndChange& change) {
  std::optional<int64_t> ends, deleted;
  // The row lock lasts until the transaction finishes, so the values compared here can't change
  // before the caller's writes.
  auto st = tx.QueryRow("SELECT ends_unix, deleted_at FROM shift_repeat_table WHERE id = ? FOR UPDATE", seriesID)
                .Scan(ends, deleted);
  if (!st) {
    // A row that has vanished counts as a changed end, not as a database failure.
    if (shifts::isNoRows(st.error())) return base::Fail(errRepeatEndChanged);
    return st;
  }
  // Two empty ends compare equal, while an empty one differs from any value. For deletion only its
  // presence is compared, not its time.
  if (deleted.has_value() != change.StoredDeleted || ends != change.StoredEndsUnix) {
    return base::Fail(errRepeatEndChanged);
  }
  return {};
}

base::Result<std::vector<reinstatedShift>> reopenShiftSeries_TX(database::Tx& tx, int64_t seriesID, int64_t fbID,
                                                                const std::optional<int64_t>& newEnd,
                                                                int64_t volunteerID, const std::string& clientIP,
                                                                int64_t now) {
  // The series is tied to the food bank through its template shift. An empty newEnd is stored as
  // NULL, meaning it never ends.
  auto w = tx.Exec("UPDATE shift_repeat_table srt SET srt.ends_unix = ?, srt.deleted_at = NULL WHERE srt.id = ? AND "
                   "EXISTS (SELECT 1 FROM shifts t WHERE t.id = srt.template_shift_id AND t.foodbankID = ?)",
                   newEnd, seriesID, fbID);
  if (!w) return base::Fail(w.error());
  database::Args args = database::makeArgs(seriesID, fbID);
  // The scope filter leaves instances deleted for other reasons alone.
  std::string condition =
      "repeat_id = ? AND foodbankID = ? AND deleted_at IS NOT NULL AND delete_scope = 'end_repeat'";
  if (newEnd) {
    // The bound is inclusive: a shift starting exactly at the new end comes back.
    condition += " AND startUnix <= ?";
    args.emplace_back(*newEnd);
  }
  auto candidates = queryShiftPlanShifts(tx, condition + " ORDER BY startUnix FOR UPDATE", args);
  if (!candidates) return base::Fail(candidates.error());

  std::vector<reinstatedShift> back;
  for (auto& s : *candidates) {
    // A live shift that took the slot meanwhile keeps it; that instance stays deleted, as a
    // restore of it would be refused.
    int64_t holder = 0;
    auto st = tx.QueryRow("SELECT id FROM shifts WHERE foodbankID = ? AND role = ? AND startUnix = ? AND "
                          "deleted_at IS NULL AND id <> ? LIMIT 1",
                          fbID, s.Role, s.StartUnix, s.ShiftID)
                  .Scan(holder);
    // A successful scan means the slot is taken; finding no rows is the go-ahead.
    if (st) continue;
    if (!shifts::isNoRows(st.error())) return base::Fail(st.error());
    // Mirrors the UPDATE below, so the returned shifts match their rows without a second read.
    s.DeletedAt.reset();
    s.DeletedBy.reset();
    s.DeleteScope.clear();
    s.MovedToShiftID.reset();
    back.push_back({.Shift = std::move(s), .VolunteerIDs = {}, .AnonIDs = {}});
  }
  // An empty id list would produce "IN ()", which is not valid SQL.
  if (!back.empty()) {
    std::vector<int64_t> ids;
    for (const auto& r : back) ids.push_back(r.Shift.ShiftID);
    database::Args idArgs = shiftPlanArgs(ids);
    idArgs.emplace_back(fbID);
    auto cleared = tx.Exec(fmt::format("UPDATE shifts SET deleted_at = NULL, deleted_by = NULL, delete_scope = NULL, "
                                       "moved_to_shift_id = NULL WHERE id IN ({}) AND foodbankID = ? AND deleted_at "
                                       "IS NOT NULL",
                                       shiftPlanPlaceholders(ids.size())),
                           idArgs);
    if (!cleared) return base::Fail(cleared.error());
    auto rows = tx.Query(fmt::format("SELECT idshift, idvolunteer, idAnonymousVolunteer FROM volunteer_shifts WHERE "
                                     "idshift IN ({}) ORDER BY id",
                                     shiftPlanPlaceholders(ids.size())),
                         shiftPlanArgs(ids));
    if (!rows) return base::Fail(rows.error());
    // These pointers aim into back, which must not grow or be reordered while the map is in use.
    std::map<int64_t, reinstatedShift*> byID;
    for (auto& r : back) byID[r.Shift.ShiftID] = &r;
    auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      int64_t shiftID = 0;
      std::optional<int64_t> volunteer, anon;
      if (auto s = row.Scan(shiftID, volunteer, anon); !s) return s;
      auto* r = byID[shiftID];
      // A row carrying both ids counts as a volunteer only.
      if (volunteer) {
        r->VolunteerIDs.push_back(*volunteer);
      } else if (anon) {
        r->AnonIDs.push_back(*anon);
      }
      return {};
    });
    if (!scanned) return base::Fail(scanned.error());
    if (auto series = updateShiftSeriesAfterDelete_TX(tx, seriesID, fbID, std::nullopt, now); !series) {
      return base::Fail(series.error());
    }
  }
  // The action is recorded even when no shift was restored, with a count of 0.
  std::vector<auditLog::EntityRef> refs{{"volunteer", volunteerID}};
  for (const auto& r : back) refs.push_back({"shift", r.Shift.ShiftID});
  auto st = auditLog::RecordActionWithRefs(
      fmt::format("Reopened repeating series {}, now ends {}: restored {} shift(s)", seriesID,
                  newEnd ? base::FormatRFC3339Unix(*newEnd) : std::string("never"), back.size()),
      "SHIFT_REPEAT_REOPEN", volunteerID, fbID, clientIP, &tx, refs);
  if (!st) return base::Fail(st.error());
  return back;
}

}  // namespace shiftPlanning
