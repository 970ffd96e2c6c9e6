// The `family` table: household reads by id, by food bank and by external id, the ownership and
// duplicate checks, last checkout times, the online-ordering switch and the month's figures.
#include <fmt/format.h>

#include "base/time_slice.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/dates.h"
#include "families/family.h"
#include "families/family_rows.h"
#include "families/points.h"

namespace families {

// The order must match the Scan in scanFamily, which goes by position. Names are parted by exactly
// a comma and one space, as familyColumns splits on that. The statements below are built from this
// string at start-up, so it has to stay defined above them.
const std::string kFamilyColumnList =
    "id, PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, fbID, FamilySize, OtherInfo, "
    "LastName, lastPointRefresh, lastResetPeriod, refreshDay, onlineOrdersEnabled, nextResetDate, external_id, "
    "fulfillment_mode, pickup_appointment_mode, delivery_appointment_mode";

// Puts the alias before each column for statements that join tables: "f" gives "f.id,
// f.PointsAvailable" and so on. An empty alias returns the list as it is.
std::string familyColumns(std::string_view alias) {
  if (alias.empty()) return kFamilyColumnList;
  std::string out;
  std::string_view rest = kFamilyColumnList;
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
    // At the last column there is no comma, and substr then takes all that is left; the line that
    // moves rest on ends the loop in that case.
    const auto col = rest.substr(0, comma);
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, col);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return out;
}

// A column added to kFamilyColumnList needs its target at the same place here. Members, Groups and
// Tags are not columns and are left alone.
base::Status scanFamily(database::rowScanner& row, Family& f) {
  return row.Scan(f.ID, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants, f.Adults, f.FBID,
                  f.FamilySize, f.OtherInfo, f.LastName, f.LastPointRefresh, f.LastResetPeriod, f.RefreshDay,
                  f.SupportsOnlineOrders, f.NextResetDate, f.ExternalID, f.FulfillmentMode, f.PickupAppointmentMode,
                  f.DeliveryAppointmentMode);
}

// Takes any querier, so a caller can run it on the pool or on a connection it already holds. The
// statement must select the family columns in list order; the first row that fails to scan fails
// the read.
base::Result<std::vector<Family>> readFamilies(database::querier& q, std::string_view sql, const database::Args& args) {
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<Family> {
    Family f;
    if (auto st = scanFamily(row, f); !st) return base::Fail(st.error());
    return f;
  });
}

namespace {

// There is no deleted_at test, so a deleted household can still be fetched, and reloaded by
// Reload.
const std::string kSelectFamilyByID = fmt::format("SELECT {} FROM family WHERE id = ?", kFamilyColumnList);

}  // namespace

base::Result<Family> getFamilyByID_DB(int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  Family f;
  auto row = (*db)->QueryRow(kSelectFamilyByID, familyID);
  if (auto st = scanFamily(row, f); !st) return base::Fail(st.error());
  return f;
}

base::Status Family::Reload() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Read into a separate record so that a failed query or scan leaves this one untouched.
  Family fresh;
  auto row = (*db)->QueryRow(kSelectFamilyByID, ID);
  if (auto st = scanFamily(row, fresh); !st) return st;
  // The assignment below replaces the whole record, so the three lists that do not come from the
  // row are moved across first. They are moved only after the scan has succeeded, or an error
  // would lose them. A new field that is not a column needs the same treatment.
  fresh.Members = std::move(Members);
  fresh.Groups = std::move(Groups);
  fresh.Tags = std::move(Tags);
  *this = std::move(fresh);
  return {};
}

const std::string kSelectFamiliesOfFB =
    fmt::format("SELECT {} FROM family WHERE fbID = ? AND deleted_at IS NULL", kFamilyColumnList);

base::Result<std::vector<Family>> getFamiliesForFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return readFamilies(**db, kSelectFamiliesOfFB, database::makeArgs(fbID));
}

base::Result<std::map<int64_t, Family>> getFamilyMapForFB(int64_t fbID) {
  auto list = getFamiliesForFB_DB(fbID);
  if (!list) return base::Fail(list.error());
  std::map<int64_t, Family> out;
  // Filling the map for a large food bank can take long enough to hold up other coroutines; Step
  // is called once per household for that reason.
  base::fiber::TimeSlice slice;  // a whole food bank's households
  for (auto& f : *list) {
    const int64_t id = f.ID;
    out.emplace(id, std::move(f));
    slice.Step();
  }
  return out;
}

