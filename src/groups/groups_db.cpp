// Storage of volunteer groups and their memberships.
#include <stdexcept>

#include "database/database.h"
#include "database/rows.h"
#include "groups/groups.h"
#include "http/bind.h"

namespace groups {
namespace {

// Runs a group SELECT on a read-only handle. Scan fills its targets by position, so the query must
// select id, fbID, Name, Description and ShiftAlerts in this order. Volunteers is not read here
// and stays null.
base::Result<std::vector<VolunteerGroup>> readGroups(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<VolunteerGroup> {
    VolunteerGroup g;
    // The optional takes a NULL description, which then becomes an empty string, so callers cannot
    // tell NULL from empty.
    std::optional<std::string> desc;
    int64_t alerts = 0;
    if (auto st = row.Scan(g.ID, g.FoodBankID, g.Name, desc, alerts); !st) return base::Fail(st.error());
    g.Description = desc.value_or("");
    g.ShiftAlerts = alerts != 0;
    return g;
  });
}

// Runs one write and drops its result, so a statement that matches no row still counts as success.
base::Status exec(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(sql, args); !res) return base::Fail(res.error());
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VolunteerGroup& g) {
  // The "volunteers" key is written in any case, as null where no one has filled the field.
  j = nlohmann::ordered_json{{"id", g.ID},
                     {"fbID", g.FoodBankID},
                     {"name", g.Name},
                     {"description", g.Description},
                     {"shift_alerts", g.ShiftAlerts},
                     {"volunteers", g.Volunteers}};
}

void from_json(const nlohmann::ordered_json& j, VolunteerGroup& g) {
  if (!j.is_object()) http::refuseBody("a volunteer group must be a JSON object");
  g.ID = http::intField<int64_t>(j, "id");
  g.FoodBankID = http::intField<int64_t>(j, "fbID");
  g.Name = http::textField(j, "name", http::varchar(255));
  g.Description = http::textField(j, "description", http::kTextColumn);
  g.ShiftAlerts = http::boolField(j, "shift_alerts");
  // at() throws on a missing key, hence the contains() test; an absent key leaves null. The value
  // is kept as sent, and no statement below stores it.
  g.Volunteers = j.contains("volunteers") ? j.at("volunteers") : nlohmann::ordered_json();
}

// The column order is the one readGroups scans.
constexpr std::string_view kSelectFoodbankGroups =
    "SELECT id, fbID, Name, Description, ShiftAlerts FROM volunteerGroup WHERE fbID = ? AND deleted_at IS NULL";

base::Result<std::vector<VolunteerGroup>> GetVolunteerGroupsForFoodBank(int64_t fbID) {
  return readGroups(kSelectFoodbankGroups, database::makeArgs(fbID));
}

// The join yields one row per membership. The fbID condition leaves out groups the volunteer has
// at other food banks.
constexpr std::string_view kSelectVolunteerGroups =
    "SELECT g.id, g.fbID, g.Name, g.Description, g.ShiftAlerts FROM volunteerGroup g JOIN volunteer_volunteerGroup vg "
    "ON vg.idGroup = g.id WHERE vg.idVolunteer = ? AND g.fbID = ? AND g.deleted_at IS NULL";

base::Result<std::vector<VolunteerGroup>> GetGroupsForVolunteer(int64_t volunteerID, int64_t fbID) {
  return readGroups(kSelectVolunteerGroups, database::makeArgs(volunteerID, fbID));
}

constexpr std::string_view kSelectGroupsOfMembers =
    "SELECT vg.idVolunteer, g.id, g.fbID, g.Name, g.Description, g.ShiftAlerts FROM volunteerGroup g "
    "JOIN volunteer_volunteerGroup vg ON vg.idGroup = g.id WHERE g.fbID = ? AND g.deleted_at IS NULL";

// A volunteer in no live group has no key in the map, so callers must read a missing key as an
// empty list. The first column is the volunteer, which is why this scans for itself instead of
// using readGroups.
base::Result<std::map<int64_t, std::vector<VolunteerGroup>>> GetGroupsOfMembers(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectGroupsOfMembers, fbID);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, std::vector<VolunteerGroup>> out;
  auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t volunteerID = 0;
    VolunteerGroup g;
    std::optional<std::string> desc;
    int64_t alerts = 0;
    if (auto s = row.Scan(volunteerID, g.ID, g.FoodBankID, g.Name, desc, alerts); !s) return s;
    g.Description = desc.value_or("");
    g.ShiftAlerts = alerts != 0;
    // operator[] creates the list at a volunteer's first row, so the rows may come in any order:
    // (7, A), (9, A), (7, B) gives 7 -> [A, B] and 9 -> [A].
    out[volunteerID].push_back(std::move(g));
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

constexpr std::string_view kInsertGroup =
    "INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts) VALUES (?, ?, ?, ?)";

// Takes the group by value so that the copy can receive its new id and be returned. An ID set by
// the caller is not part of the INSERT and is overwritten.
base::Result<VolunteerGroup> InsertVolunteerGroup(VolunteerGroup g) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto res = (*db)->Exec(kInsertGroup, g.FoodBankID, g.Name, g.Description, g.ShiftAlerts ? 1 : 0);
  if (!res) return base::Fail(res.error());
  g.ID = res->lastInsertId;
  return g;
}

constexpr std::string_view kUpdateGroup =
    "UPDATE volunteerGroup SET fbID = ?, Name = ?, Description = ?, ShiftAlerts = ? WHERE id = ?";

// Matches on the id alone and also writes fbID, so the caller must first make sure that the group
// belongs to that food bank; the update route does so with VerifyVolunteerGroupBelongsToFB_HTTP.
base::Status UpdateVolunteerGroup(const VolunteerGroup& g) {
  return exec(kUpdateGroup, database::makeArgs(g.FoodBankID, g.Name, g.Description, g.ShiftAlerts ? 1 : 0, g.ID));
}

constexpr std::string_view kInsertMember = "INSERT INTO volunteer_volunteerGroup (idVolunteer, idGroup) VALUES (?, ?)";

// Stores the pair without comparing the food banks of the two ids; the route runs both membership
// checks before it gets here.
base::Status InsertVolunteerToGroup(int64_t volunteerID, int64_t groupID) {
  return exec(kInsertMember, database::makeArgs(volunteerID, groupID));
}

constexpr std::string_view kDeleteMember = "DELETE FROM volunteer_volunteerGroup WHERE idVolunteer = ? AND idGroup = ?";

// Removing someone who is not a member deletes no row and succeeds, so the call can be repeated.
base::Status DeleteVolunteerFromGroup(int64_t volunteerID, int64_t groupID) {
  return exec(kDeleteMember, database::makeArgs(volunteerID, groupID));
}

constexpr std::string_view kCountGroup = "SELECT COUNT(*) FROM volunteerGroup WHERE id = ? AND fbID = ?";

base::Result<bool> VolunteerGroupBelongsToFoodBank(int64_t groupID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  // COUNT(*) yields a row even when nothing matches, so an unknown group reads as 0 and false, and
  // an error here means that the query itself failed.
  if (auto st = (*db)->QueryRow(kCountGroup, groupID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

}  // namespace groups
