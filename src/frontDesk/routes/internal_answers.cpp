/*
 * Binds a request body as generic JSON and keeps it only when it is an object, leaving the refusal
 * to callers.
 */
#include "frontDesk/routes/internal_answers.h"

#include "foodbanks/nav_pages.h"
#include "http/bind.h"
#include "http/http.h"

namespace frontDesk {

std::optional<nlohmann::ordered_json> internalObjectBody(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

}  // namespace frontDesk
