// Storage of the `volunteer` table and the membership queries of a volunteer.
#include <fmt/format.h>

#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "database/database.h"
#include "database/rows.h"
#include "http/bind.h"
#include "observability/logging/logging.h"

namespace accounts {

// Turns volunteers into JSON and back, and reads and writes their rows in the `volunteer` table
// along with their food-bank memberships. Each SELECT has a Scan call that repeats its column
// order, so the two must change together. General reads use the read-only pool, while writes and
// token lookups use the main one. The inserts check no fields themselves: validateNewVolunteer
// does that and has to run first. Failures travel back to the caller as a base::Status or
// base::Result.
void to_json(nlohmann::ordered_json& j, const Volunteer& v) {
  j = nlohmann::ordered_json{{"id", v.ID}, {"first_name", v.FirstName}, {"last_name", v.LastName}, {"user_name", v.UserName}};
  // None of the loads below fill Password, so the key appears only for an object that was given a
  // new password in memory.
  if (!v.Password.empty()) j["password"] = v.Password;
  j["email"] = v.Email;
  j["isActive"] = v.IsActive;
  j["email_alerts"] = v.EmailAlerts;
  j["permission_group"] = v.PermissionGroup;
  // The key is left out, not sent as an empty list, until LoadGroups has found something.
  if (!v.Groups.empty()) j["groups"] = v.Groups;
  j["is_quorvale_employee"] = v.IsQuorvaleEmployee;
}

// Texts within the columns of `volunteer`; the password is only hashed.
void from_json(const nlohmann::ordered_json& j, Volunteer& v) {
  // The id is whatever the body says; validateNewVolunteer puts it back to 0 for a new account.
  v.ID = http::intField<int64_t>(j, "id");
  v.FirstName = http::textField(j, "first_name", http::varchar(255));
  v.LastName = http::textField(j, "last_name", http::varchar(255));
  v.UserName = http::textField(j, "user_name", http::varchar(255));
  v.Password = http::textField(j, "password", http::kUnstored);
  v.Email = http::textField(j, "email", http::varchar(320));
  v.IsActive = http::boolField(j, "isActive");
  v.EmailAlerts = http::boolField(j, "email_alerts");
  v.PermissionGroup = http::intField<int64_t>(j, "permission_group");
  // Neither the inserts nor the updates below name isQuorvaleEmployee, so a value read here stays
  // in the object and does not reach the table through them. The same holds for PermissionGroup.
  v.IsQuorvaleEmployee = http::boolField(j, "is_quorvale_employee");
}

namespace {

// The id is not among the columns, so the object's own ID must be set before the read and survives
// it.
constexpr std::string_view kSelectVolunteerByID =
    "SELECT FirstName, LastName, username, email, isActive, emailAlertsEnabled, isQuorvaleEmployee, mfaTokenID, "
    "sessionTokenID, emailToken FROM volunteer WHERE id = ?";

// The account's stored flags; each is set only by 1.
void setStoredFlags(Volunteer& v, int64_t active, int64_t alerts, int64_t employee) {
  v.IsActive = active == 1;
  v.EmailAlerts = alerts == 1;
  v.IsQuorvaleEmployee = employee == 1;
}

// Reads the stored fields in the column order of kSelectVolunteerByID.
base::Status scanVolunteer(database::rowScanner& row, Volunteer& v) {
  // The flags are read as integers first and copied into the object only after the whole row
  // scanned, so a failed scan leaves the three booleans as they were.
  int64_t active = 0, alerts = 0, employee = 0;
  if (auto st = row.Scan(v.FirstName, v.LastName, v.UserName, v.Email, active, alerts, employee,
                         v.MFARememberMeTokenID, v.SessionTokenID, v.EmailTokenID);
      !st) {
    return st;
  }
  setStoredFlags(v, active, alerts, employee);
  return {};
}

// For reads that may miss a write made a moment ago; whatever must see such a write goes through
// mainDB.
base::Result<database::DB*> readDB() { return database::GetDB(/*readOnly=*/true); }
base::Result<database::DB*> mainDB() { return database::GetDB(/*readOnly=*/false); }

// These are the columns of kSelectVolunteerByID with id in front, because here the account is what
// is being looked up. A column added to one of the lists has to be added to the others, to
// kTokenAndOwnerColumns and to the matching Scan calls.
constexpr std::string_view kSelectVolunteerBySessionToken =
    "SELECT id, FirstName, LastName, username, email, isActive, emailAlertsEnabled, isQuorvaleEmployee, mfaTokenID, "
    "sessionTokenID, emailToken FROM volunteer WHERE sessionTokenID = ?";
constexpr std::string_view kSelectVolunteerByEmailToken =
    "SELECT id, FirstName, LastName, username, email, isActive, emailAlertsEnabled, isQuorvaleEmployee, mfaTokenID, "
    "sessionTokenID, emailToken FROM volunteer WHERE emailToken = ?";

// The names carry the alias f, so a statement that uses this list must call the foodbank table f.
constexpr std::string_view kFoodBankColumns =
    "f.id, f.Name, f.Address, f.City, f.PostalCode, f.Phone, f.email, f.lat, f.lng";
// The first matching branch wins: aproved = 1 gives 1 even if pending is 1 as well, aproved = 0
// with pending = 1 gives 2, and a row with neither gives 3. It needs volunteer_foodbanks under the
// alias vf.
constexpr std::string_view kStatusColumn = "CASE WHEN vf.aproved = 1 THEN 1 WHEN vf.pending = 1 THEN 2 ELSE 3 END";

base::Result<std::vector<foodbanks::FoodBank>> readFoodBanks(const std::string& sql, int64_t volunteerID,
                                                             bool withStatus) {
  // The statement must have exactly one placeholder, which takes the volunteer's id.
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, volunteerID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<foodbanks::FoodBank> {
    foodbanks::FoodBank fb;
    // withStatus has to agree with the statement: kFoodBankColumns fills nine destinations, and
    // kStatusColumn adds a tenth. Without it fb.Status keeps its initial value.
    base::Status st =
        withStatus ? row.Scan(fb.ID, fb.Name, fb.Address, fb.City, fb.PostalCode, fb.Phone, fb.Email, fb.Lat, fb.Lng,
                              fb.Status)
                   : row.Scan(fb.ID, fb.Name, fb.Address, fb.City, fb.PostalCode, fb.Phone, fb.Email, fb.Lat, fb.Lng);
    if (!st) return base::Fail(st.error());
    return fb;
  });
}

// Since aproved must be 1 here, the status column comes out as 1 in every row. A membership of a
// food bank that is not active is left out.
const std::string kSelectApprovedFoodbanks =
    fmt::format("SELECT {}, {} FROM volunteer_foodbanks vf JOIN foodbank f ON f.id = vf.foodbankID "
                "WHERE vf.volunteerID = ? AND vf.aproved = 1 AND vf.pending = 0 AND f.active > 0",
                kFoodBankColumns, kStatusColumn);
// Wider than the list above: a pending membership counts too, so the status column is what tells
// the caller which kind a row is.
const std::string kSelectApprovedOrPendingFoodbanks =
    fmt::format("SELECT {}, {} FROM volunteer_foodbanks vf JOIN foodbank f ON f.id = vf.foodbankID "
                "WHERE vf.volunteerID = ? AND f.active > 0 AND (vf.aproved = 1 OR vf.pending > 0)",
                kFoodBankColumns, kStatusColumn);
// Any membership row hides the food bank, whatever its aproved and pending values are. No vf row
// is joined in the outer query, which is why this list has no status column and is read with
// withStatus false.
const std::string kSelectAvailableFoodbanks =
    fmt::format("SELECT {} FROM foodbank f WHERE f.active > 0 AND NOT EXISTS "
                "(SELECT 1 FROM volunteer_foodbanks vf WHERE vf.foodbankID = f.id AND vf.volunteerID = ?)",
                kFoodBankColumns);

}  // namespace

