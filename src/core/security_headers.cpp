/*
 * Adds two fixed response headers and leaves the answer to later handlers.
 */
#include "core/security_headers.h"

namespace core {

void addSecurityHeaders(http::Context& c) {
  c.Header("X-Frame-Options", "SAMEORIGIN");
  c.Header("X-Content-Type-Options", "nosniff");
}

}  // namespace core
