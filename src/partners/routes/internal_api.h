#pragma once
#include "http/http.h"

namespace partners {

// Guard of the /internal/partner group (CPP_INTERNAL_API_SECRET).
http::HandlerFunc requiresInternalPartnerSecret();

}  // namespace partners
