#include "families/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "http/http.h"

namespace families {

void checkPermissionManageLimitRules(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_LIMIT_RULES); }
void CheckPermissionManageFamilyGroups(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_FAMILY_GROUPS);
}

}  // namespace families
