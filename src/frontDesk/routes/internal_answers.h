#pragma once
// Answers the internal appointments API shares between its member, guest and manage-link routes.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "base/error.h"

namespace http {
class Context;
}

namespace frontDesk {

// {"error": code, "message": text} (404 or 409) for a known booking refusal; false, answering
// nothing, for any other error.
bool abortForInternalAppointmentError(http::Context& c, const base::Error& e);
// The body as a JSON object; none (nothing answered) when it is not one.
std::optional<nlohmann::ordered_json> internalObjectBody(http::Context& c);
// An optional RFC 3339 time field: absent and null give none; anything else unreadable throws.
std::optional<appointments::Time> internalOptTime(const nlohmann::ordered_json& j, std::string_view key);

}  // namespace frontDesk
