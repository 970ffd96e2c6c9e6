// Family groups (`family_groups`) and their memberships (`familyGroupJoin`).
#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "families/family.h"
#include "families/family_rows.h"

namespace families {
namespace {

// Three select strings below share this column order. scanGroup reads the two plain lists, while
// the query that puts j.familyID in front has its own Scan in getGroupsForFamiliesInFB_DB. Scan
// fills its targets by position, so a column added or moved here must change in both places at
// once. Each query has to give family_groups the alias g.
constexpr std::string_view kGroupColumns = "g.id, g.foodbankID, g.name, g.description, g.onlineOrders";

base::Status scanGroup(database::rowScanner& row, FamilyGroup& g) {
  return row.Scan(g.ID, g.FoodBankID, g.Name, g.Description, g.OnlineOrders);
}

// A failed handle or query returns early with its own error; a failed row scan goes back to
// ScanAll as a Fail in place of a group.
base::Result<std::vector<FamilyGroup>> readGroups(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<FamilyGroup> {
    FamilyGroup g;
    if (auto st = scanGroup(row, g); !st) return base::Fail(st.error());
    return g;
  });
}

const std::string kSelectGroupsOfFB = fmt::format("SELECT {} FROM family_groups g WHERE g.foodbankID = ?", kGroupColumns);
const std::string kSelectGroupsOfFamily = fmt::format(
    "SELECT {} FROM family_groups g JOIN familyGroupJoin j ON j.groupID = g.id WHERE j.familyID = ?", kGroupColumns);
// The food bank and the deletion mark are both tested on the family row, not on the group. The
// inner joins drop families that belong to no group.
const std::string kSelectGroupsOfLiveFamiliesInFB = fmt::format(
    "SELECT j.familyID, {} FROM familyGroupJoin j JOIN family_groups g ON g.id = j.groupID "
    "JOIN family f ON f.id = j.familyID WHERE f.fbID = ? AND f.deleted_at IS NULL",
    kGroupColumns);

}  // namespace

base::Result<std::vector<FamilyGroup>> GetFamilyGroupsForFoodBank_DB(int64_t fbID) {
  return readGroups(kSelectGroupsOfFB, database::makeArgs(fbID));
}

base::Result<std::vector<FamilyGroup>> GetFamilyGroups_DB(int64_t familyID) {
  return readGroups(kSelectGroupsOfFamily, database::makeArgs(familyID));
}

// Reads the groups of a whole food bank in one query instead of calling GetFamilyGroups_DB per
// family. A family without groups has no key in the map, so callers should use find and take a
// missing key as an empty list.
base::Result<std::map<int64_t, std::vector<FamilyGroup>>> getGroupsForFamiliesInFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectGroupsOfLiveFamiliesInFB, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, std::vector<FamilyGroup>> out;
  if (auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t familyID = 0;
        FamilyGroup g;
        if (auto s = row.Scan(familyID, g.ID, g.FoodBankID, g.Name, g.Description, g.OnlineOrders); !s) return s;
        // operator[] creates the vector on a family's first row, so rows need not arrive sorted: a
        // family in three groups gives three rows, one key and three entries.
        out[familyID].push_back(std::move(g));
        return {};
      });
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

// The reverse map, from group to families. Here the food bank is matched on the group, and a group
// whose families are all deleted gets no key.
base::Result<std::map<int64_t, std::vector<Family>>> getFamiliesForGroupsInFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Built on the first call rather than at namespace scope, so familyColumns does not run during
  // static initialisation, whose order across source files is not fixed.
  static const std::string sql = fmt::format(
      "SELECT j.groupID, {} FROM familyGroupJoin j JOIN family_groups g ON g.id = j.groupID "
      "JOIN family f ON f.id = j.familyID WHERE g.foodbankID = ? AND f.deleted_at IS NULL",
      familyColumns("f"));
  auto rows = (*db)->Query(sql, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, std::vector<Family>> out;
  if (auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t groupID = 0;
        Family f;
        // groupID comes first, then the 20 family columns in the order of kFamilyColumnList; a
        // change to that list must be repeated here, because this read does not go through
        // scanFamily.
        if (auto s = row.Scan(groupID, f.ID, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants,
                              f.Adults, f.FBID, f.FamilySize, f.OtherInfo, f.LastName, f.LastPointRefresh,
                              f.LastResetPeriod, f.RefreshDay, f.SupportsOnlineOrders, f.NextResetDate, f.ExternalID,
                              f.FulfillmentMode, f.PickupAppointmentMode, f.DeliveryAppointmentMode);
            !s) {
          return s;
        }
        out[groupID].push_back(std::move(f));
        return {};
      });
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

