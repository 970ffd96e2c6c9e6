#pragma once
// The meter provider. Export is off unless OTEL_EXPORTER_OTLP_ENDPOINT is set.
#include <chrono>
#include <functional>

#include "base/error.h"

namespace metrics {

using ShutdownFunc = std::function<base::Status(std::chrono::milliseconds limit)>;

ShutdownFunc Init();

}  // namespace metrics
