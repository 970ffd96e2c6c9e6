/*
 * Filters an uploaded file's name for quoting and sets its answer's headers.
 */
#include "core/uploaded_file.h"

namespace core {

std::string dispositionFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare below 0x20 and vanish.
  for (unsigned char ch : name) {
    if (ch == '"' || ch == '\\' || ch < 0x20 || ch == 0x7f) continue;
    out.push_back(static_cast<char>(ch));
  }
  return out;
}

void setUploadedFileHeaders(http::Context& c) {
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("Content-Security-Policy", "sandbox");
}

}  // namespace core
