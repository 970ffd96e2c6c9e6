#pragma once
// The span exporter in front of OTLP: spans of HTTP requests that ended with status 400 or above
// are always kept; every other span only for the fraction of traces chosen by its trace id.
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "observability/otlp/otlp.h"

namespace tracing {

class FilteringExporter : public otlp::SpanExporter {
 public:
  FilteringExporter(std::unique_ptr<otlp::SpanExporter> exporter, double successSampleRate)
      : exporter(std::move(exporter)), successSampleRate(successSampleRate) {}

  base::Status ExportSpans(otlp::Deadline deadline, const std::vector<otlp::SpanRef>& spans) override;
  base::Status Shutdown(otlp::Deadline deadline) override;
  // {"Type": "FilteringExporter", "SuccessSampleRate": rate}
  nlohmann::ordered_json MarshalLog() const;

  bool shouldExport(const otlp::SpanData& span) const;
  bool sampleByTraceID(const otlp::SpanData& span) const;

  std::unique_ptr<otlp::SpanExporter> exporter;
  double successSampleRate;
};

// The first "http.status_code" / "http.response.status_code" attribute that holds an integer (or a
// decimal text).
std::optional<int64_t> httpStatus(const otlp::SpanData& span);

// OTEL_TRACE_SUCCESS_SAMPLE_RATE: a number in [0, 1] read from the start of the text; 0.05 else.
double getSuccessSampleRate();

}  // namespace tracing
