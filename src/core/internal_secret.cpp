/*
 * Guards routes with a shared secret sent as a bearer token. For each request the handler reads
 * the expected secret from the environment, takes the token out of the Authorization header and
 * compares the two; control then goes on through Next or ends in a 401.
 */
#include "core/internal_secret.h"

#include <cstdlib>
#include <string>

#include <openssl/crypto.h>

#include "core/abort.h"
#include "core/request_params.h"

namespace core {
namespace {

bool startsWithBearer(std::string_view h) {
  constexpr std::string_view kPrefix = "bearer ";
  if (h.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char ch = h[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view bearerToken(std::string_view header) {
  if (!startsWithBearer(header)) return {};
  return trimSpace(header.substr(7));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts count as equal, so the caller has to rule out an empty secret or token first.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::HandlerFunc RequireInternalSecret(InternalSecretGuard guard) {
  // The guard only holds views, and the handler outlives this call, so it keeps its own copies.
  std::string envName(guard.envName);
  std::string notConfigured(guard.notConfiguredLog);
  bool placeholderIsUnset = guard.placeholderIsUnset;
  return [envName, notConfigured, placeholderIsUnset](http::Context& c) {
    const char* raw = std::getenv(envName.c_str());
    std::string_view secret = trimSpace(raw == nullptr ? std::string_view{} : std::string_view{raw});
    if (secret.empty() || (placeholderIsUnset && secret.starts_with("CHANGEME"))) {
      return core::AbortLogged(c, 401, notConfigured);
    }
    std::string header = c.GetHeader("Authorization");
    std::string_view token = bearerToken(header);
    if (token.empty() || !ConstantTimeEquals(token, secret)) {
      c.AbortWithStatus(401);
      return;
    }
    c.Next();
  };
}

}  // namespace core
