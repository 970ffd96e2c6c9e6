// Every statement on anonymous_volunteers. Reads go to the read pool, writes to the main pool; the
// rows-affected counts are changed rows (the connection does not ask for found rows), so a write that
// leaves a row as it was reports no change.
#include <fmt/format.h>

#include "base/clock.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "shifts/anonymousVolunteer.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

// The order of these 16 columns is a contract with each Scan in this file: add or move one here
// and all of them must follow. The alias av is required in the FROM clause. Email, phone and notes
// are read into plain strings, hence the IFNULL; the nullable times and ids are scanned as they
// are.
constexpr std::string_view kAnonColumns =
    "av.id, av.foodbank_id, av.first_name, av.last_name, IFNULL(av.email, ''), IFNULL(av.phone, ''), "
    "IFNULL(av.notes, ''), av.email_consent_status, av.consent_requested_at, av.consent_confirmed_at, "
    "av.unsubscribed_at, av.is_active, av.linked_volunteer_id, av.created_by, av.created_at, av.updated_at";

// The counterpart of the IFNULL in the column list: text that is empty in memory is stored as
// NULL, so a missing value has one form in the table.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Only the digest of a consent token is stored: the row alone does not confirm anyone's address.
std::optional<std::string> digestIfAny(const std::string& token) {
  // A missing token must stay NULL. Storing the digest of empty text would give such rows a value
  // that a lookup with an empty token could match.
  if (token.empty()) return std::nullopt;
  return consentTokenDigest(token);
}

// The request time belongs to a pending consent, so any other status stores NULL. The time is cut
// to microseconds, the finest fraction a MySQL time column holds.
std::optional<database::TimePoint> nowIfPending(int status) {
  if (status != ANON_CONSENT_PENDING) return std::nullopt;
  return std::chrono::floor<std::chrono::microseconds>(base::Now());
}

base::Result<database::DB*> readDB() { return database::GetDB(/*readOnly=*/true); }
base::Result<database::DB*> mainDB() { return database::GetDB(/*readOnly=*/false); }

// A statement that matches nothing surfaces as the error of the scan, so callers tell "not found"
// from a failure by inspecting that error.
base::Result<AnonymousVolunteer> queryOne(std::string_view sql, const database::Args& args) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(sql, args);
  return scanAnonymousVolunteer(row);
}

// False covers two cases that the count cannot separate: no row matched the WHERE clause, or the
// matching row already held the new values. Callers decide whether that matters.
base::Result<bool> changedSomeRow(std::string_view sql, const database::Args& args) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

}  // namespace

// Insert, update, rotation, lookup and confirmation all hash through here. Changing the digest
// would make the tokens already stored unmatchable, so pending links would stop working.
std::string consentTokenDigest(std::string_view token) { return cancelTokenDigest(token); }

// The flag must agree with the statement: true expects one more column, minutes_volunteered, after
// the common ones. ShiftMinutesVolunteered stays unset both when the flag is false and when the
// sign-up has no recorded minutes.
base::Result<AnonymousVolunteer> scanAnonymousVolunteerRow(database::rowScanner& row, bool withShiftMinutes) {
  AnonymousVolunteer a;
  int64_t status = 0;
  bool active = false;
  std::optional<double> minutes;
  base::Status st = withShiftMinutes
                        ? row.Scan(a.ID, a.FoodbankID, a.FirstName, a.LastName, a.Email, a.Phone, a.Notes, status,
                                   a.ConsentRequestedAt, a.ConsentConfirmedAt, a.UnsubscribedAt, active,
                                   a.LinkedVolunteerID, a.CreatedBy, a.CreatedAt, a.UpdatedAt, minutes)
                        : row.Scan(a.ID, a.FoodbankID, a.FirstName, a.LastName, a.Email, a.Phone, a.Notes, status,
                                   a.ConsentRequestedAt, a.ConsentConfirmedAt, a.UnsubscribedAt, active,
                                   a.LinkedVolunteerID, a.CreatedBy, a.CreatedAt, a.UpdatedAt);
  if (!st) return base::Fail(st.error());
  a.EmailConsentStatus = static_cast<int>(status);
  a.IsActive = active;
  a.ShiftMinutesVolunteered = minutes;
  return a;
}
base::Result<AnonymousVolunteer> scanAnonymousVolunteer(database::rowScanner& row) {
  return scanAnonymousVolunteerRow(row, false);
}
base::Result<AnonymousVolunteer> scanAnonymousVolunteerWithShiftMinutes(database::rowScanner& row) {
  return scanAnonymousVolunteerRow(row, true);
}

