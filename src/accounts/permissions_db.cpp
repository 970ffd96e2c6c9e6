// Storage of the permission model: types, weighted rows, groups and each member's group.
#include <unordered_map>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"

namespace accounts {
namespace {

// Reads made for lists and checks use this read-only handle. Reads that decide what a write does,
// such as those in writeGroupRows and saveFoodbankPermissions_DB, run on the open transaction
// instead, so they see its own writes and hold under its locks.
base::Result<database::DB*> permissionsReadDB() { return database::GetDB(/*readOnly=*/true); }
base::Result<database::DB*> permissionsMainDB() { return database::GetDB(/*readOnly=*/false); }


// Rows of five columns (type id, row id, name, description, value) or four (without the row id).
base::Result<std::vector<Permission>> scanFullPermissionRows(database::Rows& rows, size_t cap,
                                                             bool includePermissionID) {
  std::vector<Permission> out;
  // The capacity is a hint, not a limit: a result with more rows than cap still fits, at the cost
  // of a reallocation.
  out.reserve(cap);
  auto scanned = database::EachRow(rows, [&](database::rowScanner& row) -> base::Status {
    Permission p;
    // Scan fills by position, so the arguments must keep the column order of the SELECT. The
    // four-column shape is for the summed queries, where one result row can stand for several
    // stored rows and so has no single row id; p.ID then keeps its initial value.
    base::Status st = includePermissionID ? row.Scan(p.TypeID, p.ID, p.Name, p.Desc, p.Value)
                                          : row.Scan(p.TypeID, p.Name, p.Desc, p.Value);
    if (!st) return st;
    out.push_back(std::move(p));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

base::Result<std::vector<Permission>> queryPermissions(database::querier& q, std::string_view sql,
                                                       bool includePermissionID, const database::Args& args) {
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  // The creation map's size is a fair estimate because the lists usually hold about one row per
  // permission type.
  return scanFullPermissionRows(*rows, PermissionCreationMap().size(), includePermissionID);
}

// Accepts MFARequired 0 or 1 and MaxRemember from 0 up: {1, 30} and {0, 0} pass, while {2, 30} and
// {1, -1} give errInvalidMFASettings. The group writers call it before their first statement, so a
// bad setting leaves the database untouched.
base::Status validMFA(const MFARequirements& mfa) {
  if ((mfa.MFARequired != 0 && mfa.MFARequired != 1) || mfa.MaxRemember < 0) return base::Fail(errInvalidMFASettings);
  return {};
}

constexpr std::string_view kSelectGroupRows =
    "SELECT t.id, p.id, t.name, t.description, p.value FROM permissions p JOIN permissionTypes t ON t.id = "
    "p.permissionType WHERE p.foodbankID = ? AND p.groupID = ? AND p.userID IS NULL";

// Takes a querier so that the same SELECT serves both the read handle (LoadPermissions) and an
// open transaction (writeGroupRows, loadGroupRowsViaTransaction).
base::Result<std::vector<Permission>> groupRows(database::querier& q, int64_t fbID, int64_t groupID) {
  return queryPermissions(q, kSelectGroupRows, true, database::makeArgs(fbID, groupID));
}

}  // namespace

// ---- Types ---------------------------------------------------------------------------------------

constexpr std::string_view kSelectPermissionTypes = "SELECT id, name, description FROM permissionTypes";

base::Result<std::vector<PermissionType>> getAllPermissionTypes_DB() {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectPermissionTypes);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<PermissionType> {
    PermissionType t;
    if (auto st = row.Scan(t.TypeID, t.Name, t.Desc); !st) return base::Fail(st.error());
    return t;
  });
}

constexpr std::string_view kInsertPermissionType = "INSERT INTO permissionTypes (id, name, description) VALUES (?, ?, ?)";

// The id comes from the caller and is not generated, because permission rows point at a type
// through this very number in permissionType.
base::Status createNewPermissionType(const PermissionType& pType) {
  auto db = permissionsMainDB();
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kInsertPermissionType, pType.TypeID, pType.Name, pType.Desc); !res) {
    return base::Fail(res.error());
  }
  return {};
}

