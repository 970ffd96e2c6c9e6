// Reads and writes of shifts, sign-ups and series rows. Readers use the read pool unless the caller
// hands in its own querier (the sign-up's transaction, which must see and lock the main pool's rows).
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "base/run_all.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "helpers/list_diff.h"
#include "observability/logging/logging.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// Picks where a read runs: on the caller's querier, so that it belongs to that transaction, or
// else on the read pool. The pointer is borrowed either way, and the caller does not release it.
base::Result<database::querier*> readerOr(database::querier* q) {
  if (q != nullptr) return q;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return static_cast<database::querier*>(*db);
}

// Runs a select whose columns are kShiftColumns and collects every row. No match gives an empty
// list and not an error, unlike queryShift_DB; one row that cannot be scanned fails the whole
// read, and the rows gathered so far are dropped.
base::Result<std::vector<Shift>> queryShifts(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Shift> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    auto s = scanShiftRow(row);
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Three gives "?,?,?" and zero gives an empty text. "IN ()" is not valid SQL in MySQL, so callers
// have to keep empty lists away from it.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled [, extra...]
base::Status scanRosterVolunteer(database::rowScanner& row, accounts::Volunteer& v) {
  int64_t alerts = 0;
  if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts); !st) return st;
  v.EmailAlerts = alerts > 0;
  // kSelectRoster lets only active people through, so the flag is set without reading a column. A
  // select without that condition must not use this scan.
  v.IsActive = true;
  return {};
}

}  // namespace

// ---- readers -------------------------------------------------------------------------------------

namespace {

// The 12 columns of kShiftColumns, then the destinations of any columns selected after them.
template <class... Extra>
base::Result<Shift> scanShiftColumns(database::rowScanner& row, Extra&... extra) {
  // The destinations stand in the order of kShiftColumns, because the scan goes by position and
  // not by name. A column added to that list needs its destination at the same place here.
  Shift s;
  // delete_scope can be NULL, which a plain string could not tell apart; it ends up as an empty
  // DeleteScope.
  std::optional<std::string> scope;
  if (auto st = row.Scan(s.ShiftID, s.MaxVolunteers, s.MinVolunteers, s.StartUnix, s.EndUnix, s.FoodbankID, s.Role,
                         s.RepeatID, s.DeletedAt, s.DeletedBy, scope, s.MovedToShiftID, extra...);
      !st) {
    return base::Fail(st.error());
  }
  s.DeleteScope = scope.value_or("");
  return s;
}

// kShiftColumns with each column named by the table's alias, for reads that join other tables.
std::string qualifiedShiftColumns(std::string_view alias) {
  // Cuts the list at each comma and blank and puts the alias before every piece: with alias "s",
  // "id, maxVolunteers" becomes "s.id, s.maxVolunteers". The separator in kShiftColumns must
  // therefore stay exactly ", ".
  std::string out;
  std::string_view rest = kShiftColumns;
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    out += fmt::format("{}{}.{}", out.empty() ? "" : ", ", alias, rest.substr(0, comma));
    // After the last column no separator is found, so the rest is emptied by hand to end the loop;
    // otherwise the jump of two characters past the separator follows.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return out;
}

}  // namespace

base::Result<Shift> scanShiftRow(database::rowScanner& row) { return scanShiftColumns(row); }

// The select has to name kShiftColumns in their order. A query without a match comes back as an
// error that isNoRows recognises, which lets callers tell "not there" from a failed read.
base::Result<Shift> queryShift_DB(std::string_view sql, const database::Args& args, database::querier* q) {
  auto db = readerOr(q);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(sql, args);
  return scanShiftRow(row);
}

// The food bank is part of the condition, so an id that belongs to another food bank reads as no
// rows. signupOnce appends its lock clause to this text, so the WHERE clause has to stay the end
// of it.
const std::string kSelectLiveShiftByID =
    fmt::format("SELECT {} FROM shifts WHERE id = ? AND foodbankID = ? AND deleted_at IS NULL", kShiftColumns);
const std::string kSelectShiftByIDIncludingDeleted =
    fmt::format("SELECT {} FROM shifts WHERE id = ? AND foodbankID = ?", kShiftColumns);

base::Result<Shift> getShiftByID_DB(int64_t shiftID, int64_t fbID) {
  return queryShift_DB(kSelectLiveShiftByID, database::makeArgs(shiftID, fbID));
}

// Soft-deleted shifts are found as well; the caller tells them by DeletedAt.
base::Result<Shift> getShiftByIDIncludingDeleted_DB(int64_t shiftID, int64_t fbID) {
  return queryShift_DB(kSelectShiftByIDIncludingDeleted, database::makeArgs(shiftID, fbID));
}

// BETWEEN takes in both ends, so a shift that starts exactly at start or at end is listed. No
// order is asked for, so callers must not count on one.
base::Result<std::vector<Shift>> GetShiftsForFoodBankAdmin(int64_t fbID, int64_t start, int64_t end) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM shifts WHERE foodbankID = ? AND deleted_at IS NULL AND startUnix BETWEEN ? AND ?", kShiftColumns);
  return queryShifts(sql, database::makeArgs(fbID, start, end));
}

