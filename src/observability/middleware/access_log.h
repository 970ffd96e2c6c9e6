#pragma once
// One structured "HTTP request" line per request, written after the rest of the chain ran.
#include <string>
#include <string_view>

#include "http/http.h"

namespace middleware {

struct AccessLogOptions {
  // Record only the names of the query parameters instead of the raw query text.
  bool RedactQuery = false;
};

http::HandlerFunc StructuredAccessLogWith(AccessLogOptions options);
// The access log with RedactQuery set.
http::HandlerFunc StructuredAccessLog();

// Distinct parameter names of a raw query, sorted by byte and joined with ","; "" for none.
std::string queryParamNames(std::string_view rawQuery);

// The request path as logged: the segment of a route parameter named "token" or "inviteToken"
// is replaced by ":token" / ":inviteToken", so mailed links never reach the log.
std::string loggedPath(const http::Context& c, std::string_view path);

}  // namespace middleware
