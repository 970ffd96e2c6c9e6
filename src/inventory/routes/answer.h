#pragma once
// JSON answers that keep the key order of their records.
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.h"

namespace inventory {

inline void answerJSON(http::Context& c, int status, const nlohmann::ordered_json& body) {
  c.Data(status, "application/json; charset=utf-8",
         body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

inline void abortWithJSON(http::Context& c, int status, const nlohmann::ordered_json& body) {
  c.Abort();
  answerJSON(c, status, body);
}

inline void abortWithError(http::Context& c, int status, std::string_view text) {
  abortWithJSON(c, status, nlohmann::ordered_json{{"error", text}});
}

}  // namespace inventory