base::Result<std::vector<Shift>> GetShiftsWithSeriesForFoodBankAdmin(int64_t fbID, int64_t start, int64_t end) {
  // The live shifts as GetShiftsForFoodBankAdmin selects them; the series joins each row by its key.
  static const std::string sql = fmt::format(
      "SELECT {}, r.id, r.repeatType, r.template_shift_id, r.ends_unix, r.deleted_at FROM shifts s "
      "LEFT JOIN shift_repeat_table r ON r.id = s.repeat_id "
      "WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND s.startUnix BETWEEN ? AND ?",
      qualifiedShiftColumns("s"));
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  std::vector<Shift> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    // The left join keeps shifts without a series and gives NULL for all series columns, hence the
    // optionals.
    std::optional<int64_t> id, mask, templateID;
    ShiftRepeat series;
    auto s = scanShiftColumns(row, id, mask, templateID, series.EndsUnix, series.DeletedAt);
    if (!s) return base::Fail(s.error());
    // Both sides must agree: the join found a row, and the shift's own repeat_id is positive, the
    // same test LoadRepeat uses before it reads a series by id.
    if (id && s->RepeatID && *s->RepeatID > 0) {
      series.ID = *id;
      series.RepeatBits = static_cast<int16_t>(*mask);
      series.ShiftTemplate = *templateID;
      s->Repeat = series;
    }
    out.push_back(std::move(*s));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// A shift is taken when its start or its end lies strictly inside the window. With a window from
// 100 to 200, a shift from 100 to 150 comes in by its end, while one from 200 to 250 stays out.
base::Result<std::vector<Shift>> queryShiftsInWindow_DB(int64_t fbID, int64_t start, int64_t end,
                                                        bool includeDeleted) {
  static const std::string all = fmt::format(
      "SELECT {} FROM shifts WHERE foodbankID = ? AND ((startUnix > ? AND startUnix < ?) OR (endUnix > ? AND "
      "endUnix < ?))",
      kShiftColumns);
  // The extra condition can simply be appended because the OR above stands in its own brackets;
  // without them it would bind to the last alternative only.
  static const std::string live = all + " AND deleted_at IS NULL";
  // The window goes in twice, once for the start and once for the end.
  return queryShifts(includeDeleted ? all : live, database::makeArgs(fbID, start, end, start, end));
}

base::Result<std::vector<Shift>> getUpcomingShiftsForFB_DB(int64_t fbID) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM shifts WHERE startUnix >= ? AND foodbankID = ? AND deleted_at IS NULL ORDER BY startUnix ASC",
      kShiftColumns);
  // Looks twelve hours back, so shifts already under way are still listed: at 20:00, one that
  // began at 08:00 is the oldest to appear.
  return queryShifts(sql, database::makeArgs(base::NowUnix() - 12 * 3600, fbID));
}

// Counts sign-up rows without regard to isActive, so the number can be higher than the size of
// VolunteersSignedUp, which holds active people only. Pass the transaction when the count has to
// hold until an insert.
base::Result<int64_t> Shift::getNumberOfPeopleSignedUpForShift(database::querier* q) const {
  auto db = readerOr(q);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM volunteer_shifts WHERE idshift = ?", ShiftID).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n;
}

// A COUNT always yields one row, so a missing sign-up shows as 0 and not as a no-rows error.
base::Result<bool> Shift::checkVolunteerIsSignedUpForShift(int64_t volunteerID, database::querier* q) const {
  auto db = readerOr(q);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM volunteer_shifts WHERE idshift = ? AND idvolunteer = ?", ShiftID,
                                volunteerID)
                    .Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// Compares the stored count with the limit held in this object, without any lock, so the answer
// may be out of date by the time it is used. signupOnce makes the same comparison again under the
// row lock before it inserts.
base::Result<bool> Shift::IsShiftFull() const {
  auto n = getNumberOfPeopleSignedUpForShift();
  if (!n) return base::Fail(n.error());
  return *n >= MaxVolunteers;
}

// Both comparisons are strict, so shifts that only touch do not clash: 9 to 12 and 12 to 15 can
// both be held, while 9 to 12 and 11 to 15 overlap. With several clashes, any one of them may be
// returned.
constexpr std::string_view kSelectOverlap =
    "SELECT s.id FROM shifts s JOIN volunteer_shifts vs ON vs.idshift = s.id WHERE vs.idvolunteer = ? AND s.id <> ? "
    "AND s.deleted_at IS NULL AND s.startUnix < ? AND s.endUnix > ? LIMIT 1";

base::Result<int64_t> checkVolunteerShiftOverlap_DB(int64_t volunteerID, int64_t shiftID, int64_t start, int64_t end,
                                                    database::querier* q) {
  auto db = readerOr(q);
  if (!db) return base::Fail(db.error());
  int64_t id = 0;
  // The end goes in before the start: the other shift must start before this one ends, and end
  // after this one starts.
  auto st = (*db)->QueryRow(kSelectOverlap, volunteerID, shiftID, end, start).Scan(id);
  if (!st) {
    // No row means no clash. Zero is free to say so, because SaveNewShiftToDB accepts only
    // positive ids.
    if (isNoRows(st.error())) return 0;
    return base::Fail(st.error());
  }
  return id;
}

// ---- writers -------------------------------------------------------------------------------------

constexpr std::string_view kInsertShift =
    "INSERT INTO shifts (maxVolunteers, minVolunteers, startUnix, endUnix, foodbankID, role, repeat_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Has to run before insertShiftRepeat, which uses the ShiftID set here as the series' template.
base::Status Shift::SaveNewShiftToDB(database::Tx& tx) {
  auto r = tx.Exec(kInsertShift, MaxVolunteers, MinVolunteers, StartUnix, EndUnix, FoodbankID, Role, RepeatID);
  if (!r) return base::Fail(r.error());
  // An id of zero or less counts as a failure, and ShiftID is left untouched, so no later step can
  // write rows against a shift that has no id.
  if (r->lastInsertId <= 0) return base::Fail("new shift id could not be read");
  ShiftID = r->lastInsertId;
  return {};
}

constexpr std::string_view kUpdateShift =
    "UPDATE shifts SET maxVolunteers = ?, minVolunteers = ?, startUnix = ?, endUnix = ?, role = ?, repeat_id = ? "
    "WHERE id = ? AND foodbankID = ?";

// FoodbankID serves only to find the row and is never changed by this write. A shift that matches
// no row is not reported, since only the statement's own error is looked at.
base::Status Shift::update(database::Tx* tx) const {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec(kUpdateShift, MaxVolunteers, MinVolunteers, StartUnix, EndUnix, Role, RepeatID, ShiftID,
                    FoodbankID);
    if (!r) return base::Fail(r.error());
    return {};
  });
}

