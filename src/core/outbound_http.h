#pragma once
// Outbound HTTP requests to the outside services (instance metadata, geocoding). libcurl stays in
// the .cpp so that callers compile without it.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"

namespace core {

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero means no limit.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds timeout{0};
  // Zero means no limit. Past it the answer arrives cut and the rest is left unread.
  size_t maxBodyBytes = 0;
  // The caller's limit: the request is not started once it has passed and is cut off when it
  // passes, whichever of it and timeout comes first. A cancellation is seen before the start only.
  base::Deadline deadline;
};

struct OutboundResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body stopped at maxBodyBytes
};

// Sends the request and reads the answer (up to maxBodyBytes). Fails (kind "http.outbound") when the request
// cannot be made, sent or read, or runs past its limit; any status the peer answers is a result.
// Error texts never carry the URL, which may hold a key.
base::Result<OutboundResponse> DoOutboundRequest(const OutboundRequest& req);

}  // namespace core