base::Status Volunteer::refreshFromDB() {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  // QueryRow hands back no error of its own here; a failed query or a missing row comes out of the
  // Scan in scanVolunteer.
  auto row = (*db)->QueryRow(kSelectVolunteerByID, ID);
  return scanVolunteer(row, *this);
}

base::Status Volunteer::LoadGroups(int64_t fbID) {
  auto found = groups::GetGroupsForVolunteer(ID, fbID);
  if (!found) return base::Fail(found.error());
  // Groups is replaced only after a successful lookup, so an error leaves the earlier list in
  // place.
  Groups = std::move(*found);
  return {};
}

base::Result<Volunteer> getVolunteerByTokenLink_DB(bool sessionToken, int32_t tokenID) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  // The flag picks the link column, sessionTokenID or emailToken. Both statements return the same
  // columns in the same order, so one Scan serves either.
  auto row = (*db)->QueryRow(sessionToken ? kSelectVolunteerBySessionToken : kSelectVolunteerByEmailToken, tokenID);
  Volunteer v;
  int64_t active = 0, alerts = 0, employee = 0;
  if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, active, alerts, employee,
                         v.MFARememberMeTokenID, v.SessionTokenID, v.EmailTokenID);
      !st) {
    return base::Fail(st.error());
  }
  setStoredFlags(v, active, alerts, employee);
  return v;
}

