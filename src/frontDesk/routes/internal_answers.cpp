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

std::optional<appointments::Time> internalOptTime(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) http::bindimpl::throwType(key, "a string", it->type_name());
  auto t = foodbanks::parseRFC3339(it->get<std::string>());
  if (!t) throw std::runtime_error(t.error().message);
  return *t;
}

}  // namespace frontDesk
