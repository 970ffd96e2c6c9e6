#include "appointments/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"

namespace appointments {

void VerifyAppointmentsFeatureEnabled_HTTP(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "appointmentsEnabled");
  if (flag.found && flag.value > 0) return;
  c.AbortWithStatusJSON(403, {{"error", "appointments feature not enabled"}});
}

}  // namespace appointments