// ---- The check -----------------------------------------------------------------------------------

constexpr std::string_view kSumApplicableRows =
    "SELECT SUM(value) FROM permissions WHERE foodbankID = ? AND permissionType = ? "
    "AND (groupID IS NULL OR groupID = ?) AND (userID IS NULL OR userID = ?) GROUP BY permissionType";

// Adds up the values of the rows that apply to the member: food bank defaults, rows of the
// member's group and the member's own overrides. A stored 1 together with an override of -4 gives
// -3, so the answer is no. An empty groupID compares as NULL, which matches no group row, so just
// the rows without a group count. Because of the GROUP BY, no matching row means no result row,
// which comes back as the Scan error and not as false.
base::Result<bool> checkPermission_DB(int64_t volID, std::optional<int64_t> groupID, int64_t fbID,
                                      PERMISSION_ID permID) {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  int64_t sum = 0;
  if (auto st = (*db)->QueryRow(kSumApplicableRows, fbID, permID, groupID, volID).Scan(sum); !st) {
    return base::Fail(st.error());
  }
  // Strictly above zero: rows that cancel out, such as 1 and -1, deny.
  return sum > 0;
}

constexpr std::string_view kSelectMemberGroup =
    "SELECT permissionGroup FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? LIMIT 1";

// A membership whose permissionGroup is NULL gives id 0 with set false, so callers must look at
// set and not at the id. No membership row at all is a different case: the Scan fails and its
// error is returned.
base::Result<Volunteer::PermissionGroupSetting> Volunteer::getPermissionGroup(int64_t fbID) const {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  std::optional<int64_t> group;
  if (auto st = (*db)->QueryRow(kSelectMemberGroup, ID, fbID).Scan(group); !st) return base::Fail(st.error());
  return PermissionGroupSetting{group.value_or(0), group.has_value()};
}

// Turns the setting into the form the queries bind: an empty optional becomes SQL NULL, whereas
// binding the id 0 would look for a group numbered 0.
base::Result<std::optional<int64_t>> Volunteer::getPermissionGroupAsPtr(int64_t fbID) const {
  auto g = getPermissionGroup(fbID);
  if (!g) return base::Fail(g.error());
  if (!g->set) return std::optional<int64_t>{};
  return std::optional<int64_t>(g->id);
}

// The same sum as in checkPermission_DB, but for all types that have an applicable row, one result
// row per type. The value returned is therefore a total and not a stored value: rows of 1 and 4
// come back as 5. The two WHERE clauses must stay in step, or this list and the check would
// disagree.
constexpr std::string_view kSelectUserPermissions =
    "SELECT p.permissionType, t.name, t.description, SUM(p.value) FROM permissions p JOIN permissionTypes t ON t.id = "
    "p.permissionType WHERE p.foodbankID = ? AND (p.groupID IS NULL OR p.groupID = ?) AND (p.userID IS NULL OR "
    "p.userID = ?) GROUP BY p.permissionType, t.name, t.description";
// Rows worth 4 or -4 count here and others add 0. A type with rows 1 and -4 gives -4, and a type
// with just a row of 1 is still listed, with 0.
constexpr std::string_view kSelectUserOverrides =
    "SELECT p.permissionType, t.name, t.description, SUM(CASE WHEN p.value IN (4, -4) THEN p.value ELSE 0 END) "
    "FROM permissions p JOIN permissionTypes t ON t.id = p.permissionType WHERE p.foodbankID = ? AND (p.groupID IS "
    "NULL OR p.groupID = ?) AND (p.userID IS NULL OR p.userID = ?) GROUP BY p.permissionType, t.name, t.description";

// The group is looked up first because the query needs it; a volunteer with no membership in the
// food bank therefore ends here with that lookup's error. The entries describe sums over several
// rows and carry no row id, so they can't serve as stored rows to update.
base::Result<std::vector<Permission>> Volunteer::getUserPermissions(int64_t fbID) const {
  auto group = getPermissionGroupAsPtr(fbID);
  if (!group) return base::Fail(group.error());
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  return queryPermissions(**db, kSelectUserPermissions, false, database::makeArgs(fbID, *group, ID));
}

