#pragma once
#include "http/http.h"

namespace orders {

// Guard of the /internal/order and /internal/appointments groups (CLIENT_ORDER_INTERNAL_API_SECRET).
http::HandlerFunc requiresClientOrderInternalSecret();

}  // namespace orders
