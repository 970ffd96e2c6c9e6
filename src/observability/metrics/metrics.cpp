#include "observability/metrics/metrics.h"

namespace metrics {

ShutdownFunc Init() {
  return [](std::chrono::milliseconds) -> base::Status { return {}; };
}

}  // namespace metrics