constexpr std::string_view kInsertAnon =
    "INSERT INTO anonymous_volunteers (foodbank_id, first_name, last_name, email, phone, notes, email_consent_status, "
    "consent_token, consent_requested_at, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Takes the token in plain form and stores its digest, so the caller has to keep the plain one if
// it is to be sent out. A createdBy of 0 means no known creator and is stored as NULL. Returns the
// new row's id.
base::Result<int64_t> insertAnonymousVolunteer_DB(const AnonymousVolunteer& a, const std::string& consentToken,
                                                  int64_t createdBy) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertAnon, a.FoodbankID, a.FirstName, a.LastName, nullIfEmpty(a.Email), nullIfEmpty(a.Phone),
                       nullIfEmpty(a.Notes), a.EmailConsentStatus, digestIfAny(consentToken),
                       nowIfPending(a.EmailConsentStatus),
                       createdBy == 0 ? std::optional<int64_t>() : std::optional<int64_t>(createdBy));
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

constexpr std::string_view kUpdateAnon =
    "UPDATE anonymous_volunteers SET first_name = ?, last_name = ?, email = ?, phone = ?, notes = ? "
    "WHERE id = ? AND foodbank_id = ?";
// Starts consent over: the old confirmation, the unsubscribe token and the unsubscribe time are
// cleared along with the new status, so no trace of the earlier answer is left beside it.
constexpr std::string_view kUpdateAnonResetConsent =
    "UPDATE anonymous_volunteers SET first_name = ?, last_name = ?, email = ?, phone = ?, notes = ?, "
    "email_consent_status = ?, consent_token = ?, consent_requested_at = ?, consent_confirmed_at = NULL, "
    "unsubscribe_token = NULL, unsubscribed_at = NULL WHERE id = ? AND foodbank_id = ?";