namespace {
// The token's columns, then the owner's in the order of getVolunteerByTokenLink_DB.
constexpr std::string_view kTokenAndOwnerColumns =
    "t.id, t.expire, t.maxExpire, t.token, t.remoteIP, v.id, v.FirstName, v.LastName, v.username, v.email, "
    "v.isActive, v.emailAlertsEnabled, v.isQuorvaleEmployee, v.mfaTokenID, v.sessionTokenID, v.emailToken";
// The first brace pair takes the column list and the second the name of the link column. Only
// constants from this file are formatted in; the token value stays a bound parameter.
constexpr std::string_view kTokenWithOwner = "SELECT {} FROM tokens t JOIN volunteer v ON v.{} = t.id WHERE t.token = ?";
const std::string kTokenWithSessionOwner = fmt::format(kTokenWithOwner, kTokenAndOwnerColumns, "sessionTokenID");
const std::string kTokenWithEmailOwner = fmt::format(kTokenWithOwner, kTokenAndOwnerColumns, "emailToken");

// The same columns, then the owner's approved memberships of a food bank (the membership step's
// count) and that food bank's flags: a row per flag, or one row with no flag.
const std::string kTokenWithSessionOwnerAndMembership = fmt::format(
    "SELECT {}, (SELECT COUNT(*) FROM volunteer_foodbanks m WHERE m.volunteerID = v.id AND m.foodbankID = ? "
    "AND m.aproved = 1 AND m.pending = 0), f.foodbankID, f.name, f.value "
    "FROM tokens t JOIN volunteer v ON v.sessionTokenID = t.id LEFT JOIN featureFlags f ON f.foodbankID = ? "
    "WHERE t.token = ?",
    kTokenAndOwnerColumns);

// A row of kTokenAndOwnerColumns, then the destinations of any columns after them.
template <class... More>
base::Status scanTokenAndOwner(database::rowScanner& row, Token& t, Volunteer& v, More&... more) {
  int64_t active = 0, alerts = 0, employee = 0;
  // The shared part is 16 columns, five of the token and eleven of the owner. The plain read
  // passes nothing more, while the membership read adds four destinations for the count and the
  // flag's food bank, name and value.
  if (auto st = row.Scan(t.ID, t.Expire, t.MaxExpire, t.Token, t.RemoteIP, v.ID, v.FirstName, v.LastName, v.UserName,
                         v.Email, active, alerts, employee, v.MFARememberMeTokenID, v.SessionTokenID, v.EmailTokenID,
                         more...);
      !st) {
    return st;
  }
  setStoredFlags(v, active, alerts, employee);
  return {};
}

// The token and its owner from the first row, the membership and the flags of the rows of that
// same token and owner. Nothing of ahead is set unless the whole read succeeds.
base::Result<std::pair<Token, Volunteer>> readTokenWithOwnerAndMembership(database::DB& db,
                                                                          const std::string& storedValue,
                                                                          MembershipAhead& ahead) {
  // The values follow the placeholders as written: the food bank for the counting subquery, the
  // food bank again for the flag join, then the token value.
  auto rows = db.Query(kTokenWithSessionOwnerAndMembership, ahead.fbID, ahead.fbID, storedValue);
  if (!rows) return base::Fail(rows.error());
  // Stays empty until a row arrives, which is how the code after the loop recognises that no token
  // and owner matched.
  std::optional<std::pair<Token, Volunteer>> first;
  int64_t members = 0;
  std::vector<featureFlags::FeatureFlag> flags;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    Token t;
    Volunteer v;
    int64_t n = 0;
    // The LEFT JOIN yields NULL flag columns when the food bank has no flags, so these three must
    // be able to hold no value.
    std::optional<int64_t> flagFB;
    std::optional<std::string> name;
    std::optional<int> value;
    if (auto scanned = scanTokenAndOwner(row, t, v, n, flagFB, name, value); !scanned) return scanned;
    // A row with a different token id or owner id is passed over, so that flags are not collected
    // twice when the value matches more than one pair.
    if (first && (t.ID != first->first.ID || v.ID != first->second.ID)) return {};
    if (!first) {
      first.emplace(std::move(t), std::move(v));
      // The count depends only on the owner and the food bank, so it repeats on each row of the
      // pair and the first one is enough. With three flags, for example, there are three rows, one
      // pair, one count and three entries in flags.
      members = n;
    }
    // With no flags the single row has an empty flagFB: it still supplies the token, the owner and
    // the count, but adds no entry.
    if (flagFB) flags.push_back({*flagFB, name.value_or(""), value.value_or(0)});
    return {};
  });
  if (!st) return base::Fail(st.error());
  if (!first) return base::Fail(database::ErrNoRows);
  // Reached only after the rows were read without error and a pair was found, so read being true
  // means that member and flags both belong to this token's owner.
  ahead.read = true;
  ahead.member = members > 0;
  ahead.flags = std::move(flags);
  return std::move(*first);
}

}  // namespace