// Follows the same path as getUserPermissions and differs just in the query, so the same types are
// listed but with the override part of their sums.
base::Result<std::vector<Permission>> Volunteer::getUserOverridePermissions(int64_t fbID) const {
  auto group = getPermissionGroupAsPtr(fbID);
  if (!group) return base::Fail(group.error());
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  return queryPermissions(**db, kSelectUserOverrides, false, database::makeArgs(fbID, *group, ID));
}

// ---- Lists ---------------------------------------------------------------------------------------

constexpr std::string_view kSelectFoodbankDefaults =
    "SELECT t.id, p.id, t.name, t.description, p.value FROM permissions p JOIN permissionTypes t ON t.id = "
    "p.permissionType WHERE p.foodbankID = ? AND p.groupID IS NULL AND p.userID IS NULL";

// Defaults are the rows with neither a group nor a user. They are read with their row ids, so an
// edited entry can be matched to its row.
base::Result<std::vector<Permission>> getFoodbankPermissions(int64_t fbID) {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  return queryPermissions(**db, kSelectFoodbankDefaults, true, database::makeArgs(fbID));
}

// FbID and ID must be set before the call. Permissions is replaced after the read has succeeded,
// so a failure leaves the previous list in place.
base::Status PermissionGroup::LoadPermissions() {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  auto rows = groupRows(**db, FbID, ID);
  if (!rows) return base::Fail(rows.error());
  Permissions = std::move(*rows);
  return {};
}

// The Admin group is found by its name and not by an id. Four columns are read, so the MFA and
// template fields of the resulting group keep their initial values and say nothing about what is
// stored.
constexpr std::string_view kSelectAdminGroup =
    "SELECT id, foodbankID, name, description FROM permissionGroups WHERE foodbankID = ? AND name = 'Admin'";

// Reading through the caller's transaction lets it find an Admin group that the same transaction
// has inserted but not yet committed. The group's Permissions are not loaded.
base::Result<PermissionGroup> GetAdminPermissionGroup(int64_t fbID, database::Tx* tx) {
  PermissionGroup g;
  auto st = database::InTx(tx, [&](database::Tx& t) -> base::Status {
    return t.QueryRow(kSelectAdminGroup, fbID).Scan(g.ID, g.FbID, g.Name, g.Description);
  });
  if (!st) return base::Fail(st.error());
  return g;
}

base::Result<PermissionGroup> LoadAdminPermissionGroup(int64_t fbID) {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  PermissionGroup g;
  if (auto st = (*db)->QueryRow(kSelectAdminGroup, fbID).Scan(g.ID, g.FbID, g.Name, g.Description); !st) {
    return base::Fail(st.error());
  }
  // LoadPermissions depends on the ID and FbID filled by the scan above, so it has to come second.
  if (auto st = g.LoadPermissions(); !st) return base::Fail(st.error());
  return g;
}

// These names need the table alias g in the query that embeds them. The order is shared with
// scanGroup and with the scan in LoadAllPermissionGroups; a new column has to be added at the same
// place in all three.
constexpr std::string_view kGroupColumns =
    "g.id, g.foodbankID, g.name, g.description, g.mfaSettings, g.mfaRememberDays, g.templateKey, g.templateVersion";

// Leaves Permissions and AssignedVolunteerCount alone, as neither is part of kGroupColumns.
base::Status scanGroup(database::rowScanner& row, PermissionGroup& g) {
  return row.Scan(g.ID, g.FbID, g.Name, g.Description, g.MFADetails.MFARequired, g.MFADetails.MaxRemember,
                  g.TemplateKey, g.TemplateVersion);
}

// The member count is a subquery and not a join, so a group without members still appears, with 0.
// It comes last, after kGroupColumns, which is where the scan expects it. kGroupColumns is a
// compile-time constant, so it is ready when this string is built at start-up.
const std::string kSelectAllGroups = fmt::format(
    "SELECT {}, (SELECT COUNT(*) FROM volunteer_foodbanks vf WHERE vf.foodbankID = g.foodbankID AND "
    "vf.permissionGroup = g.id) FROM permissionGroups g WHERE g.foodbankID = ?",
    kGroupColumns);

