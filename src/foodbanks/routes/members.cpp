// The member lists of a food bank: members, waiting sign-ups, holders of a permission, and the
// volunteers punched in on the shifts running now.
#include <fmt/format.h>

#include <date/tz.h>

#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "groups/groups.h"
#include "observability/logging/logging.h"

namespace foodbanks {

void to_json(nlohmann::ordered_json& j, const VolunteerShift& vs) {
  j = nlohmann::ordered_json{{"shift", vs.Shift}, {"volunteers", vs.Vols}};
}

namespace {

// Rows of id, FirstName, LastName, username, email, emailAlertsEnabled, isActive.
base::Result<std::vector<accounts::Volunteer>> readVolunteers(std::string_view sql, const database::Args& args,
                                                              bool withGroup) {
  // A read-only connection is enough, as the queries passed in only select.
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<accounts::Volunteer> {
    accounts::Volunteer v;
    int64_t alerts = 0, active = 0;
    // permissionGroup can be NULL, which a plain integer couldn't represent; it ends up as 0
    // below.
    std::optional<int64_t> group;
    // Scan fills its arguments by position, so their order must match the select list. withGroup
    // must be true exactly when the query returns permissionGroup as an eighth column.
    base::Status st = withGroup ? row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts, active, group)
                                : row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts, active);
    if (!st) return base::Fail(st.error());
    // The flags are read as integers and become true for anything above 0.
    v.EmailAlerts = alerts > 0;
    v.IsActive = active > 0;
    v.PermissionGroup = group.value_or(0);
    return v;
  });
}

}  // namespace

// The only query here that goes with withGroup=true, because it ends in permissionGroup. It takes
// approved members whether or not their account is active.
constexpr std::string_view kSelectMembers =
    "SELECT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled, v.isActive, vf.permissionGroup "
    "FROM volunteer v JOIN volunteer_foodbanks vf ON vf.volunteerID = v.id WHERE vf.foodbankID = ? AND vf.aproved = 1";

// Each member carries its volunteer groups in this food bank, read for the whole list at once
// rather than one read per member.
base::Result<std::vector<accounts::Volunteer>> GetVolunteers(const FoodBank& fb) {
  auto members = readVolunteers(kSelectMembers, database::makeArgs(fb.ID), /*withGroup=*/true);
  if (!members) return members;
  auto memberGroups = groups::GetGroupsOfMembers(fb.ID);
  if (!memberGroups) return base::Fail(memberGroups.error());
  for (auto& v : *members) {
    // Members without an entry in the map keep the group list they were built with. The map
    // belongs to this call, so the groups can be moved out instead of copied.
    if (auto it = memberGroups->find(v.ID); it != memberGroups->end()) v.Groups = std::move(it->second);
  }
  return members;
}

// Selects seven columns and no permissionGroup, so its reader passes withGroup=false and
// PermissionGroup comes back as 0.
constexpr std::string_view kSelectWaiting =
    "SELECT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled, v.isActive "
    "FROM volunteer v JOIN volunteer_foodbanks vf ON vf.volunteerID = v.id WHERE vf.foodbankID = ? AND vf.pending = 1";

base::Result<std::vector<accounts::Volunteer>> getNewVolunteers(const FoodBank& fb) {
  return readVolunteers(kSelectWaiting, database::makeArgs(fb.ID), /*withGroup=*/false);
}

// Adds up the permission rows that apply to each volunteer. A NULL groupID or userID matches
// everyone; otherwise it must be the volunteer's own. A group row of 1 and a personal row of 2
// give 3, so the volunteer is listed. With no matching row the sum is NULL, which fails "total >
// 0", so a NULL total never reaches the scan. HAVING is needed because WHERE can't use the alias.
constexpr std::string_view kSelectPermissionHolders =
    "SELECT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled, v.isActive, "
    "(SELECT SUM(p.value) FROM permissions p WHERE p.foodbankID = vf.foodbankID AND p.permissionType = ? "
    "AND (p.groupID IS NULL OR p.groupID = vf.permissionGroup) AND (p.userID IS NULL OR p.userID = v.id)) AS total "
    "FROM volunteer v JOIN volunteer_foodbanks vf ON vf.volunteerID = v.id "
    "WHERE vf.foodbankID = ? AND vf.aproved = 1 AND v.isActive = 1 HAVING total > 0";