base::Result<std::pair<Token, Volunteer>> getTokenWithOwner_DB(const std::string& storedValue, bool sessionToken,
                                                               MembershipAhead* ahead) {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  // An e-mail token takes the plain read even when ahead is given, and ahead then stays unread.
  if (ahead != nullptr && sessionToken) {
    // Read alone again only when the server refused the statement: a connection that failed or
    // ran out of time would only fail the same way, after as long again.
    auto both = readTokenWithOwnerAndMembership(**db, storedValue, *ahead);
    // A success and any error not of the "mysql" kind go straight back. Only a refused statement
    // falls through to the plain read, with nothing in ahead changed.
    if (both || !both.error().Is("mysql")) return both;
  }
  auto row = (*db)->QueryRow(sessionToken ? kTokenWithSessionOwner : kTokenWithEmailOwner, storedValue);
  Token t;
  Volunteer v;
  if (auto st = scanTokenAndOwner(row, t, v); !st) return base::Fail(st.error());
  return std::pair{std::move(t), std::move(v)};
}

base::Status Volunteer::refreshFromMainDB() {
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  // The statement and scan of refreshFromDB on the other pool; ID must be set here too.
  auto row = (*db)->QueryRow(kSelectVolunteerByID, ID);
  return scanVolunteer(row, *this);
}

// Shared by both inserts, so their argument lists have to stay in this order. The token links are
// not named, as a new account has none to store.
constexpr std::string_view kInsertVolunteer =
    "INSERT INTO volunteer (FirstName, LastName, username, passwordHash, email, isActive, emailAlertsEnabled) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

base::Status Volunteer::insertIntoDB() {
  // Hashing comes before any database work, so a failure there writes nothing. An empty Password
  // is not refused at this point.
  auto hash = hashPassword(Password);
  if (!hash) return base::Fail(hash.error());
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  auto res = (*db)->Exec(kInsertVolunteer, FirstName, LastName, UserName, *hash, Email, IsActive ? 1 : 0,
                         EmailAlerts ? 1 : 0);
  if (!res) return base::Fail(res.error());
  // The row exists at this point, so the call still reports success. ID keeps its earlier value,
  // and a caller that needs the new id has to look at it.
  if (res->lastInsertId <= 0) {
    logging::Plain().Print(
        "Error getting last insert ID when inserting volunteer, however insert was a sucess. Error no insert id\n");
    return {};
  }
  ID = res->lastInsertId;
  return {};
}

