#pragma once
// The guard that stops one volunteer from checking out or deleting a cart another volunteer is
// filling at that moment, unless the user overrides it with ?force=true.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "carts/cart.h"

namespace http {
class Context;
}

namespace carts {

// How long after the last line write a cart counts as being shopped.
inline constexpr std::chrono::seconds activeShoppingWindow{300};

struct ActivelyShoppedResponse {
  std::string Reason = "actively_shopping";
  std::optional<int64_t> LastUpdatedByVolunteerID;
  int64_t SecondsSinceUpdate = 0;
};
void to_json(nlohmann::ordered_json& j, const ActivelyShoppedResponse& r);

// True when it answered 409 (the caller stops); false to go on, after auditing a forced override.
bool guardActivelyShoppedCart(http::Context& c, std::string_view action, int64_t fbID, const std::string& guid,
                              const Cart& cart, int64_t requestingVolunteerID);

}  // namespace carts