// A plain insert without any check of limit, overlap or existing sign-up; those belong to the
// caller. Handing in the transaction makes the row appear or vanish together with the caller's
// other writes.
base::Status Shift::addVolunteerToShift(int64_t volunteerID, database::execQuerier* q) const {
  database::execQuerier* target = q;
  if (target == nullptr) {
    auto db = database::GetDB(/*readOnly=*/false);
    if (!db) return base::Fail(db.error());
    target = *db;
  }
  auto r = target->Exec("INSERT INTO volunteer_shifts (idvolunteer, idshift) VALUES (?, ?)", volunteerID, ShiftID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Removing someone who is not signed up succeeds as well, so a repeated call does no harm.
base::Status Shift::removeVolunteerFromShift(int64_t volunteerID) const {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("DELETE FROM volunteer_shifts WHERE idvolunteer = ? AND idshift = ?", volunteerID, ShiftID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Hashes with SHA-256 and writes the 32 bytes as 64 lower-case hex digits. There is no salt, so
// the same token always gives the same text, and that is what lets CancelShiftViaToken find a row
// by it.
std::string cancelTokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  // Two digits for every byte: 10 becomes "0a". Without the padding the length would vary, and
  // different digests could give the same text.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The plain token exists only in the return value and cannot be read back later. Each call
// overwrites the stored digest, so a token given out earlier for the same sign-up stops working.
base::Result<std::string> Shift::SetCancelToken(int64_t volunteerID) const {
  auto token = base::NewRandomUUID();
  if (!token) return base::Fail(token.error());
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE volunteer_shifts SET cancelToken = ? WHERE idvolunteer = ? AND idshift = ?",
                       cancelTokenDigest(*token), volunteerID, ShiftID);
  if (!r) return base::Fail(r.error());
  return *token;
}

// The caller knows nothing but the token, so neither volunteer nor food bank is asked for. An
// unknown token, or one for a deleted shift, comes back as the no-rows error with nothing removed.
base::Result<Shift> CancelShiftViaToken(const std::string& token) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  const std::string digest = cancelTokenDigest(token);
  // The shift's id must be read before the delete, because the sign-up row is the only link from
  // the token to its shift.
  int64_t shiftID = 0;
  if (auto st = (*db)->QueryRow("SELECT vs.idshift FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift AND "
                                "s.deleted_at IS NULL WHERE vs.cancelToken = ?",
                                digest)
                    .Scan(shiftID);
      !st) {
    return base::Fail(st.error());
  }
  if (auto r = (*db)->Exec("DELETE FROM volunteer_shifts WHERE cancelToken = ?", digest); !r) {
    return base::Fail(r.error());
  }
  static const std::string byID = fmt::format("SELECT {} FROM shifts WHERE id = ?", kShiftColumns);
  return queryShift_DB(byID, database::makeArgs(shiftID));
}

namespace {

// One attempt at a sign-up: lock the shift, check, insert, commit. Nothing is written before every
// check has passed, and a return before the commit leaves no sign-up behind.
SignupResult signupOnce(int64_t volunteerID, int64_t shiftID, int64_t fbID) {
  using Outcome = SignupResult::Outcome;
  SignupResult out;
  // Fills the shared result and hands back a copy. The shift stays in it if it had been read by
  // then, so the caller can still tell which one was meant.
  auto failed = [&](std::string step, base::Error e) {
    out.outcome = Outcome::Failed;
    out.failedStep = std::move(step);
    out.error = std::move(e);
    return out;
  };
  auto tx = database::GetTx();
  if (!tx) return failed("Error getting shift", tx.error());
  // The row lock makes sign-ups for one shift wait for each other. With a limit of 10 and nine
  // people on it, the first takes the tenth place and commits; the second then gets past this
  // read, counts ten and ends as Full.
  static const std::string lockShift = kSelectLiveShiftByID + " FOR UPDATE";
  auto shift = queryShift_DB(lockShift, database::makeArgs(shiftID, fbID), &*tx);
  if (!shift) {
    if (isNoRows(shift.error())) {
      out.outcome = Outcome::NotFound;
      return out;
    }
    return failed("Error getting shift", shift.error());
  }
  out.shift = std::move(*shift);
  // Asked before the limit, so that a person who is already on a full shift hears AlreadySignedUp
  // and not Full.
  auto signedUp = out.shift.checkVolunteerIsSignedUpForShift(volunteerID, &*tx);
  if (!signedUp) return failed("Error verifying volunteer signed up shift", signedUp.error());
  if (*signedUp) {
    out.outcome = Outcome::AlreadySignedUp;
    return out;
  }
  // Runs on the transaction, as do the other checks: a read from the read pool would stand outside
  // the lock.
  auto count = out.shift.getNumberOfPeopleSignedUpForShift(&*tx);
  if (!count) return failed("Error determining if shift is full", count.error());
  if (*count >= out.shift.MaxVolunteers) {
    out.outcome = Outcome::Full;
    return out;
  }
  auto overlap = checkVolunteerShiftOverlap_DB(volunteerID, out.shift.ShiftID, out.shift.StartUnix,
                                               out.shift.EndUnix, &*tx);
  if (!overlap) return failed("Error checking shift overlap", overlap.error());
  if (*overlap != 0) {
    out.outcome = Outcome::Overlap;
    out.conflictingShiftID = *overlap;
    return out;
  }
  if (auto st = out.shift.addVolunteerToShift(volunteerID, &*tx); !st) {
    return failed("Error adding volunteer to shift", st.error());
  }
  // The insert counts only once the commit has gone through, so Added is set after it and not
  // before.
  if (auto st = tx->Commit(); !st) return failed("Error adding volunteer to shift", st.error());
  out.outcome = Outcome::Added;
  return out;
}

}  // namespace

// A leave of the same shift (a single DELETE) can pick the sign-up as its deadlock's victim; the
// victim's transaction did nothing, so it runs again as every transaction does.
SignupResult signupVolunteerForShift(int64_t volunteerID, int64_t shiftID, int64_t fbID) {
  for (int attempt = 1;; ++attempt) {
    SignupResult r = signupOnce(volunteerID, shiftID, fbID);
    // Only a failure caused by a lock is worth another attempt. Outcomes such as Full or NotFound
    // are answers and are returned at once, and the last attempt returns whatever it got, which is
    // how the endless loop ends.
    if (r.outcome != SignupResult::Outcome::Failed || !database::isRetriableLockErr(r.error) ||
        attempt == database::kLockRetryAttempts) {
      return r;
    }
    base::fiber::SleepFor(database::kLockRetryPause);
  }
}

// ---- rosters -------------------------------------------------------------------------------------

constexpr std::string_view kSelectRoster =
    "SELECT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled FROM volunteer v "
    "JOIN volunteer_shifts vs ON v.id = vs.idvolunteer WHERE vs.idShift = ? AND v.isActive = 1";

// Sign-ups are appended while the anonymous list is replaced, so VolunteersSignedUp should be
// empty at the call. An error midway leaves the people read so far in place.
base::Status Shift::PopulateVolunteersForShift() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectRoster, ShiftID);
  if (!rows) return base::Fail(rows.error());
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    auto v = std::make_shared<accounts::Volunteer>();
    if (auto st = scanRosterVolunteer(row, *v); !st) return st;
    VolunteersSignedUp.push_back(std::move(v));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  // The groups are read after the walk over the rows has ended, one load per person, so a roster
  // of 20 takes 20 loads. The batch functions below exist to save these.
  for (auto& v : VolunteersSignedUp) {
    // No rows only means that the person is in no group, so it does not fail the roster.
    if (auto st = v->LoadGroups(FoodbankID); !st && !isNoRows(st.error())) return st;
  }
  auto anon = getAnonymousVolunteersForShift_DB(ShiftID);
  if (!anon) return base::Fail(anon.error());
  AnonymousVolunteers = std::move(*anon);
  return {};
}

