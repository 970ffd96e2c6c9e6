#include "appointments/routes/route_steps.h"

#include "appointments/household_appointments.h"

#include "accounts/permission_check.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"

namespace appointments {

void abortForAppointmentFieldError(http::Context& c, const FieldError& e) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["field"] = e.field;
  body["message"] = e.message;
  body["error"] = e.message;
  c.AbortWithStatusJSON(400, body);
}

void VerifyAppointmentsFeatureEnabled_HTTP(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "appointmentsEnabled");
  if (flag.found && flag.value > 0) return;
  c.AbortWithStatusJSON(403, {{"error", "appointments feature not enabled"}});
}

}  // namespace appointments