constexpr std::string_view kSelectAllGroupRows =
    "SELECT p.groupID, t.id, p.id, t.name, t.description, p.value FROM permissions p JOIN permissionTypes t ON t.id = "
    "p.permissionType WHERE p.foodbankID = ? AND p.groupID IS NOT NULL AND p.userID IS NULL ORDER BY p.groupID, p.id";

// Takes two queries however many groups there are: the groups with their member counts, then the
// permission rows, which are matched to the groups in memory.
base::Result<std::vector<PermissionGroup>> LoadAllPermissionGroups(int64_t fbID) {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectAllGroups, fbID);
  if (!rows) return base::Fail(rows.error());
  auto groups = database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<PermissionGroup> {
    PermissionGroup g;
    if (auto st = row.Scan(g.ID, g.FbID, g.Name, g.Description, g.MFADetails.MFARequired, g.MFADetails.MaxRemember,
                           g.TemplateKey, g.TemplateVersion, g.AssignedVolunteerCount);
        !st) {
      return base::Fail(st.error());
    }
    return g;
  });
  if (!groups) return base::Fail(groups.error());
  std::vector<PermissionGroup> out = std::move(*groups);
  // No groups means nothing to attach rows to, so the second query is skipped.
  if (out.empty()) return out;
  // Every group's rows in one read, handed to their groups.
  auto perms = (*db)->Query(kSelectAllGroupRows, fbID);
  if (!perms) return base::Fail(perms.error());
  std::unordered_map<int64_t, PermissionGroup*> byID;
  // The map holds pointers into out, so out must not grow or be reordered from here until the rows
  // are handed over.
  for (auto& g : out) byID[g.ID] = &g;
  auto scanned = database::EachRow(*perms, [&](database::rowScanner& row) -> base::Status {
    int64_t groupID = 0;
    Permission p;
    if (auto s = row.Scan(groupID, p.TypeID, p.ID, p.Name, p.Desc, p.Value); !s) return s;
    // A row whose group is not in the list is skipped, for example when the group was created
    // between the two reads.
    if (auto it = byID.find(groupID); it != byID.end()) it->second->Permissions.push_back(std::move(p));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

const std::string kSelectGroupByID =
    fmt::format("SELECT {} FROM permissionGroups g WHERE g.id = ? AND g.foodbankID = ?", kGroupColumns);

// Both the id and the food bank must match, so a group id of another food bank gives the same Scan
// error as an unknown id. Permissions stays empty until LoadPermissions is called.
base::Result<PermissionGroup> loadPermissionGroupByID_DB(int64_t groupID, int64_t fbID) {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  PermissionGroup g;
  auto row = (*db)->QueryRow(kSelectGroupByID, groupID, fbID);
  if (auto st = scanGroup(row, g); !st) return base::Fail(st.error());
  return g;
}

constexpr std::string_view kCountGroup = "SELECT COUNT(*) FROM permissionGroups WHERE id = ? AND foodbankID = ?";

// COUNT(*) yields a row even when nothing matches, so a group that is missing or belongs elsewhere
// is a plain false, and an error means the query itself failed.
base::Result<bool> verifyPermissionGroupBelongsToFB_DB(int64_t groupID, int64_t fbID) {
  auto db = permissionsReadDB();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountGroup, groupID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// ---- Writes --------------------------------------------------------------------------------------

constexpr std::string_view kUpdateGroupMFA =
    "UPDATE permissionGroups SET mfaSettings = ?, mfaRememberDays = ? WHERE id = ? AND foodbankID = ?";

// Settings are checked before a connection is asked for. An id that matches no group of the food
// bank updates no row and is not reported as an error.
base::Status setMFARequiremnts_DB(int64_t groupID, int64_t fbID, const MFARequirements& mfa) {
  if (auto st = validMFA(mfa); !st) return st;
  auto db = permissionsMainDB();
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kUpdateGroupMFA, mfa.MFARequired, mfa.MaxRemember, groupID, fbID); !res) {
    return base::Fail(res.error());
  }
  return {};
}

// With a transaction given, the insert becomes part of it and stands or falls with the caller's
// other writes; with null, InTx supplies one for this insert.
base::Status Permission::AddToDB(int64_t fbID, std::optional<int64_t> groupID, std::optional<int64_t> userID,
                                 database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) { return AddToDBViaTransaction(fbID, groupID, userID, t); });
}

