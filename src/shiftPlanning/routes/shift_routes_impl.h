#pragma once
// What the handlers of shift change planning share: their answers and body reading.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace http {
class Context;
}

namespace shiftPlanning {

// {"error": error, "message": message}.
nlohmann::ordered_json errorMessageBody(std::string_view error, std::string_view message);
// The body as JSON, or none when it cannot be read or parsed.
std::optional<nlohmann::ordered_json> readRequestJSON(http::Context& c);
// 400 "invalid_request".
void answerUnreadableBody(http::Context& c);

}  // namespace shiftPlanning