base::Status Volunteer::insertIntoDB(database::Tx& tx) {
  auto hash = hashPassword(Password);
  if (!hash) return base::Fail(hash.error());
  // Nothing is committed here; the row stands or falls with the caller's transaction.
  auto res = tx.Exec(kInsertVolunteer, FirstName, LastName, UserName, *hash, Email, IsActive ? 1 : 0,
                     EmailAlerts ? 1 : 0);
  if (!res) return base::Fail(res.error());
  // ID is set before the caller commits. If the transaction is rolled back, the object still
  // carries an id for which there is no row.
  ID = res->lastInsertId;
  return {};
}

// Nine assignments and then the id. The variant below puts passwordHash between them, so its
// arguments end with the hash and the id.
constexpr std::string_view kUpdateVolunteer =
    "UPDATE volunteer SET FirstName = ?, LastName = ?, username = ?, email = ?, isActive = ?, emailAlertsEnabled = ?, "
    "mfaTokenID = ?, sessionTokenID = ?, emailToken = ? WHERE id = ?";
constexpr std::string_view kUpdateVolunteerWithPassword =
    "UPDATE volunteer SET FirstName = ?, LastName = ?, username = ?, email = ?, isActive = ?, emailAlertsEnabled = ?, "
    "mfaTokenID = ?, sessionTokenID = ?, emailToken = ?, passwordHash = ? WHERE id = ?";

base::Status Volunteer::saveUpdatesToDB() {
  // An ID of 0 marks a volunteer that was not stored yet, for which the UPDATE would have no row
  // to change.
  if (ID == 0) return base::Fail("Volunteer lacks a valid ID");
  std::optional<std::string> hash;
  // An empty Password means that the stored hash stays as it is; it does not mean an empty
  // password.
  if (!Password.empty()) {
    // The hash is made before the tokens are invalidated, so a hashing failure leaves the sign-ins
    // alone.
    auto h = hashPassword(Password);
    if (!h) return base::Fail(h.error());
    // A new password signs the volunteer out everywhere and forgets every remembered device.
    if (auto st = InvalidateTokens(*this); !st) return st;
    hash = std::move(*h);
  }
  auto db = mainDB();
  if (!db) return base::Fail(db.error());
  // Every listed column is overwritten from the object, token links included, so the volunteer
  // should be fully loaded before it is changed and saved. Saving one that holds only an ID and a
  // new e-mail would blank the names and clear isActive.
  base::Result<database::ExecResult> res =
      hash ? (*db)->Exec(kUpdateVolunteerWithPassword, FirstName, LastName, UserName, Email, IsActive ? 1 : 0,
                         EmailAlerts ? 1 : 0, MFARememberMeTokenID, SessionTokenID, EmailTokenID, *hash, ID)
           : (*db)->Exec(kUpdateVolunteer, FirstName, LastName, UserName, Email, IsActive ? 1 : 0, EmailAlerts ? 1 : 0,
                         MFARememberMeTokenID, SessionTokenID, EmailTokenID, ID);
  if (!res) return base::Fail(res.error());
  return {};
}

// The row itself is kept; only the flag changes.
constexpr std::string_view kDeactivateVolunteer = "UPDATE volunteer SET isActive = 0 WHERE id = ?";
// A deactivated account keeps no way back in: its session and its remembered device are cleared.
constexpr std::string_view kClearSignInTokens =
    "UPDATE tokens t JOIN volunteer v ON t.id = v.sessionTokenID OR t.id = v.mfaTokenID "
    "SET t.token = NULL, t.expire = 0 WHERE v.id = ?";

base::Status Volunteer::deactivate(const std::string& clientIP) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // Every early return rolls the transaction back as it goes out of scope.
  if (auto res = tx->Exec(kDeactivateVolunteer, ID); !res) return base::Fail(res.error());
  // The same transaction is passed on, so the flag, the memberships and the tokens change together
  // or not at all.
  if (auto st = removeFromAllFoodbanks(clientIP, *tx); !st) return st;
  if (auto res = tx->Exec(kClearSignInTokens, ID); !res) return base::Fail(res.error());
  // The changes take effect only with this commit, and its failure is the caller's result. The
  // object's own IsActive and token fields are not updated.
  return tx->Commit();
}