namespace {

// The roster reads of many shifts: each person once, however many of the shifts they are on.
using RosterPeople = std::map<int64_t, std::shared_ptr<accounts::Volunteer>>;

// The record of the person a sign-up row names (scanned into v), made on their first row.
void notePerson(RosterPeople& people, const accounts::Volunteer& v, int64_t alerts) {
  // The lookup creates an empty pointer for an unknown id, and the test that follows tells a first
  // row from a later one. All shifts then hold the same record, so groups added to it afterwards
  // show on each of them.
  auto& shared = people[v.ID];
  if (shared) return;
  // This has to be a copy, because the caller scans its next row into the same v.
  shared = std::make_shared<accounts::Volunteer>(v);
  shared->EmailAlerts = alerts > 0;
  shared->IsActive = true;
}

// The first failure of reads run side by side, in their order.
base::Status firstFailure(std::vector<base::Status>& statuses) {
  for (auto& st : statuses) {
    if (!st) return std::move(st);
  }
  return {};
}

// The groups of a roster's people: "SELECT vg.idVolunteer, g.id, g.fbID, g.Name, g.Description,
// g.ShiftAlerts ..." rows, each handed over with the person it belongs to.
constexpr std::string_view kRosterGroupColumns =
    "vg.idVolunteer, g.id, g.fbID, g.Name, g.Description, g.ShiftAlerts";
// Walks rows selected with kRosterGroupColumns and relies on their order. A NULL description
// becomes an empty text; what happens to each group is left to the callback, whose failure cannot
// be reported because its result is ignored.
template <class Found>
base::Status eachRosterGroup(database::Rows& rows, Found&& found) {
  return database::EachRow(rows, [&](database::rowScanner& row) -> base::Status {
    groups::VolunteerGroup g;
    std::optional<std::string> description;
    int64_t alerts = 0, volunteerID = 0;
    if (auto st = row.Scan(volunteerID, g.ID, g.FoodBankID, g.Name, description, alerts); !st) return st;
    g.Description = description.value_or("");
    g.ShiftAlerts = alerts != 0;
    found(volunteerID, std::move(g));
    return {};
  });
}

}  // namespace

