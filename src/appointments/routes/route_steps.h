#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace appointments {

// Passes when the food bank has "appointmentsEnabled" above 0; else 403 with a JSON message.
void VerifyAppointmentsFeatureEnabled_HTTP(http::Context& c);

}  // namespace appointments
