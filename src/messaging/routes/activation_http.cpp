// GET /api/activate: the link of the account-activation mail. The token is not consumed, so the
// link works again until it expires.
#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "http/http.h"
#include "messaging/routes/routes.h"
#include "observability/logging/logging.h"

namespace messaging {

void handleEmailActivation(http::Context& c) {
  auto value = c.Query("emailToken");
  if (!value) {
    FB_PLAIN("Query arg {} is missing", "emailToken");
    c.AbortWithStatus(400);
    return;
  }
  auto v = accounts::VerifyToken(*value, accounts::tokenKindEmail);
  if (!v) {
    FB_PLAIN("User token is not valid. Error {}", v.error().message);
    c.AbortWithStatus(400);
    return;
  }
  v->IsActive = true;
  if (auto st = v->saveUpdatesToDB(); !st) {
    FB_PLAIN("Error saving updates for {} to db.Error {}", v->UserName, st.error().message);
    c.AbortWithStatus(500);
    return;
  }
  c.Redirect(302, "/fb/signup_complete");
}

}  // namespace messaging