// Without resetConsent the status and token passed in are ignored and the stored consent stays
// untouched. The affected row count is not checked: saving a form without edits changes no row and
// must still succeed, which also means an unknown id is not reported here.
base::Status updateAnonymousVolunteer_DB(const AnonymousVolunteer& a, const std::string& consentToken,
                                         bool resetConsent) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto r = resetConsent
               ? (*db)->Exec(kUpdateAnonResetConsent, a.FirstName, a.LastName, nullIfEmpty(a.Email),
                             nullIfEmpty(a.Phone), nullIfEmpty(a.Notes), a.EmailConsentStatus,
                             digestIfAny(consentToken), nowIfPending(a.EmailConsentStatus), a.ID, a.FoodbankID)
               : (*db)->Exec(kUpdateAnon, a.FirstName, a.LastName, nullIfEmpty(a.Email), nullIfEmpty(a.Phone),
                             nullIfEmpty(a.Notes), a.ID, a.FoodbankID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Filters by foodbank but not by state, so inactive and already upgraded records are returned too.
// Callers that need a usable record must check that themselves.
base::Result<AnonymousVolunteer> getAnonymousVolunteerByID_DB(int64_t id, int64_t fbID) {
  static const std::string sql =
      fmt::format("SELECT {} FROM anonymous_volunteers av WHERE av.id = ? AND av.foodbank_id = ?", kAnonColumns);
  return queryOne(sql, database::makeArgs(id, fbID));
}

// No foodbank filter applies here, so a caller acting for one foodbank has to compare FoodbankID
// itself.
base::Result<AnonymousVolunteer> getAnonymousVolunteerByID_DBAnyFoodbank(int64_t id) {
  static const std::string sql = fmt::format("SELECT {} FROM anonymous_volunteers av WHERE av.id = ?", kAnonColumns);
  return queryOne(sql, database::makeArgs(id));
}

constexpr std::string_view kCountUnsubscribedAddress =
    "SELECT COUNT(*) FROM anonymous_volunteers WHERE foodbank_id = ? AND LOWER(TRIM(email)) = ? "
    "AND email_consent_status = 3 AND id <> ?";

// Tells whether another record of this foodbank with the same address has unsubscribed. An empty
// address returns false before any query, since records without an address have nothing in common.
base::Result<bool> isAddressUnsubscribedAtFoodbank_DB(int64_t fbID, std::string_view email, int64_t excludeID) {
  const std::string address = normalizeEmail(email);
  if (address.empty()) return false;
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountUnsubscribedAddress, fbID, address, excludeID).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// Drops the pending consent token, so a confirmation link sent earlier can no longer match. The
// unsubscribe token is left in place.
constexpr std::string_view kMarkUnsubscribed =
    "UPDATE anonymous_volunteers SET email_consent_status = 3, consent_token = NULL, unsubscribed_at = UTC_TIMESTAMP() "
    "WHERE id = ? AND foodbank_id = ?";

// The changed flag is dropped on purpose of the status result: a repeat within the same second
// writes identical values and changes no row, yet the record is unsubscribed as asked. An unknown
// id gives success as well.
base::Status markAnonymousVolunteerUnsubscribed_DB(int64_t id, int64_t fbID) {
  auto r = changedSomeRow(kMarkUnsubscribed, database::makeArgs(id, fbID));
  if (!r) return base::Fail(r.error());
  return {};
}

// A record that has no token yet gives an empty string, whereas a missing record gives the scan's
// error.
base::Result<std::string> getAnonymousVolunteerUnsubscribeToken_DB(int64_t id) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  std::optional<std::string> token;
  if (auto st = (*db)->QueryRow("SELECT unsubscribe_token FROM anonymous_volunteers WHERE id = ?", id).Scan(token);
      !st) {
    return base::Fail(st.error());
  }
  return token.value_or("");
}