constexpr std::string_view kInsertPermission =
    "INSERT INTO permissions (permissionType, value, foodbankID, groupID, userID) VALUES (?, ?, ?, ?, ?)";

// The pair of optionals sets the scope of the row: both empty for a food bank default, a group for
// a group row, a user for an override. CalculatePermissoinValue turns Value into the value stored
// for that scope, and its error stops the insert.
base::Status Permission::AddToDBViaTransaction(int64_t fbID, std::optional<int64_t> groupID,
                                               std::optional<int64_t> userID, database::Tx& tx) {
  auto value = CalculatePermissoinValue(Value, groupID, userID);
  if (!value) return base::Fail(value.error());
  auto res = tx.Exec(kInsertPermission, TypeID, *value, fbID, groupID, userID);
  if (!res) return base::Fail(res.error());
  // With the id filled in, a later UpsertViaTransaction on this object updates the row instead of
  // inserting a second one.
  ID = res->lastInsertId;
  return {};
}

constexpr std::string_view kUpdatePermission = "UPDATE permissions SET value = ?, groupID = ?, userID = ? WHERE id = ?";

// Finds the row by ID and rewrites its scope along with its value. Callers must pass the group and
// user the row already has, since other values would move it to a different scope.
base::Status Permission::UpdateValueInDBViaTransaction(std::optional<int64_t> groupID, std::optional<int64_t> userID,
                                                       database::Tx& tx) {
  auto value = CalculatePermissoinValue(Value, groupID, userID);
  if (!value) return base::Fail(value.error());
  if (auto res = tx.Exec(kUpdatePermission, *value, groupID, userID, ID); !res) return base::Fail(res.error());
  return {};
}

// An ID of 0 marks an entry with no stored row. calculatePermissionsToUpdate relies on this: it
// sets the stored id for an update and 0 for an insert.
base::Status Permission::UpsertViaTransaction(int64_t fbID, std::optional<int64_t> groupID,
                                              std::optional<int64_t> userID, database::Tx& tx) {
  if (ID != 0) return UpdateValueInDBViaTransaction(groupID, userID, tx);
  return AddToDBViaTransaction(fbID, groupID, userID, tx);
}

// The list is not const because inserts write their new row ids back into it. The first failure
// ends the loop and goes to InTx, so the entries after it are not attempted.
base::Status UpsertPermissionBatch(int64_t fbID, std::optional<int64_t> group, std::optional<int64_t> user,
                                   std::vector<Permission>& perms, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    for (auto& p : perms) {
      if (auto st = p.UpsertViaTransaction(fbID, group, user, t); !st) return st;
    }
    return {};
  });
}

base::Status saveFoodbankPermissions_DB(int64_t fbID, const DefaultsDecision& decide) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The lock comes before the read, so two saves of one food bank's defaults follow each other
    // and the second decides on the rows the first left. Reading first would let both decide on
    // the same old rows and insert a type twice.
    if (auto st = foodbanks::lockFoodbankRow_TX(tx, fbID); !st) return st;
    auto stored = queryPermissions(tx, kSelectFoodbankDefaults, true, database::makeArgs(fbID));
    if (!stored) return base::Fail(stored.error());
    // The callback runs inside the transaction with the lock held, so it should be quick. Its
    // error ends the save with nothing written, and an empty list means there is nothing to do.
    auto changes = decide(*stored);
    if (!changes) return base::Fail(changes.error());
    if (changes->empty()) return {};
    return UpsertPermissionBatch(fbID, std::nullopt, std::nullopt, *changes, &tx);
  });
}

constexpr std::string_view kInsertGroup =
    "INSERT INTO permissionGroups (foodbankID, name, description, mfaSettings, mfaRememberDays, templateKey, "
    "templateVersion) VALUES (?, ?, ?, ?, ?, ?, ?)";

