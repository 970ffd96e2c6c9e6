#include "orders/routes/internal_api.h"

#include "core/internal_secret.h"

namespace orders {

http::HandlerFunc requiresClientOrderInternalSecret() {
  return core::RequireInternalSecret(
      {.envName = "CLIENT_ORDER_INTERNAL_API_SECRET",
       .notConfiguredLog = "Client order internal API secret not configured; rejecting internal cart request"});
}

}  // namespace orders