// The households named by the food bank's point history of a window, not the whole food bank: the
// order list of a day reads a few hundred rows.
const std::string kSelectFamiliesOfOrderWindow = fmt::format(
    "SELECT {} FROM family WHERE fbID = ? AND deleted_at IS NULL AND id IN "
    "(SELECT ph.familyID FROM pointHistoryWindow ph WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ?)",
    kFamilyColumnList);

base::Result<std::map<int64_t, Family>> getFamilyMapForOrderWindow_DB(int64_t fbID, int64_t start, int64_t end) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto reader = PointHistoryReader::On(**db);
  if (!reader) return base::Fail(reader.error());
  // The food bank is bound twice, first for the household and then for its history rows. The
  // braces give the reader the same window that the last three arguments spell out.
  const auto read = reader->Statement(kSelectFamiliesOfOrderWindow, {fbID, start, end},
                                      database::makeArgs(fbID, fbID, start, end));
  // Runs the text and arguments the reader returned, on the reader's own connection, and not the
  // constant on the pool.
  auto list = readFamilies(reader->Conn(), read.sql, read.args);
  if (!list) return base::Fail(list.error());
  std::map<int64_t, Family> out;
  for (auto& f : *list) {
    const int64_t id = f.ID;
    out.emplace(id, std::move(f));
  }
  return out;
}

// The left join keeps members without a client account; their userName is null and becomes an
// empty Username.
constexpr std::string_view kSelectMembersOfFamily =
    "SELECT m.id, m.FirstName, m.last_name_override, m.FamilyID, m.emailAlerts, m.email, cd.userName, "
    "m.external_id, m.date_of_birth, m.deleted_at FROM members m LEFT JOIN clientDetail cd ON cd.memberID = m.id "
    "WHERE m.FamilyID = ? AND m.deleted_at IS NULL";

base::Status Family::loadMembers() {
  // Cleared before the connection is asked for, so even a failure there leaves the list empty.
  // After an error, an empty list does not mean a household without members.
  Members.clear();
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectMembersOfFamily, ID);
  if (!rows) return base::Fail(rows.error());
  return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    Member m;
    int64_t emailAlerts = 0;
    std::optional<std::string> userName;
    // Nullable columns are scanned into optionals and turned into text below, so a null date
    // leaves the member's field unset.
    std::optional<database::TimePoint> dateOfBirth, deletedAt;
    if (auto st = row.Scan(m.ID, m.FirstName, m.LastNameOverride, m.FamilyID, emailAlerts, m.Email, userName,
                           m.ExternalID, dateOfBirth, deletedAt);
        !st) {
      return st;
    }
    m.EmailAlerts = emailAlerts > 0;
    m.Username = userName.value_or("");
    if (dateOfBirth) m.DateOfBirth = dateText(*dateOfBirth);
    if (deletedAt) m.DeletedAt = rfc3339UTC(*deletedAt);
    Members.push_back(std::move(m));
    return {};
  });
}

constexpr std::string_view kCountFamilyInFoodbank = "SELECT COUNT(*) FROM family WHERE id = ? AND fbID = ?";

