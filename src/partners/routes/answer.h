#pragma once
// The JSON error answers of the partner routes.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.h"

namespace partners {

inline constexpr int kDuplicateEntry = 1062;

inline void abortWithError(http::Context& c, int status, std::string_view text) {
  c.AbortWithStatusJSON(status, nlohmann::ordered_json{{"error", text}});
}

// The request's JSON body as T; on failure 400 with {"error": the binding text}, and none.
template <class T>
std::optional<T> bindBody(http::Context& c) {
  auto req = c.BindJSON<T>();
  if (!req) {
    abortWithError(c, 400, req.error().message);
    return std::nullopt;
  }
  return std::move(*req);
}

}  // namespace partners
