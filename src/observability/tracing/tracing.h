#pragma once
// Traces over OTLP. Export is off unless OTEL_EXPORTER_OTLP_ENDPOINT is set.
#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace tracing {

using ShutdownFunc = std::function<base::Status(std::chrono::milliseconds limit)>;

ShutdownFunc Init();

// Opens the server span of each request of an engine named serverName.
http::HandlerFunc Middleware(std::string_view serverName);

}  // namespace tracing
