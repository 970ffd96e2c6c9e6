#pragma once
// Nobody grants what they do not hold: the checks the administration routes run before writing a
// value that newly allows a permission, and before putting someone into the Admin group.
#include <cstdint>
#include <vector>

#include "accounts/records/permissions.h"
#include "base/error.h"

namespace http {
class Context;
}

namespace accounts {

struct Volunteer;

// The types that changes newly allow (a positive value where the stored one is not).
std::vector<PERMISSION_ID> newlyAllowed(const PermissionMap& stored, const std::vector<Permission>& changes);
// The types a group list would newly allow in any of its groups (groups named "Admin" are not saved).
base::Result<std::vector<PERMISSION_ID>> groupListGrants(const std::vector<PermissionGroup>& groups, int64_t fbID);
// The types an override list would newly allow the target.
base::Result<std::vector<PERMISSION_ID>> overrideGrants(const Volunteer& target, int64_t fbID,
                                                        const std::vector<Permission>& wanted);

// Answers 403 with a JSON message naming the first type the signed-in volunteer does not hold
// (500 when the check fails) and gives true; false when every type is held.
bool refuseUnheldGrants(http::Context& c, const std::vector<PERMISSION_ID>& types);
// Answers 403 when the group is the food bank's Admin group and the actor is not in it.
bool refuseAdminGroupByNonAdmin(http::Context& c, const Volunteer& actor, int64_t fbID, int64_t groupID);

}  // namespace accounts
