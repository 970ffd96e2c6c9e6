#pragma once
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"

namespace core {

// GET /healthCheck on the public and the internal listener: the main database first, then Redis.
void checkHealth(http::Context& c);

// The health check's PING, for the rate limiter to send in its round trip (SetRequestReadAhead):
// the health check then judges that reply instead of pinging again. Nothing for other routes.
std::optional<std::vector<std::string>> healthCheckReadAhead(const http::Context& c);

}  // namespace core