// Inserts a group together with its template link, unlike the upsert used by saveGroup, which
// leaves the template columns out. The group row goes first because the permission rows need its
// new ID.
base::Status PermissionGroup::AddToDB(database::Tx* tx) {
  if (auto st = validMFA(MFADetails); !st) return st;
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto res = t.Exec(kInsertGroup, FbID, Name, Description, MFADetails.MFARequired, MFADetails.MaxRemember,
                      TemplateKey, TemplateVersion);
    if (!res) return base::Fail(res.error());
    ID = res->lastInsertId;
    for (auto& p : Permissions) {
      // An entry of 0 neither allows nor denies, and a new group has no earlier row to overwrite,
      // so no row is stored for it.
      if (p.Value == 0) continue;
      if (auto st = p.AddToDBViaTransaction(FbID, ID, std::nullopt, t); !st) return st;
    }
    return {};
  });
}

namespace {

// Writes the difference between the group's stored rows and its Permissions; true when a row changed.
base::Result<bool> writeGroupRows(PermissionGroup& g, database::Tx& tx) {
  // Read through tx and not through the read handle, so the comparison sees the group as this
  // transaction sees it, including a row just inserted by saveGroupInTx.
  auto stored = groupRows(tx, g.FbID, g.ID);
  if (!stored) return base::Fail(stored.error());
  auto oldMap = convertPermissionsArrayToMap(*stored);
  if (!oldMap) return base::Fail(oldMap.error());
  auto newMap = convertPermissionsArrayToMap(g.Permissions);
  if (!newMap) return base::Fail(newMap.error());
  // g.Permissions is taken as the complete wanted list: a stored type missing from it is set to 0,
  // not left as it was.
  auto changes = calculatePermissionsToUpdate(*oldMap, *newMap);
  for (auto& p : changes) {
    if (auto st = p.UpsertViaTransaction(g.FbID, g.ID, std::nullopt, tx); !st) return base::Fail(st.error());
  }
  // saveGroup uses this answer to decide whether the members' cached answers have to go.
  return !changes.empty();
}

// A new group, or the existing group of that name, keeps its name and template columns; the id
// of the row written comes back through LAST_INSERT_ID either way.
constexpr std::string_view kUpsertGroup =
    "INSERT INTO permissionGroups (foodbankID, name, description, mfaSettings, mfaRememberDays) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE description = VALUES(description), mfaSettings = VALUES(mfaSettings), "
    "mfaRememberDays = VALUES(mfaRememberDays), id = LAST_INSERT_ID(id)";
// The name is written too, so this is how a group is renamed. The template columns are not
// mentioned, so the group's link to its template survives an edit.
constexpr std::string_view kUpdateGroup =
    "UPDATE permissionGroups SET name = ?, description = ?, mfaSettings = ?, mfaRememberDays = ? WHERE id = ? AND "
    "foodbankID = ?";

// Inside tx: the group row, then its rows; true when a permission row changed.
base::Result<bool> saveGroupInTx(PermissionGroup& g, bool update, database::Tx& tx) {
  if (auto st = validMFA(g.MFADetails); !st) return base::Fail(st.error());
  if (update) {
    auto res = tx.Exec(kUpdateGroup, g.Name, g.Description, g.MFADetails.MFARequired, g.MFADetails.MaxRemember, g.ID,
                       g.FbID);
    if (!res) return base::Fail(res.error());
  } else {
    auto res = tx.Exec(kUpsertGroup, g.FbID, g.Name, g.Description, g.MFADetails.MFARequired, g.MFADetails.MaxRemember);
    if (!res) return base::Fail(res.error());
    // If the name was already in use, this is the existing group's id, and writeGroupRows then
    // compares with that group's rows. Suppose that group has types 3 and 5 and g lists just 3:
    // type 5 is set to 0.
    g.ID = res->lastInsertId;
  }
  return writeGroupRows(g, tx);
}

// The transaction's result is carried out through changed, since the lambda can return no more
// than a status.
base::Status saveGroup(PermissionGroup& g, bool update) {
  bool changed = false;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto wrote = saveGroupInTx(g, update, tx);
    if (!wrote) return base::Fail(wrote.error());
    changed = *wrote;
    return {};
  });
  if (!st) return st;
  // Done after the transaction has ended: dropping the cached answers earlier would let a
  // concurrent check store the old answer again. A save that touches just the name, description or
  // MFA settings changes no permission answer, so it drops nothing.
  if (changed) bustVolunteersInPermissionGroup(g.FbID, g.ID);
  return {};
}

}  // namespace

