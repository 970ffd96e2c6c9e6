#pragma once
// The steps this subsystem's route groups put before their handlers, and the answers and audit
// every appointment route shares.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace http {
class Context;
}

namespace appointments {

struct appointmentFieldError;

// Passes when the food bank has "appointmentsEnabled" above 0; else 403 with a JSON message.
void VerifyAppointmentsFeatureEnabled_HTTP(http::Context& c);

void checkPermissionManageAppointmentTypes(http::Context& c);
void checkPermissionViewAppointmentQueue(http::Context& c);
void checkPermissionManageAppointmentQueue(http::Context& c);
void checkPermissionManageAppointmentReminderRules(http::Context& c);
void checkPermissionReadAppointmentSettings(http::Context& c);
void checkPermissionManageAppointmentSettings(http::Context& c);

// 400 {"error": message, "field": field, "message": message}.
void abortForAppointmentFieldError(http::Context& c, const appointmentFieldError& e);
// 404 or 409 {"error": text} for a configuration error value; false for any other error.
bool abortForAppointmentConfigError(http::Context& c, const base::Error& e);
// {"error": code, "message": text} for the booking engine's refusals; false for any other error.
bool abortForAppointmentBookingError(http::Context& c, const base::Error& e);
// An optional RFC 3339 time of a request body: null and absent give none; anything else that is
// not a readable time throws, for the handler's "Invalid request".
std::optional<std::chrono::sys_seconds> optionalTimeField(const nlohmann::ordered_json& j, std::string_view key);
// The path parameter as an integer above 0; otherwise 400 {"error": "invalid id"} and none.
std::optional<int64_t> appointmentPathID(http::Context& c, std::string_view name);
// One audit entry "Volunteer %d <subject>" with the records before and after; never fails.
void recordAppointmentConfigAudit(http::Context& c, const std::string& action, const std::string& subject,
                                  const std::optional<nlohmann::ordered_json>& before,
                                  const std::optional<nlohmann::ordered_json>& after);
// 400 {"error": "Invalid request"}.
void abortInvalidRequest(http::Context& c);
// The signed-in volunteer's id, or 0.
int64_t signedInVolunteerID(http::Context& c);

}  // namespace appointments
