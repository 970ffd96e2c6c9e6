#pragma once
// The meter provider and the counters other code records into. Export is off unless
// OTEL_EXPORTER_OTLP_ENDPOINT is set; then sums are exported periodically over OTLP
// (OTEL_METRIC_EXPORT_INTERVAL, 60 s by default), and while it is off a counter costs one branch.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "observability/otlp/otlp.h"

namespace metrics {

using ShutdownFunc = std::function<base::Status(std::chrono::milliseconds limit)>;

ShutdownFunc Init();
// Exports what was counted and stops the provider within the limit (at most 5 s).
base::Status shutdown(std::chrono::milliseconds limit);

struct Instrument;  // the provider's own

// A monotonic 64-bit integer sum. Empty (every Add a no-op) while export is off.
class Counter {
 public:
  Counter() = default;
  // Negative amounts are ignored: a counter only grows.
  void Add(int64_t n, const otlp::Attributes& attrs = {}) const;
  explicit operator bool() const { return inst_ != nullptr; }

 private:
  friend class Meter;
  explicit Counter(std::shared_ptr<Instrument> inst) : inst_(std::move(inst)) {}
  std::shared_ptr<Instrument> inst_;
};

// Instruments of one instrumentation scope ("foodbank/cache").
class Meter {
 public:
  // The same name on the same meter gives the same counter. An invalid instrument name (a letter,
  // then up to 254 letters, digits, '_', '.', '-' or '/') is an error.
  base::Result<Counter> Int64Counter(std::string_view name, std::string_view description = {},
                                     std::string_view unit = {}) const;

 private:
  friend Meter GetMeter(std::string_view name);
  std::string name_;
};

// A meter of the process-wide meter provider.
Meter GetMeter(std::string_view name);

}  // namespace metrics
