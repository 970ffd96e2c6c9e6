// Sign-up rows of anonymous volunteers, and the assignment under the shift-row lock.
#include <fmt/format.h>

#include "shifts/anonymousVolunteerShift.h"

namespace shifts {
namespace {

// A given querier is used as it is, so the read runs inside the caller's transaction and sees its
// uncommitted rows. A null q falls back to the read pool.
base::Result<database::querier*> anonSignupReader(database::querier* q) {
  if (q != nullptr) return q;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return static_cast<database::querier*>(*db);
}

}  // namespace

// A null q writes straight to the main pool, while a transaction passed as q keeps the insert
// under the caller's locks. INSERT IGNORE makes MySQL skip a row that would break a unique key
// instead of failing, so false means nothing was added and is not an error.
base::Result<bool> addAnonymousVolunteerToShift_DB(int64_t anonID, int64_t shiftID, database::execQuerier* q) {
  database::execQuerier* target = q;
  if (target == nullptr) {
    auto db = database::GetDB(/*readOnly=*/false);
    if (!db) return base::Fail(db.error());
    target = *db;
  }
  auto r = target->Exec(
      "INSERT IGNORE INTO volunteer_shifts (idvolunteer, idAnonymousVolunteer, idshift) VALUES (NULL, ?, ?)", anonID,
      shiftID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

base::Result<bool> removeAnonymousVolunteerFromShift_DB(int64_t anonID, int64_t shiftID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("DELETE FROM volunteer_shifts WHERE idAnonymousVolunteer = ? AND idshift = ?", anonID, shiftID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

// Both comparisons are strict, so shifts that merely touch do not clash: against a shift from 100
// to 200, one from 200 to 300 fails "200 < 200", while one from 199 to 300 matches. The bound
// order is therefore end first, then start.
constexpr std::string_view kSelectAnonOverlap =
    "SELECT s.id FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift WHERE vs.idAnonymousVolunteer = ? "
    "AND s.id <> ? AND s.deleted_at IS NULL AND s.startUnix < ? AND s.endUnix > ? LIMIT 1";

// Gives the id of one clashing shift, or 0 when there is none. The shift being assigned is
// excluded, so a repeated assignment is not reported as clashing with itself and gets as far as
// the insert.
base::Result<int64_t> checkAnonymousVolunteerShiftOverlap_DB(int64_t anonID, int64_t shiftID, int64_t start,
                                                             int64_t end, database::querier* q) {
  auto db = anonSignupReader(q);
  if (!db) return base::Fail(db.error());
  int64_t id = 0;
  if (auto st = (*db)->QueryRow(kSelectAnonOverlap, anonID, shiftID, end, start).Scan(id); !st) {
    if (isNoRows(st.error())) return 0;
    return base::Fail(st.error());
  }
  return id;
}

// The affected row count is not looked at: a volunteer without a sign-up on this shift still
// yields success, with nothing written.
base::Status setAnonymousVolunteerTimeForShift_DB(int64_t anonID, int64_t shiftID, double minutes) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE volunteer_shifts SET minutes_volunteered = ? WHERE idAnonymousVolunteer = ? AND idshift = ?",
                       minutes, anonID, shiftID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Expected refusals come back as outcomes and database errors as Failed with the step's name.
// Every return before the commit leaves the transaction uncommitted.
AnonAssignResult assignAnonymousVolunteerToShift(int64_t anonID, int64_t shiftID, int64_t fbID) {
  using Outcome = AnonAssignResult::Outcome;
  AnonAssignResult out;
  auto failed = [&](std::string_view step, base::Error e) {
    out.outcome = Outcome::Failed;
    out.failedStep = std::string(step);
    out.error = std::move(e);
    return out;
  };
  auto tx = database::GetTx();
  if (!tx) return failed(kAnonAssignLoadShiftFailed, tx.error());
  // The same row lock as the profile sign-up: whoever holds it counts and inserts alone.
  static const std::string lockShift = fmt::format(
      "SELECT {} FROM shifts WHERE id = ? AND foodbankID = ? AND deleted_at IS NULL FOR UPDATE", kShiftColumns);
  auto shift = queryShift_DB(lockShift, database::makeArgs(shiftID, fbID), &*tx);
  if (!shift) {
    if (isNoRows(shift.error())) {
      out.outcome = Outcome::NotFound;
      return out;
    }
    return failed(kAnonAssignLoadShiftFailed, shift.error());
  }
  out.shift = std::move(*shift);
  if (out.shift.FoodbankID != fbID) {
    out.outcome = Outcome::NotFound;
    return out;
  }
  // The count has to follow the row lock. Taken earlier, two sign-ups could both see 4 of 5 places
  // used and both insert. With a maximum of 5, a count of 5 already answers Full, even for a
  // volunteer who is on the shift.
  auto count = out.shift.getNumberOfPeopleSignedUpForShift(&*tx);
  if (!count) return failed(kAnonAssignCountFailed, count.error());
  if (*count >= out.shift.MaxVolunteers) {
    out.outcome = Outcome::Full;
    return out;
  }
  auto overlap = checkAnonymousVolunteerShiftOverlap_DB(anonID, out.shift.ShiftID, out.shift.StartUnix,
                                                        out.shift.EndUnix, &*tx);
  if (!overlap) return failed(kAnonAssignOverlapFailed, overlap.error());
  if (*overlap != 0) {
    out.outcome = Outcome::Overlap;
    out.conflictingShiftID = *overlap;
    return out;
  }
  auto inserted = addAnonymousVolunteerToShift_DB(anonID, out.shift.ShiftID, &*tx);
  if (!inserted) return failed(kAnonAssignInsertFailed, inserted.error());
  // The outcome is set after the commit, so Added is not reported for a row that was not kept. A
  // failed commit is reported under the insert step.
  if (auto st = tx->Commit(); !st) return failed(kAnonAssignInsertFailed, st.error());
  out.outcome = *inserted ? Outcome::Added : Outcome::AlreadyAssigned;
  return out;
}

}  // namespace shifts