base::Result<std::vector<accounts::Volunteer>> GetVolunteersWithPermission(const FoodBank& fb, int64_t permission) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The placeholders are filled in text order: the permission type sits in the subquery and so
  // comes before the food bank.
  auto rows = (*db)->Query(kSelectPermissionHolders, permission, fb.ID);
  if (!rows) return base::Fail(rows.error());
  // Has its own scan because the eighth column is the total, not a permission group;
  // PermissionGroup is therefore not filled in.
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<accounts::Volunteer> {
    accounts::Volunteer v;
    int64_t alerts = 0, active = 0, total = 0;
    if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts, active, total); !st) {
      return base::Fail(st.error());
    }
    // Only a warning: a total of 9 is logged and the volunteer is still returned, while 8 passes
    // quietly.
    if (total > 8) {
      logging::Plain().Print(
          fmt::format("Warning, permissions might be messed up for {}. Permission value is {}\n", v.ID, total));
    }
    v.EmailAlerts = alerts > 0;
    v.IsActive = active > 0;
    return v;
  });
}

// Both ends are inclusive: a shift from 1000 to 2000 is running at 1000 and at 2000. Deleted
// shifts are left out.
constexpr std::string_view kSelectRunningShifts =
    "SELECT id, maxVolunteers, minVolunteers, startUnix, endUnix, foodbankID, role FROM shifts "
    "WHERE foodbankID = ? AND startUnix <= ? AND endUnix >= ? AND deleted_at IS NULL";

base::Result<std::vector<shifts::Shift>> getCurentShifts(const FoodBank& fb) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Read once and bound to both comparisons, so start and end are tested against the same moment.
  const int64_t now = base::NowUnix();
  auto rows = (*db)->Query(kSelectRunningShifts, fb.ID, now, now);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<shifts::Shift> {
    shifts::Shift s;
    if (auto st = row.Scan(s.ShiftID, s.MaxVolunteers, s.MinVolunteers, s.StartUnix, s.EndUnix, s.FoodbankID, s.Role);
        !st) {
      return base::Fail(st.error());
    }
    return s;
  });
}

// An odd number of punches: punched in and not yet out.
constexpr std::string_view kSelectPunchedIn =
    "SELECT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled, v.isActive FROM volunteer v "
    "JOIN (SELECT volunteerID FROM punches WHERE shiftID = ? GROUP BY volunteerID HAVING MOD(COUNT(DISTINCT id), 2) = 1) "
    "p ON p.volunteerID = v.id";

// Punching in, out and in again makes three punches, and 3 mod 2 = 1 puts the volunteer on the
// list; after the next punch, 4 mod 2 = 0 takes them off. The shift ID alone selects the punches,
// so it should come from a shift of this food bank, as it does below.
base::Result<std::vector<accounts::Volunteer>> getCurrneltyPunchedInVolunteers(const FoodBank&, int64_t shiftID) {
  return readVolunteers(kSelectPunchedIn, database::makeArgs(shiftID), /*withGroup=*/false);
}

// Runs one query for the shifts and then one for each shift found. Shifts with nobody punched in
// are left out, so an empty result can also mean that shifts are running without volunteers.
base::Result<std::vector<VolunteerShift>> GetCurrentVolunteerShifts(const FoodBank& fb) {
  auto running = getCurentShifts(fb);
  if (!running) return base::Fail(running.error());
  std::vector<VolunteerShift> out;
  for (auto& s : *running) {
    auto vols = getCurrneltyPunchedInVolunteers(fb, s.ShiftID);
    if (!vols) {
      // Finding no rows is treated like the empty list below; other errors end the whole call, and
      // the shifts gathered so far are not returned.
      if (vols.error().Is(database::ErrNoRows.kind)) continue;
      return base::Fail(vols.error());
    }
    if (vols->empty()) continue;
    // The shift is moved only now, after its ID has been used for the query above.
    out.push_back(VolunteerShift{std::move(s), std::move(*vols)});
  }
  return out;
}

// Reads the times of the whole food bank once, with its own time zone passed along, and then picks
// out the requested volunteers. A volunteer with no time in the range has no key in the map, so
// look IDs up with find and not at().
base::Result<std::map<int64_t, std::vector<shifts::MonthlyVolunteerTime>>> bulkGetMonthlyTimesViaShifts(
    FoodBank& fb, const std::vector<int64_t>& volunteerIDs, int64_t start, int64_t end) {
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  auto times = shifts::GetTotalMonthlyVolunteerTime(fb.ID, *zone, start, end);
  if (!times) return base::Fail(times.error());
  std::map<int64_t, std::vector<shifts::MonthlyVolunteerTime>> out;
  for (int64_t id : volunteerIDs) {
    // Each ID scans the full list, so 100 IDs and 1,200 entries make 120,000 comparisons. Entries
    // keep the order they were read in. IDs should be distinct: with {5, 5}, volunteer 5's entries
    // would be added twice.
    for (const auto& t : *times) {
      if (t.VolunteerID == id) out[id].push_back(t);
    }
  }
  return out;
}

}  // namespace foodbanks