// A positive ID selects the update by id; otherwise the group is matched by name within its food
// bank, and ID is filled in by the save.
base::Status PermissionGroup::Upsert() {
  if (ID > 0) return UpdateInDB();
  return saveGroup(*this, false);
}

base::Status PermissionGroup::UpdateInDB() { return saveGroup(*this, true); }

base::Result<std::vector<Permission>> loadGroupRowsViaTransaction(int64_t fbID, int64_t groupID, database::Tx& tx) {
  return groupRows(tx, fbID, groupID);
}

// Here the transaction belongs to the caller, so no cached answers are dropped. A true result
// tells the caller that a permission row changed, so that it can drop them after its commit, in
// the order saveGroup uses.
base::Result<bool> upsertPermissionGroupViaTransaction(PermissionGroup& g, database::Tx& tx) {
  return saveGroupInTx(g, g.ID > 0, tx);
}

constexpr std::string_view kSelectUserOverrideRows =
    "SELECT t.id, p.id, t.name, t.description, p.value FROM permissions p JOIN permissionTypes t ON t.id = "
    "p.permissionType WHERE p.foodbankID = ? AND p.groupID IS NULL AND p.userID = ?";

constexpr std::string_view kLockMembership =
    "SELECT volunteerID FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? FOR UPDATE";

// The list given is the member's complete set of overrides: a stored override whose type is
// missing from it is written with 0. Duplicate types in the list fail before anything is written.
base::Status Volunteer::setUserOverridePermissions(int64_t fbID, const std::vector<Permission>& permissions) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The membership row first, and the overrides read under that lock: two saves of one member's
    // overrides then follow each other, and the second diffs against the rows the first wrote.
    int64_t locked = 0;
    auto lk = tx.QueryRow(kLockMembership, ID, fbID).Scan(locked);
    // Finding no membership row is let through: there is then nothing to lock, and the save goes
    // on. Other errors end it.
    if (!lk && !lk.error().Is(database::ErrNoRows.kind)) return lk;
    auto stored = queryPermissions(tx, kSelectUserOverrideRows, true, database::makeArgs(fbID, ID));
    if (!stored) return base::Fail(stored.error());
    auto oldMap = convertPermissionsArrayToMap(*stored);
    if (!oldMap) return base::Fail(oldMap.error());
    auto newMap = convertPermissionsArrayToMap(permissions);
    if (!newMap) return base::Fail(newMap.error());
    auto changes = calculatePermissionsToUpdate(*oldMap, *newMap);
    if (changes.empty()) return {};
    return UpsertPermissionBatch(fbID, std::nullopt, ID, changes, &tx);
  });
}

// The deletion's first read locks the memberships it clears, so that it names every member the
// clearing below unassigns (an assignment committed while it waits included) and their cached
// answers are dropped; a plain read would fix the snapshot before that assignment.
constexpr std::string_view kSelectGroupMembers =
    "SELECT volunteerID FROM volunteer_foodbanks WHERE foodbankID = ? AND permissionGroup = ? FOR UPDATE";
// NULL is what getPermissionGroup reports as no group set, so these members fall back to the
// defaults and their own overrides.
constexpr std::string_view kClearGroupOfMembers =
    "UPDATE volunteer_foodbanks SET permissionGroup = NULL WHERE foodbankID = ? AND permissionGroup = ?";
constexpr std::string_view kDeleteGroupRows = "DELETE FROM permissions WHERE foodbankID = ? AND groupID = ?";
constexpr std::string_view kDeleteGroup = "DELETE FROM permissionGroups WHERE id = ? AND foodbankID = ?";

