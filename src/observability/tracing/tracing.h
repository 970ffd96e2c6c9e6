#pragma once
// Traces over OTLP. Export is off unless OTEL_EXPORTER_OTLP_ENDPOINT is set; then every span is
// recorded and the FilteringExporter picks what reaches the collector.
#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "observability/tracing/span.h"

namespace tracing {

using ShutdownFunc = std::function<base::Status(std::chrono::milliseconds limit)>;

// Sets up the process-wide tracer provider (and the database and Redis command spans) when export
// is on; the returned function flushes and stops it.
ShutdownFunc Init();
// Flushes and stops the provider within the limit (at most 5 s); nothing when there is none.
base::Status shutdown(std::chrono::milliseconds limit);

// Opens the server span of each request of an engine named serverName, as a child of the trace
// context the request arrived with.
http::HandlerFunc Middleware(std::string_view serverName);

}  // namespace tracing
