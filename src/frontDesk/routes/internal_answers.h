#pragma once
// Body reading shared by the guest and manage-link routes of the internal appointments API.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "base/error.h"

namespace http {
class Context;
}

namespace frontDesk {

// The body as a JSON object; none (nothing answered) when it is not one.
std::optional<nlohmann::ordered_json> internalObjectBody(http::Context& c);

}  // namespace frontDesk
