#include "donations/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "http/http.h"

namespace donations {

void checkPermissionDonations(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_HANDLE_DONATIONS); }

}  // namespace donations
