/*
 * Builds the secret guard for the internal ordering routes and reads integers from query
 * parameters.
 */
#include "orders/routes/internal_api.h"

#include <charconv>

#include "core/internal_secret.h"

namespace orders {

http::HandlerFunc requiresClientOrderInternalSecret() {
  return core::RequireInternalSecret(
      {.envName = "CLIENT_ORDER_INTERNAL_API_SECRET",
       .notConfiguredLog = "Client order internal API secret not configured; rejecting internal cart request"});
}

int64_t queryParamAsInt(const http::Context& c, std::string_view key) {
  auto v = c.Query(key);
  if (!v || v->empty()) return 0;
  std::string_view text = *v;
  // from_chars takes a leading minus but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text left over after the digits fails too: 12abc gives 0, as does a number too large for
  // int64.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace orders
