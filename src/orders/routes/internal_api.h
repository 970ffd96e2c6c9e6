#pragma once
#include <cstdint>
#include <string_view>

#include "http/http.h"

namespace orders {

// Guard of the /internal/order and /internal/appointments groups (CLIENT_ORDER_INTERNAL_API_SECRET).
http::HandlerFunc requiresClientOrderInternalSecret();

// The query parameter as a decimal integer (an optional sign allowed); 0 when it is absent or not
// an integer.
int64_t queryParamAsInt(const http::Context& c, std::string_view key);

}  // namespace orders
