#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace appointments {

struct FieldError;
// Ends the request with 400 and {"field", "message", "error"} (the rule twice).
void abortForAppointmentFieldError(http::Context& c, const FieldError& e);

// Passes when the food bank has "appointmentsEnabled" above 0; else 403 with a JSON message.
void VerifyAppointmentsFeatureEnabled_HTTP(http::Context& c);

}  // namespace appointments
