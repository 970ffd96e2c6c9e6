#pragma once
#include "http/http.h"

namespace core {

// Sets "X-Frame-Options: SAMEORIGIN" and "X-Content-Type-Options: nosniff"; the request continues.
void addSecurityHeaders(http::Context& c);

}  // namespace core