base::Status Volunteer::removeFromAllFoodbanks(const std::string& clientIP, database::Tx& tx) {
  // This is the list of approved memberships in active food banks, read through the read-only pool
  // and not through tx.
  auto banks = getFoodbanks();
  if (!banks) return base::Fail(banks.error());
  for (const auto& fb : *banks) {
    // The first failure ends the loop and goes back to the caller, whose transaction then decides
    // what becomes of the removals already made.
    if (auto st = foodbanks::removeVolunteerFromFoodbank_DB(fb.ID, ID, ID, clientIP, &tx); !st) return st;
  }
  return {};
}

constexpr std::string_view kSelectLogin = "SELECT id, passwordHash FROM volunteer WHERE username = ? LIMIT 1";

base::Result<Volunteer> authVolunteerViaUsernameAndPassword_DB(const std::string& userName,
                                                               const std::string& password) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  Volunteer v;
  std::string hash;
  // This read fetches just the id and the hash. The hash stays in a local variable and is not put
  // into the Volunteer.
  if (auto st = (*db)->QueryRow(kSelectLogin, userName).Scan(v.ID, hash); !st) return base::Fail(st.error());
  if (!passwordMatchesHash(password, hash)) return base::Fail(errPasswordMismatch);
  // The rest of the account is loaded only after the password matched, using the ID that the first
  // read filled in.
  if (auto st = v.refreshFromDB(); !st) return base::Fail(st.error());
  return v;
}

constexpr std::string_view kSelectStoredUserName = "SELECT username FROM volunteer WHERE username = ? LIMIT 1";

base::Result<std::string> storedUserName_DB(const std::string& userName) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  std::string stored;
  // The result is the column's own text, not the argument: if the typed "ANNA" reaches an account
  // stored as "anna", "anna" comes back.
  if (auto st = (*db)->QueryRow(kSelectStoredUserName, userName).Scan(stored); !st) return base::Fail(st.error());
  return stored;
}

constexpr std::string_view kSelectIDByEmail = "SELECT id FROM volunteer WHERE email = ? LIMIT 1";

base::Result<int64_t> getVolunteerIDByEmail_DB(const std::string& email) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  int64_t id = 0;
  if (auto st = (*db)->QueryRow(kSelectIDByEmail, email).Scan(id); !st) return base::Fail(st.error());
  return id;
}

base::Result<Volunteer> getVolunteerObjByEmail(const std::string& email) {
  auto id = getVolunteerIDByEmail_DB(email);
  if (!id) return base::Fail(id.error());
  Volunteer v;
  v.ID = *id;
  // A second read by id fills in the remaining fields, so an address without an account already
  // fails in the lookup before it.
  if (auto st = v.refreshFromDB(); !st) return base::Fail(st.error());
  return v;
}

// Testing fbID as well as the group id means that a group of another food bank yields an empty
// list, not its members.
constexpr std::string_view kSelectVolunteersInGroup =
    "SELECT v.id, v.FirstName, v.LastName, v.username, v.email FROM volunteer v "
    "JOIN volunteer_volunteerGroup vg ON vg.idVolunteer = v.id JOIN volunteerGroup g ON g.id = vg.idGroup "
    "WHERE g.id = ? AND g.fbID = ? AND g.deleted_at IS NULL AND v.isActive > 0";

base::Result<std::vector<Volunteer>> getVolunteersInGroup(int64_t groupID, int64_t fbID) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectVolunteersInGroup, groupID, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<Volunteer> {
    // Only five fields are filled. IsActive stays false although the query picks active accounts,
    // and the token links stay empty, so refresh such an object before passing it to
    // saveUpdatesToDB.
    Volunteer v;
    if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email); !st) return base::Fail(st.error());
    return v;
  });
}

// The membership rows belong to the food-bank layer, which keeps one per volunteer and food bank.
base::Status Volunteer::signupToFoodbankByID(int64_t fbID) { return foodbanks::signupVolunteerToFoodbank_DB(ID, fbID); }

constexpr std::string_view kSelectAdminFoodbanks =
    "SELECT foodbankID FROM volunteer_foodbanks WHERE volunteerID = ? AND isAdmin = 1";

