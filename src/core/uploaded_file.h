#pragma once
// Answers that carry a file a user uploaded: the browser must neither guess another type for it nor
// run it as a page of the API's origin.
#include <string>
#include <string_view>

#include "http/http.h"

namespace core {

// The name without double quotes, backslashes and control characters, for a quoted
// Content-Disposition file name.
std::string dispositionFileName(std::string_view name);

// X-Content-Type-Options: nosniff and Content-Security-Policy: sandbox.
void setUploadedFileHeaders(http::Context& c);

}  // namespace core
