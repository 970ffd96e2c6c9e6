/*
 * Builds the internal partner guard by giving the shared core check its environment name and log
 * text.
 */
#include "partners/routes/internal_api.h"

#include "core/internal_secret.h"

namespace partners {

http::HandlerFunc requiresInternalPartnerSecret() {
  return core::RequireInternalSecret(
      {.envName = "CPP_INTERNAL_API_SECRET",
       .notConfiguredLog = "CPP internal API secret not configured; rejecting internal partner request"});
}

}  // namespace partners
