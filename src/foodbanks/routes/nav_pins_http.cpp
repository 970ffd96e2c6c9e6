// The signed-in volunteer's pinned navigation pages.
#include <set>

#include <fmt/format.h>

#include "base/quote.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "foodbanks/nav_pages.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"

namespace foodbanks {

namespace {

nlohmann::ordered_json pinError(std::string_view text) { return nlohmann::ordered_json{{"error", text}}; }

int64_t volunteerIDFromRequest(const http::Context& c) {
  auto id = core::getContextObject<int64_t>(c, "volunteerID");
  return id ? *id : 0;
}

base::Result<std::vector<std::string>> parsePins(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body) return base::Fail(body.error());
  try {
    if (!body->is_object()) throw std::runtime_error("body must be a JSON object");
    auto it = body->find("pins");
    if (it == body->end() || it->is_null()) return std::vector<std::string>{};
    return it->get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
}

}  // namespace

void getMyNavPins_HTTP(http::Context& c) {
  const int64_t volunteerID = volunteerIDFromRequest(c);
  auto pins = listVolunteerNavPins_DB(volunteerID);
  if (!pins) {
    return core::AbortLogged(c, 500, "Failed to list nav pins", "error", pins.error(), "volunteer_id", volunteerID);
  }
  c.JSON(200, nlohmann::ordered_json{{"pins", *pins}});
}

void putMyNavPins_HTTP(http::Context& c) {
  auto pins = parsePins(c);
  if (!pins) {
    c.AbortWithStatusJSON(400, pinError(pins.error().message));
    return;
  }
  if (pins->size() > NavMaxPins) {
    c.AbortWithStatusJSON(400, pinError(fmt::format("at most {} pins", NavMaxPins)));
    return;
  }
  std::set<std::string> seen;
  for (const auto& key : *pins) {
    if (!matchesNavKeyPattern(key)) {
      c.AbortWithStatusJSON(
          400, pinError(fmt::format("nav_key {} is not valid", base::Quoted(key, base::QuoteEscapes::Short))));
      return;
    }
    if (!seen.insert(key).second) {
      c.AbortWithStatusJSON(
          400, pinError(fmt::format("nav_key {} is pinned twice", base::Quoted(key, base::QuoteEscapes::Short))));
      return;
    }
  }
  const int64_t volunteerID = volunteerIDFromRequest(c);
  auto missing = replaceVolunteerNavPins_DB(volunteerID, *pins);
  if (!missing) {
    return core::AbortLogged(c, 500, "Failed to replace nav pins", "error", missing.error(), "volunteer_id",
                             volunteerID, "pins", static_cast<int64_t>(pins->size()));
  }
  if (!missing->empty()) {
    std::string names;
    for (const auto& k : *missing) names += (names.empty() ? "" : ", ") + k;
    c.AbortWithStatusJSON(400, pinError(fmt::format("not in the nav catalog: {}", names)));
    return;
  }
  c.JSON(200, nlohmann::ordered_json{{"pins", *pins}});
}

}  // namespace foodbanks