// Returns the ids of the members who were in the group, so the caller can drop their cached
// answers once the deletion is committed. An empty list means the group had no members.
base::Result<std::vector<int64_t>> deletePermissionGroup_DB(int64_t groupID, int64_t fbID) {
  std::vector<int64_t> members;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    auto rows = tx.Query(kSelectGroupMembers, fbID, groupID);
    if (!rows) return base::Fail(rows.error());
    auto ids = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      int64_t id = 0;
      if (auto s = row.Scan(id); !s) return s;
      members.push_back(id);
      return {};
    });
    if (!ids) return ids;
    // These two statements bind the food bank first and the group second, while kDeleteGroup below
    // binds them the other way round, which is why it stays out of the loop.
    for (auto sql : {kClearGroupOfMembers, kDeleteGroupRows}) {
      if (auto res = tx.Exec(sql, fbID, groupID); !res) return base::Fail(res.error());
    }
    // The group row goes last, after the memberships and permission rows that refer to it.
    if (auto res = tx.Exec(kDeleteGroup, groupID, fbID); !res) return base::Fail(res.error());
    return {};
  });
  if (!st) return base::Fail(st.error());
  return members;
}

constexpr std::string_view kSetMemberGroup =
    "UPDATE volunteer_foodbanks SET permissionGroup = ? WHERE volunteerID = ? AND foodbankID = ?";

// Changes an existing membership and does not create one. The optional transaction lets the
// assignment commit together with the caller's other changes.
base::Status updateUserPermissionGroup_DB(int64_t groupID, int64_t userID, int64_t fbID, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    if (auto res = t.Exec(kSetMemberGroup, groupID, userID, fbID); !res) return base::Fail(res.error());
    return {};
  });
}

constexpr std::string_view kClearMemberGroup =
    "UPDATE volunteer_foodbanks SET permissionGroup = NULL WHERE volunteerID = ? AND foodbankID = ?";

// Writes NULL and not 0, as a 0 would read back as a group that is set.
base::Status clearPermissionGroup_DB(int64_t userID, int64_t fbID) {
  auto db = permissionsMainDB();
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kClearMemberGroup, userID, fbID); !res) return base::Fail(res.error());
  return {};
}

// ---- Edited lists into row changes ---------------------------------------------------------------

base::Result<PermissionMap> convertPermissionsArrayToMap(const std::vector<Permission>& perms) {
  PermissionMap out;
  for (const auto& p : perms) {
    // emplace refuses a type that is already present. Two entries for one type could carry
    // different values, and the comparison needs exactly one, so the whole list is rejected
    // instead of letting one of them win.
    if (!out.emplace(p.TypeID, p).second) {
      return base::Fail(fmt::format("duplicate permissions detected for permission type {}", p.TypeID), "permissions");
    }
  }
  return out;
}

// Compares two lists by type and returns just the entries to write. Say the stored rows are type 1
// = 1, type 2 = -1 (row 20) and type 3 = 1 (row 30), and the wanted list is type 1 = 1, type 2 = 1
// and type 4 = 1. The result is type 2 = 1 with ID 20, type 4 = 1 with ID 0 and type 3 = 0 with ID
// 30; type 1 is equal and left out.
std::vector<Permission> calculatePermissionsToUpdate(const PermissionMap& oldMap, const PermissionMap& newMap) {
  std::vector<Permission> out;
  for (const auto& [type, wanted] : newMap) {
    auto it = oldMap.find(type);
    if (it != oldMap.end()) {
      if (it->second.Value != wanted.Value) {
        Permission p = wanted;
        // The stored id makes UpsertViaTransaction update this row, whatever id the wanted entry
        // came with.
        p.ID = it->second.ID;
        out.push_back(std::move(p));
      }
    } else if (wanted.Value != 0) {
      Permission p = wanted;
      p.ID = 0;  // a row id the caller sent belongs to no stored row of this kind
      out.push_back(std::move(p));
    }
  }
  // Second pass, for types that have a stored row but are missing from the wanted list. The copy
  // keeps the stored row id, so the row is updated with a value of 0 and not deleted.
  for (const auto& [type, stored] : oldMap) {
    if (newMap.contains(type)) continue;
    Permission p = stored;
    p.Value = 0;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace accounts
