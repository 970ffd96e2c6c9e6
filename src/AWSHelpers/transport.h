#pragma once
// The one outbound HTTP call of this directory (libcurl stays inside transport.cpp).
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace AWSHelpers::internal {

struct HTTPRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{0};  // 0: none (a stalled transfer still ends, see transport.cpp)
};

struct HTTPResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string Header(std::string_view lowerName) const;
};

// Transport failures only (kind "s3.transport"); any HTTP status is a response.
base::Result<HTTPResponse> Send(const HTTPRequest& req);

}  // namespace AWSHelpers::internal
