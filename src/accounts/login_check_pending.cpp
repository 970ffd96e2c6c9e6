// PENDING: stands in for the login check until the session layer lands; delete this file then.
// Until it does, every signed-in route is refused as for a missing session.
#include "accounts/account_routes.h"
#include "http/http.h"

namespace accounts {

void requiresVolunteerLogin_HTTP(http::Context& c) { c.AbortWithStatus(401); }

}  // namespace accounts