base::Status BatchPopulateVolunteersForShifts(std::vector<Shift>& shifts, int64_t fbID) {
  if (shifts.empty()) return {};
  // A list per id, because the same shift may stand in the input more than once. The pointers aim
  // into the caller's vector, which must not grow or shrink until this function returns.
  std::map<int64_t, std::vector<Shift*>> byID;
  database::Args ids;
  for (auto& s : shifts) {
    byID[s.ShiftID].push_back(&s);
    ids.emplace_back(s.ShiftID);
  }
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());

  RosterPeople people;
  // The profile volunteers and then their groups on one connection, the anonymous ones beside them.
  auto readPeople = [&]() -> base::Status {
    // The signups are put in order here, by shift and then volunteer, rather than by the database:
    // sorting the wide rows there took a temporary table for every read of a busy month.
    std::vector<std::pair<int64_t, int64_t>> signups;  // shift, volunteer
    // The batches of a busy month are read side by side.
    const auto batches = database::IDBatches(std::span<const database::Value>(ids));
    // One slot per batch, so that each keeps its own outcome and none overwrites another's
    // failure.
    std::vector<base::Status> read(batches.size());
    base::fiber::RunTogetherEach(batches.size(), [&](size_t k) {
      const auto batch = batches[k];
      const std::string sql = fmt::format(
          "SELECT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled, vs.idShift FROM volunteer v "
          "JOIN volunteer_shifts vs ON v.id = vs.idvolunteer JOIN shifts sh ON sh.id = vs.idShift AND sh.foodbankID = ? "
          "AND sh.deleted_at IS NULL WHERE vs.idShift IN ({}) AND v.isActive = 1",
          placeholders(batch.size()));
      // The food bank goes first because its placeholder stands in the join, ahead of the id list.
      database::Args args = database::makeArgs(fbID);
      args.insert(args.end(), batch.begin(), batch.end());
      auto rows = (*db)->Query(sql, args);
      if (!rows) {
        read[k] = base::Fail(rows.error());
        return;
      }
      // One scratch record for the rows: a person on many shifts is copied out only once.
      accounts::Volunteer v;
      read[k] = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t alerts = 0, shiftID = 0;
        if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts, shiftID); !st) return st;
        notePerson(people, v, alerts);
        signups.emplace_back(shiftID, v.ID);
        return {};
      });
    });
    if (auto scanned = firstFailure(read); !scanned) return scanned;
    // Pairs compare by shift and then by volunteer: (5,2), (4,9), (4,3) become (4,3), (4,9),
    // (5,2). The rosters thus come out the same in whatever order the batches finish.
    std::ranges::sort(signups);
    std::vector<int64_t> order;  // each person once, in the order of their first signup
    std::set<int64_t> listed;
    for (const auto& [shiftID, volunteerID] : signups) {
      const auto& person = people.at(volunteerID);
      // The set accepts an id only once, so someone on five shifts is asked for once in the group
      // read.
      if (listed.insert(volunteerID).second) order.push_back(volunteerID);
      if (auto it = byID.find(shiftID); it != byID.end()) {
        // Hangs up the shared record, not a copy; its groups are still empty and are filled in
        // below.
        for (Shift* s : it->second) s->VolunteersSignedUp.push_back(person);
      }
    }

    // Without people there is no group to ask for, and the query is skipped.
    if (people.empty()) return {};
    // A person's groups all come from the batch of that person.
    auto groupRowsScanned = database::ForEachIDBatch(order, [&](std::span<const int64_t> batch) -> base::Status {
      const std::string groupSQL = fmt::format(
          "SELECT {} FROM volunteerGroup g JOIN volunteer_volunteerGroup vg ON vg.idGroup = g.id "
          "WHERE vg.idVolunteer IN ({}) AND g.fbID = ? AND g.deleted_at IS NULL",
          kRosterGroupColumns, placeholders(batch.size()));
      // Here the ids come first and the food bank last, as their placeholders stand in the text.
      database::Args groupArgs(batch.begin(), batch.end());
      groupArgs.emplace_back(fbID);
      auto groupRows = (*db)->Query(groupSQL, groupArgs);
      if (!groupRows) return base::Fail(groupRows.error());
      return eachRosterGroup(*groupRows, [&](int64_t volunteerID, groups::VolunteerGroup g) {
        if (auto it = people.find(volunteerID); it != people.end()) it->second->Groups.push_back(std::move(g));
      });
    });
    if (!groupRowsScanned) return base::Fail(groupRowsScanned.error());
    return {};
  };
  std::vector<int64_t> shiftIDs;
  for (const auto& s : shifts) shiftIDs.push_back(s.ShiftID);
  base::Status peopleRead;
  // A Result has to hold something from the start, so it begins as an error; only the read's own
  // answer replaces it.
  base::Result<std::map<int64_t, std::vector<AnonymousVolunteer>>> anon = base::Fail("not read");
  // Both reads write to locals of this function, so both must have ended before the checks below
  // look at them.
  base::fiber::RunTogether([&] { peopleRead = readPeople(); },
                           [&] { anon = batchGetAnonymousVolunteersForShifts_DB(shiftIDs, fbID); });
  // By now the sign-ups may already hang on the shifts although the other read failed, so after an
  // error the caller should not use the rosters.
  if (!peopleRead) return peopleRead;
  if (!anon) return base::Fail(anon.error());
  for (auto& [id, list] : *anon) {
    auto it = byID.find(id);
    // Shifts without anonymous volunteers need no entry in the answer; their list stays as it was.
    if (it == byID.end()) continue;
    // Copies for all but the last shift of that id, which takes the list itself.
    for (size_t i = 0; i + 1 < it->second.size(); ++i) it->second[i]->AnonymousVolunteers = list;
    it->second.back()->AnonymousVolunteers = std::move(list);
  }
  return {};
}

