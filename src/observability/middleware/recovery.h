#pragma once
// Turns an exception escaping any later step into a logged "Panic recovered" line and a 500
// answer, so that one faulty request never ends the process.
#include "http/http.h"

namespace middleware {

http::HandlerFunc StructuredRecovery();

}  // namespace middleware
