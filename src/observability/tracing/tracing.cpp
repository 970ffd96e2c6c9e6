#include "observability/tracing/tracing.h"

namespace tracing {

ShutdownFunc Init() {
  return [](std::chrono::milliseconds) -> base::Status { return {}; };
}

// Without an exporter there is no span to open; the request simply continues.
http::HandlerFunc Middleware(std::string_view) {
  return [](http::Context& c) { c.Next(); };
}

}  // namespace tracing
