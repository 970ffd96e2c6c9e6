#pragma once
#include "http/http.h"

namespace core {

// GET /healthCheck on the public and the internal listener: the main database first, then Redis.
void checkHealth(http::Context& c);

}  // namespace core