base::Status BatchPopulateRostersInSignupOrder(std::vector<Shift>& shifts, int64_t fbID) {
  if (shifts.empty()) return {};
  std::map<int64_t, std::vector<Shift*>> byID;
  std::vector<int64_t> ids;
  for (auto& s : shifts) {
    auto& list = byID[s.ShiftID];
    // Only the first shift with an id adds it to the query list. Asked for twice, in two batches,
    // the same sign-ups would come back twice and double the roster.
    if (list.empty()) ids.push_back(s.ShiftID);
    list.push_back(&s);
  }
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());

  // A shift's own read walks its sign-ups by (shift, sign-up id): the same order here.
  struct Signup {
    // The sign-up's own id is carried along solely to sort by it; it does not reach the shift.
    int64_t shiftID, signupID, volunteerID;
  };
  std::vector<Signup> signups;
  RosterPeople people;
  std::vector<std::pair<int64_t, groups::VolunteerGroup>> found;  // volunteer, group
  // The profile volunteers and then their groups on one connection, the anonymous ones beside them.
  auto readPeople = [&]() -> base::Status {
    // The batches of a long list are read side by side.
    const auto batches = database::IDBatches(std::span<const int64_t>(ids));
    std::vector<base::Status> read(batches.size());
    base::fiber::RunTogetherEach(batches.size(), [&](size_t k) {
      const auto batch = batches[k];
      const std::string sql = fmt::format(
          "SELECT vs.idShift, vs.id, v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled "
          "FROM volunteer_shifts vs JOIN volunteer v ON v.id = vs.idvolunteer WHERE vs.idShift IN ({}) AND "
          "v.isActive = 1",
          database::Placeholders(batch.size()));
      // As in kSelectRoster, neither the food bank nor the deletion of the shift is checked here,
      // so a deleted shift gets its roster too. fbID narrows only the groups and the anonymous
      // volunteers.
      auto rows = (*db)->Query(sql, database::Args(batch.begin(), batch.end()));
      if (!rows) {
        read[k] = base::Fail(rows.error());
        return;
      }
      accounts::Volunteer v;
      read[k] = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        Signup su{};
        int64_t alerts = 0;
        if (auto st = row.Scan(su.shiftID, su.signupID, v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts);
            !st) {
          return st;
        }
        su.volunteerID = v.ID;
        notePerson(people, v, alerts);
        signups.push_back(su);
        return {};
      });
    });
    // With no failure and nobody signed up, the status returned here is a success, and the group
    // read is skipped.
    if (auto scanned = firstFailure(read); !scanned || people.empty()) return scanned;
    std::vector<int64_t> volunteerIDs;
    // The map gives each id once and in rising order.
    for (const auto& [id, _] : people) volunteerIDs.push_back(id);
    return database::ForEachIDBatch(volunteerIDs, [&](std::span<const int64_t> batch) -> base::Status {
      const std::string sql = fmt::format(
          "SELECT {} FROM volunteer_volunteerGroup vg JOIN volunteerGroup g ON g.id = vg.idGroup "
          "WHERE vg.idVolunteer IN ({}) AND g.fbID = ? AND g.deleted_at IS NULL",
          kRosterGroupColumns, database::Placeholders(batch.size()));
      database::Args args(batch.begin(), batch.end());
      args.emplace_back(fbID);
      auto rows = (*db)->Query(sql, args);
      if (!rows) return base::Fail(rows.error());
      return eachRosterGroup(*rows, [&](int64_t volunteerID, groups::VolunteerGroup g) {
        // Set aside instead of attached at once, because the groups still have to be put in order.
        found.emplace_back(volunteerID, std::move(g));
      });
    });
  };
  base::Status peopleRead;
  base::Result<std::map<int64_t, std::vector<AnonymousVolunteer>>> anon = base::Fail("not read");
  base::fiber::RunTogether([&] { peopleRead = readPeople(); },
                           [&] { anon = batchGetAnonymousVolunteersForShifts_DB(ids, fbID); });
  if (!peopleRead) return peopleRead;
  if (!anon) return base::Fail(anon.error());

  // Sorting by shift and then sign-up id gives the order in which people joined: on one shift,
  // sign-up 31 of volunteer 9 comes before sign-up 45 of volunteer 2.
  std::ranges::sort(signups, {}, [](const Signup& s) { return std::pair{s.shiftID, s.signupID}; });
  for (const auto& su : signups) {
    // Both lookups must succeed: the query asked only for ids in byID, and every row noted its
    // person before it was added to signups.
    for (Shift* s : byID.at(su.shiftID)) s->VolunteersSignedUp.push_back(people.at(su.volunteerID));
  }
  // A person's groups in the order of their ids, as the read of one person's groups gives them.
  std::ranges::stable_sort(found, {}, [](const auto& f) { return std::pair{f.first, f.second.ID}; });
  // The records are shared, so one push per person and group reaches every shift, even though the
  // people were attached just before. Doing it once per shift would repeat the groups.
  for (auto& [volunteerID, g] : found) people.at(volunteerID)->Groups.push_back(std::move(g));
  for (auto& [id, list] : *anon) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    // Shifts with the same id each get their own copy, so changing one list later does not touch
    // the other.
    for (Shift* s : it->second) s->AnonymousVolunteers = list;
  }
  return {};
}

// Splits the shifts as LoadRepeat would, by series id or by template, and reads each side in
// batches. Unlike LoadRepeat it does not report a shift without a series; Repeat simply stays
// empty.
base::Status BatchLoadRepeats(std::vector<Shift>& shifts) {
  std::map<int64_t, std::vector<Shift*>> bySeries, byTemplate;
  for (auto& s : shifts) {
    // A series already present is kept and not read again, as in LoadRepeat.
    if (s.Repeat) continue;
    if (s.RepeatID && *s.RepeatID > 0) {
      bySeries[*s.RepeatID].push_back(&s);
    } else {
      byTemplate[s.ShiftID].push_back(&s);
    }
  }
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto pin = (*db)->PinConnection();
  auto keys = [](const std::map<int64_t, std::vector<Shift*>>& m) {
    std::vector<int64_t> out;
    for (const auto& [id, _] : m) out.push_back(id);
    return out;
  };
  // By its own id: the series without its template, as loadShiftRepeat_V2_DB reads it.
  auto st = database::ForEachIDBatch(keys(bySeries), [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(
        fmt::format("SELECT id, repeatType, ends_unix, deleted_at FROM shift_repeat_table WHERE id IN ({})",
                    database::Placeholders(batch.size())),
        database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      ShiftRepeat series;
      if (auto s = scanShiftRepeatEnd(row, series, false); !s) return s;
      // The lookup cannot miss, since only keys of this map were asked for. Every shift of the
      // series gets its own copy.
      for (Shift* s : bySeries.at(series.ID)) {
        s->Repeat = series;
        s->RepeatID = series.ID;
      }
      return {};
    });
  });
  if (!st) return st;
  // As template: the series of lowest id, the first row loadShiftRepeat's index walk meets.
  return database::ForEachIDBatch(keys(byTemplate), [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(
        fmt::format("SELECT id, repeatType, template_shift_id, ends_unix, deleted_at FROM shift_repeat_table "
                    "WHERE template_shift_id IN ({})",
                    database::Placeholders(batch.size())),
        database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    std::map<int64_t, ShiftRepeat> first;
    auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      ShiftRepeat series;
      if (auto s = scanShiftRepeatEnd(row, series, true); !s) return s;
      // Keeps one series per template. If ids 12 and 8 both name template 40, 12 goes in first and
      // 8 then replaces it; in the other order 12 is passed over. The rows may therefore come in
      // any order.
      auto [it, added] = first.emplace(series.ShiftTemplate, series);
      if (!added && series.ID < it->second.ID) it->second = series;
      return {};
    });
    if (!scanned) return scanned;
    for (const auto& [templateID, series] : first) {
      for (Shift* s : byTemplate.at(templateID)) {
        s->Repeat = series;
        // Set in memory only, so that a template shift points at its series like the others; its
        // row is not written.
        s->RepeatID = series.ID;
      }
    }
    return {};
  });
}