constexpr std::string_view kInsertGroup =
    "INSERT INTO family_groups (foodbankID, name, description, onlineOrders) VALUES (?, ?, ?, ?)";

// g.ID is ignored; the id the database assigned is the return value, and the caller's g stays
// unchanged.
base::Result<int64_t> createFamilyGroup_DB(const FamilyGroup& g) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertGroup, g.FoodBankID, g.Name, g.Description, g.OnlineOrders);
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

constexpr std::string_view kSelectGroupByID =
    "SELECT name, description, onlineOrders FROM family_groups WHERE id = ? AND foodbankID = ?";

base::Result<FamilyGroup> getFamilyGroupByID_DB(int64_t groupID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  FamilyGroup g;
  // The query matches on exactly these two values, so they are filled from the arguments and not
  // selected again.
  g.ID = groupID;
  g.FoodBankID = fbID;
  if (auto st = (*db)->QueryRow(kSelectGroupByID, groupID, fbID).Scan(g.Name, g.Description, g.OnlineOrders); !st) {
    return base::Fail(st.error());
  }
  return g;
}

// The food bank is part of the match, so a group id paired with another food bank changes no row.
constexpr std::string_view kUpdateGroup =
    "UPDATE family_groups SET name = ?, description = ?, onlineOrders = ? WHERE id = ? AND foodbankID = ?";

base::Status updateFamilyGroup_DB(const FamilyGroup& g) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateGroup, g.Name, g.Description, g.OnlineOrders, g.ID, g.FoodBankID);
  if (!r) return base::Fail(r.error());
  return {};
}

// INSERT IGNORE downgrades duplicate-key errors to warnings, so where a unique key covers the
// pair, a repeated add succeeds and keeps one row. An ok status means the statement ran, not that
// a row was added.
constexpr std::string_view kAddToGroup = "INSERT IGNORE INTO familyGroupJoin (familyID, groupID) VALUES (?, ?)";
constexpr std::string_view kRemoveFromGroup = "DELETE FROM familyGroupJoin WHERE familyID = ? AND groupID = ?";

// The insert goes through the transaction InTx hands to the lambda, not through a handle of its
// own from GetDB.
base::Status addFamilyToGroup_DB(int64_t familyID, int64_t groupID, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec(kAddToGroup, familyID, groupID);
    if (!r) return base::Fail(r.error());
    return {};
  });
}

// Removing a membership that does not exist deletes zero rows and still succeeds.
base::Status removeFamilyFromGroup_DB(int64_t familyID, int64_t groupID, database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto r = t.Exec(kRemoveFromGroup, familyID, groupID);
    if (!r) return base::Fail(r.error());
    return {};
  });
}

// The literal 0 holds the ninth position, so the columns after it still line up with the shared
// reader. Passing one of these families to buildLimitSelectorCounts would give a family size of 0.
base::Result<std::vector<Family>> getFamiliesInGroup_DB(int64_t groupID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Every column of the list but FamilySize, which stays 0 here.
  static const std::string sql =
      "SELECT f.id, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants, f.Adults, f.fbID, 0, "
      "f.OtherInfo, f.LastName, f.lastPointRefresh, f.lastResetPeriod, f.refreshDay, f.onlineOrdersEnabled, "
      "f.nextResetDate, f.external_id, f.fulfillment_mode, f.pickup_appointment_mode, f.delivery_appointment_mode "
      "FROM family f JOIN familyGroupJoin j ON j.familyID = f.id WHERE j.groupID = ?";
  return readFamilies(**db, sql, database::makeArgs(groupID));
}

// Groups is replaced only after a successful read; on an error the earlier list stays.
base::Status Family::LoadGroups() {
  auto g = GetFamilyGroups_DB(ID);
  if (!g) return base::Fail(g.error());
  Groups = std::move(*g);
  return {};
}

base::Status FamilyGroup::LoadFamilies() {
  auto f = getFamiliesInGroup_DB(ID);
  if (!f) return base::Fail(f.error());
  Families = std::move(*f);
  return {};
}

// The family's own flag decides first and costs no query; otherwise one group with online orders
// is enough.
base::Result<bool> Family::CanOrderOnline() {
  if (SupportsOnlineOrders) return true;
  // A filled Groups is used as it stands, so later membership changes show only after LoadGroups.
  // A list fetched here is kept for the next call.
  if (Groups.empty()) {
    auto g = GetFamilyGroups_DB(ID);
    // A no-rows error counts as having no groups, which leads to false; other errors reach the
    // caller.
    if (!g && !g.error().Is(database::ErrNoRows.kind)) return base::Fail(g.error());
    if (g) Groups = std::move(*g);
  }
  for (const auto& g : Groups) {
    if (g.OnlineOrders) return true;
  }
  return false;
}

}  // namespace families
