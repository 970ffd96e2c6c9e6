#pragma once
// The process's metrics exported to a fake collector for the life of a test: the export interval is
// long, so what a test counted arrives when it flushes.
#include <stdlib.h>

#include <chrono>

#include "observability/metrics/metrics.h"
#include "observability/otlp/fake_collector.h"

namespace otlptest {

class CollectorMetrics {
 public:
  explicit CollectorMetrics(const FakeCollector& collector) {
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint().c_str(), 1);
    ::setenv("OTEL_METRIC_EXPORT_INTERVAL", "600000", 1);
    metrics::Init();
  }
  ~CollectorMetrics() {
    ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    ::unsetenv("OTEL_METRIC_EXPORT_INTERVAL");
  }
  CollectorMetrics(const CollectorMetrics&) = delete;
  CollectorMetrics& operator=(const CollectorMetrics&) = delete;

  // Exports what was counted and stops the provider.
  bool flush() { return static_cast<bool>(metrics::shutdown(std::chrono::seconds(5))); }
};

}  // namespace otlptest
