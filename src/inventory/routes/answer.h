#pragma once
// The JSON error answers of this subsystem's routes.
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.h"

namespace inventory {

// MySQL's refusal of a second row under a unique key.
inline constexpr int kDuplicateEntry = 1062;

inline void answerJSON(http::Context& c, int status, const nlohmann::ordered_json& body) { c.JSON(status, body); }

inline void abortWithJSON(http::Context& c, int status, const nlohmann::ordered_json& body) {
  c.AbortWithStatusJSON(status, body);
}

inline void abortWithError(http::Context& c, int status, std::string_view text) {
  c.AbortWithStatusJSON(status, nlohmann::ordered_json{{"error", text}});
}

}  // namespace inventory
