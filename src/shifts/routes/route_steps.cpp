#include "shifts/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "http/http.h"

namespace shifts {

void checkPermissionManageAnonymousVolunteers(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_ANONYMOUS_VOLUNTEERS);
}

}  // namespace shifts