// ---- series store --------------------------------------------------------------------------------

base::Status scanShiftRepeatEnd(database::rowScanner& row, ShiftRepeat& series, bool withTemplate) {
  // The mask is read into a 64-bit value first and then narrowed to the 16 bits of the record.
  int64_t mask = 0;
  std::optional<int64_t> ends, deleted;
  // The flag must match the select: with it, template_shift_id is expected third; without it,
  // ShiftTemplate keeps its 0. Scanning goes by position, so a wrong flag would shift every later
  // column.
  base::Status st = withTemplate ? row.Scan(series.ID, mask, series.ShiftTemplate, ends, deleted)
                                 : row.Scan(series.ID, mask, ends, deleted);
  if (!st) return st;
  series.RepeatBits = static_cast<int16_t>(mask);
  if (ends) series.EndsUnix = ends;
  if (deleted) series.DeletedAt = deleted;
  return {};
}

base::Status Shift::insertShiftRepeat(database::Tx& tx) {
  // A shift that does not repeat is a success with nothing to do, so callers need not ask first.
  if (!Repeat) return {};
  // ShiftID must already be set, so the shift's row has to be inserted before its series.
  Repeat->ShiftTemplate = ShiftID;
  auto r = tx.Exec("INSERT INTO shift_repeat_table (template_shift_id, repeatType, ends_unix) VALUES (?, ?, ?)",
                   Repeat->ShiftTemplate, static_cast<int64_t>(Repeat->RepeatBits), Repeat->EndsUnix);
  if (!r) return base::Fail(r.error());
  if (r->lastInsertId <= 0) return base::Fail("new series id could not be read");
  Repeat->ID = r->lastInsertId;
  // Only the object learns the new id here. This method does not touch the shifts table, so the
  // shift's row gets it through a later update.
  RepeatID = Repeat->ID;
  return {};
}

base::Status Shift::loadShiftRepeat_V2_DB() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow("SELECT id, repeatType, ends_unix, deleted_at FROM shift_repeat_table WHERE id = ?",
                             RepeatID.value_or(0));
  ShiftRepeat series;
  // Repeat and RepeatID change only after a good read; on an error, no rows included, the shift
  // stays as it was.
  if (auto st = scanShiftRepeatEnd(row, series, false); !st) return st;
  Repeat = series;
  RepeatID = series.ID;
  return {};
}

// Finds the series by its template, for a shift that has no positive RepeatID of its own. On
// success it sets RepeatID too, so later code can treat both kinds of shift alike.
base::Status Shift::loadShiftRepeat() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(
      "SELECT id, repeatType, template_shift_id, ends_unix, deleted_at FROM shift_repeat_table "
      "WHERE template_shift_id = ?",
      ShiftID);
  ShiftRepeat series;
  if (auto st = scanShiftRepeatEnd(row, series, true); !st) return st;
  Repeat = series;
  RepeatID = series.ID;
  return {};
}

base::Status Shift::LoadRepeat() {
  // Calling it again costs nothing, but it also does not refresh a series that has since changed
  // in the database.
  if (Repeat) return {};
  if (RepeatID && *RepeatID > 0) return loadShiftRepeat_V2_DB();
  return loadShiftRepeat();
}