base::Result<bool> doesFamilyBelongToFB_DB(int64_t familyID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  // COUNT gives a row even when nothing matches, so an unknown id comes back as false and not as a
  // no-rows error.
  if (auto st = (*db)->QueryRow(kCountFamilyInFoodbank, familyID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

constexpr std::string_view kSelectLiveMemberIDs = "SELECT id FROM members WHERE FamilyID = ? AND deleted_at IS NULL";

// Reads through the transaction, so members added or deleted earlier in it are taken into account.
base::Result<std::vector<int64_t>> liveMemberIDsForFamily(database::Tx& tx, int64_t familyID) {
  auto rows = tx.Query(kSelectLiveMemberIDs, familyID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanIDs(*rows);
}

// External ids compare exactly: "ab-1" finds neither "AB-1" nor "ab-1 ". The household's own id and
// its members' ids are two indexed lookups; UNION lists a household found by both, or by two of its
// members, once.
const std::string kSearchFamiliesByExternalID = fmt::format(
    "SELECT {0} FROM family f WHERE f.fbID = ? AND {1} AND f.deleted_at IS NULL "
    "UNION SELECT {0} FROM members m JOIN family f ON f.id = m.FamilyID "
    "WHERE {2} AND m.deleted_at IS NULL AND f.fbID = ? AND f.deleted_at IS NULL ORDER BY id",
    familyColumns("f"), database::exactEquals("f.external_id"), database::exactEquals("m.external_id"));

base::Result<std::vector<Family>> searchFamiliesByExternalID_DB(int64_t fbID, const std::string& externalID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The arguments follow the question marks: the first half tests the food bank and then the
  // external id, the second half the member's external id and then the food bank.
  return readFamilies(**db, kSearchFamiliesByExternalID,
                      database::makeArgs(fbID, database::exactArg(externalID), database::exactArg(externalID), fbID));
}

// Addresses match by the column's own comparison rules; deleted households do not count.
constexpr std::string_view kCountFamilyAddress =
    "SELECT COUNT(Address) FROM family WHERE fbID = ? AND Address = ? AND deleted_at IS NULL";

base::Result<bool> CheckIfFamilyAddressExistsInDB(int64_t fbID, const std::string& address) {
  // Asks the main pool, unlike the external id checks, so the answer does not depend on how
  // current the read pool is.
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountFamilyAddress, fbID, address).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// A plain equals sign compares by the column's collation, while the member check below uses the
// exact comparison. The household being saved is excluded by id, so keeping its own external id is
// no duplicate.
constexpr std::string_view kCountFamilyExternalID =
    "SELECT COUNT(*) FROM family WHERE fbID = ? AND external_id = ? AND id <> ? AND deleted_at IS NULL";

base::Result<bool> checkFamilyExternalIDDuplicate_DB(int64_t fbID, const std::string& externalID,
                                                     int64_t excludeFamilyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountFamilyExternalID, fbID, externalID, excludeFamilyID).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// The food bank is reached through the member's household, so members of a deleted household are
// ignored even when they are live themselves.
const std::string kCountMemberExternalID =
    "SELECT COUNT(*) FROM members m JOIN family f ON f.id = m.FamilyID WHERE f.fbID = ? AND " +
    database::exactEquals("m.external_id") + " AND m.id <> ? AND m.deleted_at IS NULL AND f.deleted_at IS NULL";

base::Result<bool> checkMemberExternalIDDuplicate_DB(int64_t fbID, const std::string& externalID,
                                                     int64_t excludeMemberID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st =
          (*db)->QueryRow(kCountMemberExternalID, fbID, database::exactArg(externalID), excludeMemberID).Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

namespace {
// Absent, empty and whitespace-only ids all count as none, so many households can go without one
// and not clash.
bool presentAndNotBlank(const std::optional<std::string>& s) {
  return s && s->find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}
}  // namespace

// Each id that is present costs one query: a household with an id and two members with one needs
// at most three. A failed check returns the error, never a false "no duplicate".
base::Result<bool> hasDuplicateExternalID(int64_t fbID, const Family& f) {
  if (presentAndNotBlank(f.ExternalID)) {
    auto dup = checkFamilyExternalIDDuplicate_DB(fbID, *f.ExternalID, f.ID);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return true;
  }
  for (const auto& m : f.Members) {
    if (!presentAndNotBlank(m.ExternalID)) continue;
    // Passing the member's own id keeps its stored row from counting as a clash when the household
    // is saved again unchanged.
    auto dup = checkMemberExternalIDDuplicate_DB(fbID, *m.ExternalID, m.ID);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return true;
  }
  return false;
}

base::Result<std::map<int64_t, int64_t>> getLastCartCheckoutTimesForFamilies_DB(const std::vector<int64_t>& ids) {
  std::map<int64_t, int64_t> out;
  // An empty IN () is not valid SQL, so no ids means an empty map without a query.
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::string placeholders;
  database::Args args;
  for (int64_t id : ids) {
    // Only the question marks go into the text, "?,?,?" for three ids; the values themselves are
    // bound.
    placeholders += placeholders.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  // Households without such a row get no group and are therefore missing from the map. Callers
  // must treat a missing id as no checkout, not expect a 0.
  const std::string sql = fmt::format(
      "SELECT familyID, MAX(time) FROM pointHistory WHERE familyID IN ({}) AND memberID IS NOT NULL GROUP BY familyID",
      placeholders);
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  if (auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t id = 0, t = 0;
        if (auto s = row.Scan(id, t); !s) return s;
        out[id] = t;
        return {};
      });
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

constexpr std::string_view kSetOnlineOrders = "UPDATE family SET onlineOrdersEnabled = ? WHERE id = ?";

base::Status ToggleOnlineOrdersForFamily_DB(int64_t familyID, bool enabled, database::Tx* tx) {
  // Given a transaction, the update joins it and stands or falls with the caller's other changes.
  // The count of changed rows is not looked at, so an unknown id also returns ok.
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec(kSetOnlineOrders, enabled, familyID);
    if (!r) return base::Fail(r.error());
    return {};
  });
}

// COUNT of a column skips nulls, so an account row without a user name does not count as signed
// up.
constexpr std::string_view kCountClientAccounts =
    "SELECT COUNT(cd.userName) FROM clientDetail cd JOIN members m ON m.id = cd.memberID "
    "WHERE m.FamilyID = ? AND m.deleted_at IS NULL";

// Works from ID alone and asks the database; Members need not be loaded.
base::Result<bool> Family::HasFamilySignedUpForOnlineOrders() const {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountClientAccounts, ID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

constexpr std::string_view kSetLastRefresh = "UPDATE family set lastPointRefresh = ? WHERE id = ?";

base::Status Family::UpdateLastRefreshTime(int64_t unixSeconds) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kSetLastRefresh, unixSeconds, ID);
  if (!r) return base::Fail(r.error());
  // Set only after the update went through, so the record does not claim a refresh the table
  // lacks.
  LastPointRefresh = unixSeconds;
  return {};
}

// The month's rows are read by the food bank and time, then the households they name. A household
// is new when it has a row in the month and none before it (its first row falls in the month).
constexpr std::string_view kCountNewFamilies =
    "SELECT COUNT(*) FROM (SELECT DISTINCT ph.familyID FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID) w "
    "WHERE NOT EXISTS (SELECT 1 FROM pointHistory p WHERE p.familyID = w.familyID AND p.time < ?)";
// DISTINCT makes a household's size count once however often it came: size 4 with three checkouts
// adds 4, not 12. SUM over no rows is null, hence the COALESCE; the cast turns the decimal sum
// into an integer for the scan.
constexpr std::string_view kSumIndividualsServed =
    "SELECT CAST(COALESCE(SUM(s.FamilySize), 0) AS SIGNED) FROM (SELECT DISTINCT f.id, f.FamilySize "
    "FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? "
    "AND f.fbID = ph.foodbankID AND f.deleted_at IS NULL AND ph.memberID IS NOT NULL) s";
// Counts checkout rows and the different households behind them. There is no deleted_at test, so
// orders of households deleted since still count here, though not in the sum above.
constexpr std::string_view kCountOrdersServed =
    "SELECT COUNT(*), COUNT(DISTINCT ph.familyID) FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.foodbankID = ? AND ph.memberID IS NOT NULL AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID";

base::Result<FamilySizeKPIs> getFamilySizeKPIs_DB(int64_t fbID, int64_t monthStart, int64_t monthEnd) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const PointHistoryWindow month{fbID, monthStart, monthEnd};
  auto reader = PointHistoryReader::On(**db);  // the three reads on one connection
  if (!reader) return base::Fail(reader.error());
  // Wraps a failed query in a Row as well, so the error comes out of Scan and each figure below
  // needs just one check.
  auto row = [&](std::string_view sql, database::Args args) {
    auto rows = reader->Query(sql, month, std::move(args));
    return rows ? database::Row(std::move(*rows)) : database::Row(rows.error());
  };
  FamilySizeKPIs k;
  // monthStart is bound twice: as the window's lower bound, and as the moment before which an
  // earlier row makes the household not new. That second test reads pointHistory itself, since the
  // window holds nothing from before the month.
  if (auto st = row(kCountNewFamilies, database::makeArgs(fbID, monthStart, monthEnd, monthStart)).Scan(k.newFamilies);
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = row(kSumIndividualsServed, database::makeArgs(fbID, monthStart, monthEnd)).Scan(k.individualsServed);
      !st) {
    return base::Fail(st.error());
  }
  if (auto st =
          row(kCountOrdersServed, database::makeArgs(fbID, monthStart, monthEnd)).Scan(k.orders, k.familiesServed);
      !st) {
    return base::Fail(st.error());
  }
  // With 12 orders from 5 households this gives 2.4; dividing the integers would give 2. A month
  // without checkouts keeps the default 0 instead of dividing by zero.
  if (k.familiesServed > 0) k.avgVisits = static_cast<double>(k.orders) / static_cast<double>(k.familiesServed);
  return k;
}

}  // namespace families