base::Result<std::vector<int64_t>> Volunteer::getFoodbanksWhereIAmAdmin() const {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectAdminFoodbanks, ID);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t id = 0;
    if (row.Scan(id)) out.push_back(id);  // an unreadable row is skipped
    return {};
  });
  // A failure of the iteration itself still fails the call, unlike a single row that cannot be
  // read.
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// The same test as the count inside kTokenWithSessionOwnerAndMembership. Change them together, or
// the membership read along with the token would answer differently from BelongsToFB.
constexpr std::string_view kCountApprovedMemberships =
    "SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? AND aproved = 1 AND pending = 0";

base::Result<bool> Volunteer::BelongsToFB(int64_t fbID) const {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountApprovedMemberships, ID, fbID).Scan(n); !st) return base::Fail(st.error());
  // COUNT gives a row even when nothing matches, so a volunteer without a membership gets false
  // and not the no-rows error.
  return n > 0;
}

base::Result<std::vector<foodbanks::FoodBank>> Volunteer::getFoodbanks() const {
  return readFoodBanks(kSelectApprovedFoodbanks, ID, true);
}

base::Result<std::vector<foodbanks::FoodBank>> Volunteer::getAllFoodBanks() const {
  return readFoodBanks(kSelectApprovedOrPendingFoodbanks, ID, true);
}

base::Result<std::vector<foodbanks::FoodBank>> Volunteer::GetAvailableFoodbanks() const {
  return readFoodBanks(kSelectAvailableFoodbanks, ID, false);
}

base::Result<std::optional<foodbanks::FoodBank>> Volunteer::getDefaultFoodbankFromDB() const {
  auto banks = getFoodbanks();
  if (!banks) return base::Fail(banks.error());
  // Two approved food banks leave the choice open just as none does; both give an empty optional,
  // which is a success and not an error.
  if (banks->size() != 1) return std::optional<foodbanks::FoodBank>{};
  return std::optional<foodbanks::FoodBank>(std::move(banks->front()));
}

base::Status Volunteer::validateNewVolunteer() {
  // Both fields are overwritten before any check, so values sent by the client cannot choose an id
  // or an active account. They stay overwritten even when a later check fails.
  IsActive = false;
  ID = 0;
  if (FirstName.empty()) return base::Fail("first name can not be empty");
  if (LastName.empty()) return base::Fail("last name can not be empty");
  if (UserName.empty()) return base::Fail("username can not be empty");
  if (Password.empty()) return base::Fail("password can not be empty");
  if (checkPasswordStrength() < 2) {
    return base::Fail("password must contain at least 1 uppercase letter, 1 lowercase letter, 1 symbol and 1 number");
  }
  if (Email.empty()) return base::Fail("email can not be empty");
  if (auto st = parseEmailAddress(Email); !st) {
    // The parser's message goes to the log only; the caller gets the general text below.
    logging::Plain().Print(fmt::format("volunteer email is invalid. Error {}\n", st.error().message));
    return base::Fail("email must be valid");
  }
  return {};
}

// Bit 0 is what "second factor required" means, so it is OR-ed across the groups rather than
// read from the largest stored value.
constexpr std::string_view kSelectMostRestrictiveMFA =
    "SELECT COALESCE(MAX(g.mfaSettings & 1), 0), COALESCE(MIN(g.mfaRememberDays), 0) FROM volunteer_foodbanks vf "
    "JOIN permissionGroups g ON g.id = vf.permissionGroup WHERE vf.volunteerID = ? AND vf.aproved = 1 AND "
    "vf.pending = 0";

base::Result<MFASettings> Volunteer::getMostRestrictiveMFASettings_DB() const {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  int64_t required = 0, days = 0;
  // Aggregates without GROUP BY return one row even for no groups, and COALESCE turns their NULLs
  // into 0. Take two groups with mfaSettings 1 and 2 and remember periods of 30 and 7 days: the
  // masked bits are 1 and 0, so the result is required with 7 days. The two columns are worked out
  // separately, so the period may come from a group that does not ask for a second factor.
  if (auto st = (*db)->QueryRow(kSelectMostRestrictiveMFA, ID).Scan(required, days); !st) {
    return base::Fail(st.error());
  }
  return MFASettings{required != 0, days};
}

}  // namespace accounts
