/*
 * Thins out finished spans before they reach the wrapped exporter. Each span is first checked for
 * an HTTP error status, which keeps it regardless of the rate; otherwise its trace id decides, so
 * spans of one trace that reach this test get the same answer. Kept spans are passed on as shared
 * references, and a batch with none left reports success.
 */
#include "observability/tracing/filtering_exporter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace tracing {

constexpr double kDefaultSuccessSampleRate = 0.05;

base::Status FilteringExporter::ExportSpans(otlp::Deadline deadline, const std::vector<otlp::SpanRef>& spans) {
  std::vector<otlp::SpanRef> kept;
  for (const auto& s : spans) {
    if (shouldExport(*s)) kept.push_back(s);
  }
  // Nothing kept: no call to the collector at all.
  if (kept.empty()) return {};
  return exporter->ExportSpans(deadline, kept);
}

base::Status FilteringExporter::Shutdown(otlp::Deadline deadline) { return exporter->Shutdown(deadline); }

nlohmann::ordered_json FilteringExporter::MarshalLog() const {
  return nlohmann::ordered_json{{"Type", "FilteringExporter"}, {"SuccessSampleRate", successSampleRate}};
}

bool FilteringExporter::shouldExport(const otlp::SpanData& span) const {
  if (auto status = httpStatus(span); status && *status >= 400) return true;
  return sampleByTraceID(span);
}

bool FilteringExporter::sampleByTraceID(const otlp::SpanData& span) const {
  const double r = successSampleRate;
  // Written as a negation because any comparison with NaN is false.
  if (!(r > 0)) return false;  // also NaN
  if (r >= 1) return true;
  bool zero = true;
  for (uint8_t b : span.traceID) zero = zero && b == 0;
  if (zero) return false;
  uint64_t x = 0;
  // Reads the last eight bytes as a big-endian fraction of 2^64. At rate 0.05, a first byte of
  // 0x0C followed by zeros gives 12/256 = 0.047 and is kept; 0x0D gives 0.051 and is dropped.
  for (size_t i = 8; i < 16; ++i) x = (x << 8) | span.traceID[i];
  const double v = static_cast<double>(x) * 0x1p-64;
  return r > v;
}

std::optional<int64_t> httpStatus(const otlp::SpanData& span) {
  for (const auto& kv : span.attributes) {
    if (kv.key != "http.status_code" && kv.key != "http.response.status_code") continue;
    if (const auto* i = std::get_if<int64_t>(&kv.value)) return *i;
    if (const auto* s = std::get_if<std::string>(&kv.value)) {
      int64_t n = 0;
      const char* b = s->data();
      const char* e = b + s->size();
      // from_chars doesn't accept a leading plus, so it is skipped by hand.
      if (b != e && *b == '+') ++b;
      auto [p, ec] = std::from_chars(b, e, n);
      if (ec == std::errc{} && p == e && b != e) return n;
    }
  }
  return std::nullopt;
}

double getSuccessSampleRate() {
  const char* raw = std::getenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE");
  if (raw == nullptr || *raw == '\0') return kDefaultSuccessSampleRate;
  // Scan a number from the start of the text; whatever follows it is ignored.
  char* end = nullptr;
  double v = std::strtod(raw, &end);
  if (end == raw) return kDefaultSuccessSampleRate;
  // "0.25x" yields 0.25, but "5%" reads as 5 and falls back to the default.
  if (std::isnan(v) || v < 0 || v > 1) return kDefaultSuccessSampleRate;
  return v;
}

}  // namespace tracing
