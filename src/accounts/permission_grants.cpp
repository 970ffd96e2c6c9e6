/*
 * Compares submitted permission values with the stored ones and refuses a request that would allow
 * something the signed-in volunteer does not hold. groupListGrants and overrideGrants load the
 * stored side and use newlyAllowed to find the types that turn from not allowed to allowed. Their
 * result has the form refuseUnheldGrants takes, which asks HasPermission about one type after
 * another. Joining the Admin group is a separate test. Both refusing functions have already
 * aborted the request when they give true, so the caller has to stop there.
 */
#include "accounts/permission_grants.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "database/database.h"
#include "http/http.h"

namespace accounts {

// With 20 stored at 2 and 27 at -2, the changes 20=2, 27=2 and 30=-2 give only 27. A type without
// a stored row counts as not allowed. A type listed twice in changes comes out twice, so both
// callers remove duplicates.
std::vector<PERMISSION_ID> newlyAllowed(const PermissionMap& stored, const std::vector<Permission>& changes) {
  std::vector<PERMISSION_ID> out;
  for (const auto& p : changes) {
    if (p.Value <= 0) continue;
    auto it = stored.find(p.TypeID);
    if (it == stored.end() || it->second.Value <= 0) out.push_back(p.TypeID);
  }
  return out;
}

base::Result<std::vector<PERMISSION_ID>> groupListGrants(const std::vector<PermissionGroup>& groups, int64_t fbID) {
  std::set<PERMISSION_ID> out;
  for (const auto& g : groups) {
    PermissionMap stored;
    if (g.ID > 0) {
      auto current = loadPermissionGroupByID_DB(g.ID, fbID);
      if (!current) {
        // A group of another food bank refuses the whole list later; it grants nothing here.
        if (current.error().Is(database::ErrNoRows.kind)) continue;
        return base::Fail(current.error());
      }
      // For an existing group the stored name decides, so an ordinary group submitted under the
      // name "Admin" is still checked.
      if (current->Name == "Admin") continue;
      if (auto st = current->LoadPermissions(); !st) return base::Fail(st.error());
      for (const auto& p : current->Permissions) stored.emplace(p.TypeID, p);
    } else if (g.Name == "Admin") {
      continue;
    }
    // A new group has an empty stored map, so each of its positive values counts as a grant.
    for (PERMISSION_ID id : newlyAllowed(stored, g.Permissions)) out.insert(id);
  }
  return std::vector<PERMISSION_ID>(out.begin(), out.end());
}

base::Result<std::vector<PERMISSION_ID>> overrideGrants(const Volunteer& target, int64_t fbID,
                                                        const std::vector<Permission>& wanted) {
  auto current = target.getUserOverridePermissions(fbID);
  if (!current) return base::Fail(current.error());
  PermissionMap stored;
  for (const auto& p : *current) stored.emplace(p.TypeID, p);
  auto out = newlyAllowed(stored, wanted);
  // std::unique drops only neighbouring equals, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool refuseUnheldGrants(http::Context& c, const std::vector<PERMISSION_ID>& types) {
  for (PERMISSION_ID id : types) {
    auto held = HasPermission(c, id);
    if (held && *held) continue;
    if (!held) {
      // No stored row for the type (not built in, or not set up) reads as not held.
      logging::Info(c.Ctx(), "Permission grant check found no answer", "perm_id", id, "error", held.error());
    }
    const PermissionType* t = LookupPermissionType(id);
    c.AbortWithStatusJSON(403, {{"error", fmt::format("You can not grant permission {} ({}) because you do not hold it.",
                                                      id, t == nullptr ? std::string("unknown") : t->Name)}});
    return true;
  }
  return false;
}

bool refuseAdminGroupByNonAdmin(http::Context& c, const Volunteer& actor, int64_t fbID, int64_t groupID) {
  auto group = loadPermissionGroupByID_DB(groupID, fbID);
  if (!group) {
    core::AbortLogged(c, 500, "Error checking if group belongs to FB", "error", group.error(), "group_id", groupID);
    return true;
  }
  if (group->Name != "Admin") return false;
  auto own = actor.getPermissionGroupAsPtr(fbID);
  if (!own) {
    core::AbortLogged(c, 500, "Error checking if group belongs to FB", "error", own.error(), "group_id", groupID);
    return true;
  }
  // An actor without a group has an empty optional, which never equals a group id, and is refused.
  if (*own == std::optional<int64_t>(groupID)) return false;
  c.AbortWithStatusJSON(403, {{"error", "Only a member of the Admin group can add someone to it."}});
  return true;
}

}  // namespace accounts
