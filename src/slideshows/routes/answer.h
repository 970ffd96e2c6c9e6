#pragma once
// The slideshow routes' JSON refusal: {"error": text}.
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.h"

namespace slideshows {

inline void answerError(http::Context& c, int status, std::string_view text) {
  c.AbortWithStatusJSON(status, nlohmann::ordered_json{{"error", text}});
}

}  // namespace slideshows
