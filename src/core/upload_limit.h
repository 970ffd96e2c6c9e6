#pragma once
#include <cstddef>

#include "http/http.h"

namespace core {

inline constexpr size_t kMaxUploadBytes = 52'428'800;  // 50 MiB

// Caps the request body at kMaxUploadBytes: the read that would pass it fails, and the route's
// handler chooses the answer. The request continues.
void limitUploadSize(http::Context& c);

}  // namespace core
