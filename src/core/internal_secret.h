#pragma once
// Bearer shared-secret guard of the internal service API's route groups.
#include <string_view>

#include "http/http.h"

namespace core {

struct InternalSecretGuard {
  std::string_view envName;          // the setting holding the shared secret
  std::string_view notConfiguredLog;  // ERROR record written when the secret is not configured
  bool placeholderIsUnset = false;    // a secret beginning with "CHANGEME" counts as not configured
};

// The secret is read (spaces trimmed) on every request so that it can be rotated without a
// restart. "Authorization: Bearer <secret>" (scheme in any letter case) passes; the comparison
// takes constant time. Everything else answers 401 with an empty body.
http::HandlerFunc RequireInternalSecret(InternalSecretGuard guard);

// The token of an Authorization header value: "Bearer " (scheme in any letter case, then one
// space) followed by the token, trimmed; empty for anything else. Every internal guard reads its
// token with it.
std::string_view bearerToken(std::string_view header);

// Constant-time equality of two texts (length differences leak only the length). Every comparison
// of a secret with a presented value (shared secrets, one-time codes, remember-me tokens, password
// hashes) goes through it.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace core
