#pragma once
// What the routes of this subsystem share: the bounds of the texts they bind, and the refusal
// answered with a FoodbankError body.
#include <string>

#include <nlohmann/json.hpp>

#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "http/http.h"

namespace householdOperations {

// The columns the typed texts are compared with or stored in.
inline constexpr http::TextLimit kNameLimit = http::varchar(255);
inline constexpr http::TextLimit kAddressLimit = http::varchar(512);

inline void answerFoodbankError(http::Context& c, int status, const std::string& message) {
  nlohmann::ordered_json body = foodbanks::NewFoodbankError(base::Error(message));
  c.AbortWithStatusJSON(status, body);
}

}  // namespace householdOperations
