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

// Turns the body into a list of strings and checks only its JSON shape. The number of pins, the
// key pattern and repeats are left to putMyNavPins_HTTP.
base::Result<std::vector<std::string>> parsePins(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  if (!body) return base::Fail(body.error());
  if (!body->is_object()) return base::Fail("body must be a JSON object", "json");
  auto it = body->find("pins");
  // A missing or null "pins" is an empty list and not an error, so the body {} reaches the replace
  // call with no keys, just as {"pins": []} does.
  if (it == body->end() || it->is_null()) return std::vector<std::string>{};
  // The message names the JSON type that was found: {"pins": "a"} gives "pins must be a list, but
  // is string".
  if (!it->is_array()) return base::Fail(fmt::format("pins must be a list, but is {}", it->type_name()), "json");
  std::vector<std::string> pins;
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& key = (*it)[i];
    // The keys are checked against the key pattern next.
    if (!key.is_string()) {
      // The index counts from zero, so ["a", 7] is refused with "pins[1] must be a string, but is
      // number".
      return base::Fail(fmt::format("pins[{}] must be a string, but is {}", i, key.type_name()), "json");
    }
    pins.push_back(key.get<std::string>());
  }
  return pins;
}

}  // namespace

void getMyNavPins_HTTP(http::Context& c) {
  // The id falls back to 0 when the request carries none, and the query then runs with 0.
  const int64_t volunteerID = core::RequestVolunteerID(c).value_or(0);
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
  // The count is checked before the loop, so an oversized list costs no pattern matching.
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
    // Repeats are refused, not merged, so the list stored and the list echoed at the end are the
    // one the client sent.
    if (!seen.insert(key).second) {
      c.AbortWithStatusJSON(
          400, pinError(fmt::format("nav_key {} is pinned twice", base::Quoted(key, base::QuoteEscapes::Short))));
      return;
    }
  }
  const int64_t volunteerID = core::RequestVolunteerID(c).value_or(0);
  // A successful call returns the keys it could not find in the catalogue. An empty list therefore
  // means the pins were replaced, and a failed result means a server error.
  auto missing = replaceVolunteerNavPins_DB(volunteerID, *pins);
  if (!missing) {
    return core::AbortLogged(c, 500, "Failed to replace nav pins", "error", missing.error(), "volunteer_id",
                             volunteerID, "pins", static_cast<int64_t>(pins->size()));
  }
  if (!missing->empty()) {
    std::string names;
    // The separator goes before each name except the first: a and b become "a, b".
    for (const auto& k : *missing) names += (names.empty() ? "" : ", ") + k;
    c.AbortWithStatusJSON(400, pinError(fmt::format("not in the nav catalog: {}", names)));
    return;
  }
  // Echoes the submitted keys in their submitted order, without a second read.
  c.JSON(200, nlohmann::ordered_json{{"pins", *pins}});
}

}  // namespace foodbanks
