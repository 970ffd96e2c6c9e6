#include "inventory/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "http/http.h"

namespace inventory {

void checkPermissionViewScales(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_SCALES); }
void checkPermissionManageItemGroups(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_ITEM_GROUPS);
}

}  // namespace inventory
