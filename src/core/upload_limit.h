#pragma once
#include <cstddef>

#include "http/http.h"

namespace core {

inline constexpr size_t kMaxUploadBytes = 52'428'800;  // 50 MiB

// Caps the request body at kMaxUploadBytes: the transport stops reading a body that passes it,
// the read fails, and the route's handler chooses the answer. The request continues.
inline constexpr http::BodyLimit limitUploadSize{kMaxUploadBytes};

}  // namespace core
