#pragma once
// The permission administration routes of a food bank, the permission-type listings, the template
// routes and the operator-staff template catalogue.
#include <optional>
#include <string_view>

#include "accounts/records/permissions.h"

namespace http {
class Context;
}

namespace accounts {

// Permission wrappers of these routes.
void checkPermissionEditFoodbankPermissions(http::Context& c);
void checkPermissionEditPermissionGroups(http::Context& c);
void checkPermissionAssignUserPermissions(http::Context& c);
void checkPermissionAssignUserToGroup(http::Context& c);

// Run the rest of the chain, then drop cached answers when the final status is 2xx.
void bustVolunteerPermissionCacheMiddleware(http::Context& c);
void bustAllFoodbankPermissionCacheMiddleware(http::Context& c);

void getAllPermissionTypes_HTTP(http::Context& c);
void getPermissionCategories_HTTP(http::Context& c);
void getUserPermissions_HTTP(http::Context& c);
void getFoodbankPermissions_HTTP(http::Context& c);
void setFoodbankPermissions_HTTP(http::Context& c);
void getFoodbankPermissionGroups_HTTP(http::Context& c);
void setFoodbankPermissionGroups_HTTP(http::Context& c);
void setMFARequirementsForGroup_HTTP(http::Context& c);
void deletePermissionGroup_HTTP(http::Context& c);
void handleAssignUserToGroup_HTTP(http::Context& c);
void setUserPermissions(http::Context& c);
void getUserPermissions(http::Context& c);
void getUserOverridePermissions(http::Context& c);

// Templates of a food bank.
void getFoodbankPermissionTemplates_HTTP(http::Context& c);
void instantiatePermissionTemplate_HTTP(http::Context& c);
void resetPermissionGroupToTemplate_HTTP(http::Context& c);

// The operator staff's catalogue.
void getEmployeePermissionTemplates_HTTP(http::Context& c);
void createEmployeePermissionTemplate_HTTP(http::Context& c);
void updateEmployeePermissionTemplate_HTTP(http::Context& c);
void deleteEmployeePermissionTemplate_HTTP(http::Context& c);

// The permission group that the path's "groupID" names, of the request's food bank. Empty when the
// request has been answered instead: 400 for an unreadable id, 404 for a group of another food bank
// or none, 500 for a failed read (loadFailMsg is logged when reading the group itself fails).
std::optional<PermissionGroup> permissionGroupFromPath(http::Context& c, std::string_view loadFailMsg);

}  // namespace accounts