base::Result<std::vector<AnonymousVolunteer>> listAnonymousVolunteers_DB(int64_t fbID, bool includeInactive) {
  // The parentheses join sign-ups to live shifts first and attach the result to the volunteer
  // afterwards. Sign-ups of deleted shifts vanish that way, while a volunteer without any shift
  // still appears with 0. Hours use recorded minutes where present and the shift's length
  // otherwise: 90 minutes plus an unrecorded two-hour shift is (5400 + 7200) / 3600 = 3.5.
  static const std::string base = fmt::format(
      "SELECT {}, COUNT(vs.idshift) AS total_shifts, "
      "IFNULL(SUM(IFNULL(vs.minutes_volunteered * 60, s.endUnix - s.startUnix)), 0) / 3600.0 AS total_hours "
      "FROM anonymous_volunteers av LEFT JOIN (volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift AND "
      "s.deleted_at IS NULL) ON vs.idAnonymousVolunteer = av.id "
      "WHERE av.foodbank_id = ? AND av.linked_volunteer_id IS NULL",
      kAnonColumns);
  static const std::string all = base + " GROUP BY av.id ORDER BY av.is_active DESC, av.last_name, av.first_name";
  // The extra condition is appended to the WHERE clause, so the shared text has to end inside that
  // clause and the grouping must come after it.
  static const std::string activeOnly =
      base + " AND av.is_active = 1 GROUP BY av.id ORDER BY av.is_active DESC, av.last_name, av.first_name";
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(includeInactive ? all : activeOnly, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<AnonymousVolunteer> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    AnonymousVolunteer a;
    int64_t status = 0;
    bool active = false;
    // Two computed columns follow the common ones, which is why this scan is written out instead
    // of using the shared helper.
    if (auto st = row.Scan(a.ID, a.FoodbankID, a.FirstName, a.LastName, a.Email, a.Phone, a.Notes, status,
                           a.ConsentRequestedAt, a.ConsentConfirmedAt, a.UnsubscribedAt, active, a.LinkedVolunteerID,
                           a.CreatedBy, a.CreatedAt, a.UpdatedAt, a.TotalShifts, a.TotalHours);
        !st) {
      return base::Fail(st.error());
    }
    a.EmailConsentStatus = static_cast<int>(status);
    a.IsActive = active;
    out.push_back(std::move(a));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// An upgraded record is left out by the linked condition, so it cannot be switched back on beside
// the profile that took over its history.
constexpr std::string_view kSetActive =
    "UPDATE anonymous_volunteers SET is_active = ? WHERE id = ? AND foodbank_id = ? AND linked_volunteer_id IS NULL";

// No changed row is answered with ErrNoRows. That covers an unknown id, another foodbank's record,
// an upgraded one, and a record that already has the requested state.
base::Status setAnonymousVolunteerActive_DB(int64_t id, int64_t fbID, bool active) {
  auto changed = changedSomeRow(kSetActive, database::makeArgs(active ? 1 : 0, id, fbID));
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return base::Fail(database::ErrNoRows);
  return {};
}

// The plain token is hashed before the comparison because the column holds digests; comparing the
// plain token would match nothing.
base::Result<AnonymousVolunteer> getAnonymousVolunteerByConsentToken_DB(const std::string& token) {
  static const std::string sql =
      fmt::format("SELECT {} FROM anonymous_volunteers av WHERE av.consent_token = ?", kAnonColumns);
  return queryOne(sql, database::makeArgs(consentTokenDigest(token)));
}

// The unsubscribe token is kept as given out and matches exactly, case and trailing blanks included.
base::Result<AnonymousVolunteer> getAnonymousVolunteerByUnsubscribeToken_DB(const std::string& token) {
  static const std::string sql = fmt::format("SELECT {} FROM anonymous_volunteers av WHERE {}", kAnonColumns,
                                             database::exactEquals("av.unsubscribe_token"));
  return queryOne(sql, database::exactArg(token));
}

// Requiring status 1 and clearing the token make a link work once: the first use moves the record
// to status 2 and issues the unsubscribe token, a second use finds no row. Both happen in one
// statement, so two clicks at the same moment cannot both succeed.
constexpr std::string_view kConfirmConsent =
    "UPDATE anonymous_volunteers SET email_consent_status = 2, consent_confirmed_at = UTC_TIMESTAMP(), "
    "consent_token = NULL, unsubscribe_token = ? WHERE consent_token = ? AND email_consent_status = 1";

// The argument order follows the statement, with the new unsubscribe token first and the digest
// second. False means the token is unknown, used or replaced.
base::Result<bool> confirmAnonymousVolunteerConsent_DB(const std::string& consentToken,
                                                       const std::string& newUnsubscribeToken) {
  return changedSomeRow(kConfirmConsent, database::makeArgs(newUnsubscribeToken, consentTokenDigest(consentToken)));
}

// The status condition keeps the first unsubscribe time: a repeated click changes nothing and
// reports false. Callers that want to tell a repeat from an unknown token have to look the record
// up.
const std::string kUnsubscribe =
    "UPDATE anonymous_volunteers SET email_consent_status = 3, unsubscribed_at = UTC_TIMESTAMP() WHERE " +
    database::exactEquals("unsubscribe_token") + " AND email_consent_status <> 3";

base::Result<bool> unsubscribeAnonymousVolunteer_DB(const std::string& unsubscribeToken) {
  return changedSomeRow(kUnsubscribe, database::exactArg(unsubscribeToken));
}

// Statuses 0 and 1 may be asked again; 2 and 3 are final answers that a new request must not
// overwrite. The record also needs an address, must be active and must not be upgraded.
constexpr std::string_view kRotateConsentToken =
    "UPDATE anonymous_volunteers SET consent_token = ?, consent_requested_at = UTC_TIMESTAMP(), "
    "email_consent_status = 1 WHERE id = ? AND foodbank_id = ? AND email IS NOT NULL AND email != '' "
    "AND linked_volunteer_id IS NULL AND is_active = 1 AND email_consent_status IN (0, 1)";

// Overwriting the stored digest makes the previously sent link stop matching, so one link is valid
// at a time. False means a condition of the statement was not met, and the new token should then
// not be sent.
base::Result<bool> rotateAnonymousVolunteerConsentToken_DB(int64_t id, int64_t fbID, const std::string& newToken) {
  return changedSomeRow(kRotateConsentToken, database::makeArgs(consentTokenDigest(newToken), id, fbID));
}

// Neither the foodbank nor the shift's deletion is checked, so the caller must have settled both.
// Upgraded volunteers are absent because the upgrade clears idAnonymousVolunteer on their
// sign-ups.
base::Result<std::vector<AnonymousVolunteer>> getAnonymousVolunteersForShift_DB(int64_t shiftID) {
  static const std::string sql = fmt::format(
      "SELECT {}, vs.minutes_volunteered FROM anonymous_volunteers av JOIN volunteer_shifts vs "
      "ON vs.idAnonymousVolunteer = av.id WHERE vs.idshift = ? ORDER BY av.last_name, av.first_name",
      kAnonColumns);
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, shiftID);
  if (!rows) return base::Fail(rows.error());
  std::vector<AnonymousVolunteer> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    auto a = scanAnonymousVolunteerWithShiftMinutes(row);
    if (!a) return base::Fail(a.error());
    out.push_back(std::move(*a));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// The result holds entries just for shifts with at least one anonymous volunteer, so callers must
// treat a missing key as an empty list. Shifts of another foodbank and deleted shifts are left out
// in the same way.
base::Result<std::map<int64_t, std::vector<AnonymousVolunteer>>> batchGetAnonymousVolunteersForShifts_DB(
    const std::vector<int64_t>& shiftIDs, int64_t fbID) {
  std::map<int64_t, std::vector<AnonymousVolunteer>> out;
  if (shiftIDs.empty()) return out;
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  // Each shift's volunteers come from one statement, in its order.
  auto scanned = database::ForEachIDBatch(shiftIDs, [&](std::span<const int64_t> batch) -> base::Status {
    // The foodbank id goes first because its placeholder, in the join, comes before the IN list.
    database::Args args = database::makeArgs(fbID);
    args.insert(args.end(), batch.begin(), batch.end());
    // Built anew for each batch since the number of placeholders follows the batch size; a static
    // string would fit one size.
    const std::string sql = fmt::format(
        "SELECT {}, vs.minutes_volunteered, vs.idshift FROM anonymous_volunteers av JOIN volunteer_shifts vs "
        "ON vs.idAnonymousVolunteer = av.id JOIN shifts s ON s.id = vs.idshift AND s.foodbankID = ? AND "
        "s.deleted_at IS NULL WHERE vs.idshift IN ({}) ORDER BY vs.idshift, av.last_name, av.first_name",
        kAnonColumns, database::Placeholders(batch.size()));
    auto rows = (*db)->Query(sql, args);
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      AnonymousVolunteer a;
      int64_t status = 0, shiftID = 0;
      bool active = false;
      if (auto st = row.Scan(a.ID, a.FoodbankID, a.FirstName, a.LastName, a.Email, a.Phone, a.Notes, status,
                             a.ConsentRequestedAt, a.ConsentConfirmedAt, a.UnsubscribedAt, active, a.LinkedVolunteerID,
                             a.CreatedBy, a.CreatedAt, a.UpdatedAt, a.ShiftMinutesVolunteered, shiftID);
          !st) {
        return base::Fail(st.error());
      }
      a.EmailConsentStatus = static_cast<int>(status);
      a.IsActive = active;
      out[shiftID].push_back(std::move(a));
      return {};
    });
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Besides ownership this demands an active record that has not been upgraded, and hands the record
// back so the caller need not load it again. Every refusal is an error, never an empty record.
base::Result<AnonymousVolunteer> anonymousVolunteerBelongsToFoodbank_DB(int64_t id, int64_t fbID) {
  auto a = getAnonymousVolunteerByID_DB(id, fbID);
  if (!a) return base::Fail(a.error());
  if (!a->IsActive) return base::Fail(fmt::format("anonymous volunteer {} is not active", id));
  if (a->IsUpgraded()) return base::Fail(fmt::format("anonymous volunteer {} has been upgraded to a profile", id));
  return a;
}

}  // namespace shifts