// ends_unix and deleted_at are not written. The template goes out as the object holds it, and a
// series read by loadShiftRepeat_V2_DB holds 0 there, so ShiftTemplate has to be set before the
// call.
base::Status ShiftRepeat::UpdateRepeat() const {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE shift_repeat_table SET template_shift_id = ?, repeatType = ? WHERE id = ?",
                       ShiftTemplate, static_cast<int64_t>(RepeatBits), ID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The join yields a row for every live shift, and DISTINCT folds them: a series with 12 shifts
// comes back once. A series whose shifts are all deleted is missing from the map.
base::Result<std::map<int64_t, ShiftRepeat>> GetShiftRepeatsMapForFoodBank(int64_t fbID) {
  std::map<int64_t, ShiftRepeat> out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      "SELECT DISTINCT r.id, r.repeatType, r.template_shift_id, r.ends_unix, r.deleted_at FROM shift_repeat_table r "
      "JOIN shifts s ON s.repeat_id = r.id WHERE s.foodbankID = ? AND s.deleted_at IS NULL",
      fbID);
  if (!rows) return base::Fail(rows.error());
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    ShiftRepeat series;
    if (auto st = scanShiftRepeatEnd(row, series, true); !st) return base::Fail(st.error());
    out[series.ID] = series;
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// ---- staff roster update -------------------------------------------------------------------------

namespace {

// The active profile volunteers of the shift, read in the update's transaction.
base::Result<std::vector<accounts::Volunteer>> rosterOf_TX(database::Tx& tx, int64_t shiftID) {
  auto rows = tx.Query(kSelectRoster, shiftID);
  if (!rows) return base::Fail(rows.error());
  std::vector<accounts::Volunteer> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    accounts::Volunteer v;
    if (auto st = scanRosterVolunteer(row, v); !st) return st;
    out.push_back(std::move(v));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

}  // namespace

base::Result<std::vector<accounts::Volunteer>> Shift::foodbankMembersAmong_TX(
    database::Tx& tx, const std::vector<accounts::Volunteer>& entries) const {
  std::vector<accounts::Volunteer> out;
  // No entries means no members, and it also keeps an empty id list out of the query.
  if (entries.empty()) return out;
  // Membership in the food bank is the only test; inactive people come back too, marked by
  // IsActive. DISTINCT keeps it to one row per person, which the caller needs when it compares the
  // number of rows with the number asked for.
  const std::string sql = fmt::format(
      "SELECT DISTINCT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled, v.isActive "
      "FROM volunteer v JOIN volunteer_foodbanks vb ON vb.volunteerID = v.id WHERE vb.foodbankID = ? AND v.id IN ({})",
      placeholders(entries.size()));
  database::Args args = database::makeArgs(FoodbankID);
  for (const auto& e : entries) args.emplace_back(e.ID);
  auto rows = tx.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    accounts::Volunteer v;
    int64_t alerts = 0, active = 0;
    if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts, active); !st) {
      return base::Fail(st.error());
    }
    v.EmailAlerts = alerts > 0;
    v.IsActive = active == 1;
    out.push_back(std::move(v));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

base::Status Shift::recordRosterAudit_TX(database::Tx& tx, const std::vector<accounts::Volunteer>& added,
                                         const std::vector<accounts::Volunteer>& removed, int64_t actingVolunteerID,
                                         const std::string& clientIP) const {
  const std::string start = base::FormatRFC3339(std::chrono::sys_seconds{std::chrono::seconds{StartUnix}});
  auto write = [&](const accounts::Volunteer& v, std::string_view verb, const std::string& action) -> base::Status {
    std::string name = v.FirstName + " " + v.LastName;
    const auto b = name.find_first_not_of(' ');
    // Trims the blanks that an empty first or last name leaves at the ends; blanks inside the name
    // stay. If nothing but blanks is left, volunteer 17 is written as "volunteer 17".
    name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of(' ') - b + 1);
    if (name.empty()) name = fmt::format("volunteer {}", v.ID);
    // Handing over the transaction ties the entry to the change: if the roster update is not
    // committed, its audit entries are not kept either.
    return auditLog::RecordActionWithRefs(
        fmt::format("{} {} shift {} ({}, starting {})", verb, name, ShiftID, Role, start), action, actingVolunteerID,
        FoodbankID, clientIP, &tx,
        {{"volunteer", actingVolunteerID}, {"shift", ShiftID}, {"volunteer", v.ID}});
  };
  for (const auto& v : added) {
    // The first entry that fails ends the work, and UpdateShiftVolunteers then leaves without a
    // commit, so no change goes through without its entry.
    if (auto st = write(v, "Added", "VOLUNTEER_SHIFT_ASSIGN"); !st) return st;
  }
  for (const auto& v : removed) {
    if (auto st = write(v, "Removed", "VOLUNTEER_SHIFT_UNASSIGN"); !st) return st;
  }
  return {};
}

base::Result<Shift::RosterChange> Shift::UpdateShiftVolunteers(const std::vector<accounts::Volunteer>& wanted,
                                                               int64_t actingVolunteerID, const std::string& clientIP,
                                                               RosterChange* partial) {
  RosterChange change;
  // On failure the caller can still learn what was planned: removed is known after the diff, added
  // after the membership check, and both are empty before that. It is a plan and not a record of
  // finished work.
  auto fail = [&](const base::Error& e) -> base::Result<RosterChange> {
    if (partial != nullptr) *partial = change;
    return base::Fail(e);
  };
  // Fills this object's roster as it was before the change. The diff below does not use it,
  // because it is read outside the transaction.
  if (auto st = PopulateVolunteersForShift(); !st) return fail(st.error());

  auto tx = database::GetTx();
  if (!tx) return fail(tx.error());
  // Two updates of one shift follow each other under its row lock, and each diffs against the
  // roster as read after that lock, inside the transaction: diffed against a roster read before,
  // both would insert the same newcomers (a duplicate signup) or merge their two rosters.
  if (auto locked = tx->Query("SELECT id FROM shifts WHERE id = ? FOR UPDATE", ShiftID); !locked) {
    return fail(locked.error());
  }
  auto current = rosterOf_TX(*tx, ShiftID);
  if (!current) return fail(current.error());
  // With 1, 2, 3 on the shift and 2, 3, 4 wanted, 4 is added and 1 removed. Inactive people are
  // missing from current, so their sign-ups are never removed here.
  auto diffs = helpers::GetDiffsByID(*current, wanted);
  change.removed = diffs.removed;
  // Only newcomers are checked for membership; people who stay or leave are not.
  auto members = foodbankMembersAmong_TX(*tx, diffs.added);
  if (!members) return fail(members.error());
  // Takes the rows from the database and not the caller's entries, so the names in the audit text
  // are the stored ones.
  change.added = *members;
  // People outside the food bank are left out and logged, and the rest of the update goes on:
  // three newcomers with two members log one dropped.
  if (members->size() < diffs.added.size()) {
    logging::Plain().Print(fmt::format("Dropped {} volunteer(s) not in foodbank {} from the roster update of shift {}",
                                       diffs.added.size() - members->size(), FoodbankID, ShiftID));
  }
  // Neither the limit nor an overlap is checked on this path, unlike a volunteer's own sign-up.
  for (const auto& v : change.added) {
    if (auto st = addVolunteerToShift(v.ID, &*tx); !st) return fail(st.error());
  }
  for (const auto& v : change.removed) {
    // The delete is written out here because removeVolunteerFromShift takes its own connection and
    // would run outside this transaction.
    if (auto r = tx->Exec("DELETE FROM volunteer_shifts WHERE idvolunteer = ? AND idshift = ?", v.ID, ShiftID); !r) {
      return fail(r.error());
    }
  }
  // Has to come before the commit, so that roster and audit entries are stored together or not at
  // all.
  if (auto st = recordRosterAudit_TX(*tx, change.added, change.removed, actingVolunteerID, clientIP); !st) {
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  return change;
}

}  // namespace shifts
