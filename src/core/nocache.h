#pragma once
#include "http/http.h"

namespace core {

// A fresh no-cache middleware: removes the request's conditional headers, so no conditional
// answer is produced, and marks the answer as not cacheable; the request continues.
http::HandlerFunc NoCache();

}  // namespace core
