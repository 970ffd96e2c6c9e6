#pragma once
// OTLP export of spans, metrics and log records over gRPC. This header carries the project's own
// plain records only; protobuf and gRPC stay inside this directory's .cpp files.
//
// Exporters read the standard settings: OTEL_EXPORTER_OTLP_ENDPOINT (and the per-signal
// OTEL_EXPORTER_OTLP_{TRACES,METRICS,LOGS}_ENDPOINT), ..._INSECURE, ..._HEADERS, ..._TIMEOUT,
// ..._COMPRESSION and ..._CERTIFICATE.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "observability/logging/logging.h"

namespace otlp {

// An attribute value as OTLP carries it.
using Value = std::variant<std::string, bool, int64_t, double>;

struct KeyValue {
  std::string key;
  Value value;
  KeyValue(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  KeyValue(std::string k, I v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  friend auto operator<=>(const KeyValue&, const KeyValue&) = default;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
using Attributes = std::vector<KeyValue>;

// The entity that produces telemetry ("service.name", ...).
struct Resource {
  Attributes attributes;
  const Value* Find(std::string_view key) const;
};

// The instrumentation scope (tracer, meter or logger name).
struct Scope {
  std::string name;
  std::string version;
};

// The default resource (SDK description and an unknown service name), then the attributes of
// OTEL_SERVICE_NAME and OTEL_RESOURCE_ATTRIBUTES, then `own`; a later source wins on a key.
std::shared_ptr<const Resource> BuildResource(const Attributes& own);

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

enum class SpanKind : int { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : int { Unset = 0, Ok = 1, Error = 2 };

struct SpanEvent {
  int64_t timeUnixNano = 0;
  std::string name;
  Attributes attributes;
};

// A finished span.
struct SpanData {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Scope> scope;
  TraceID traceID{};
  SpanID spanID{};
  SpanID parentSpanID{};  // all zero: a root span
  std::string traceState;
  uint8_t flags = 0;  // W3C trace flags (bit 0: sampled)
  std::string name;
  SpanKind kind = SpanKind::Internal;
  int64_t startUnixNano = 0;
  int64_t endUnixNano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::Unset;
  std::string statusMessage;
};
using SpanRef = std::shared_ptr<const SpanData>;

struct LogRecordData {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Scope> scope;
  int64_t timeUnixNano = 0;
  int64_t observedUnixNano = 0;
  int severityNumber = 0;
  std::string severityText;
  std::string body;
  Attributes attributes;
  TraceID traceID{};  // all zero: logged outside a span
  SpanID spanID{};
  uint8_t flags = 0;
};

// One cumulative sum with its points, one point per attribute set.
struct NumberPoint {
  Attributes attributes;
  int64_t startUnixNano = 0;
  int64_t timeUnixNano = 0;
  std::variant<int64_t, double> value;
};
struct MetricData {
  std::shared_ptr<const Scope> scope;
  std::string name;
  std::string description;
  std::string unit;
  bool monotonic = true;
  std::vector<NumberPoint> points;
};
struct MetricsBatch {
  std::shared_ptr<const Resource> resource;
  std::vector<MetricData> metrics;
};

using Deadline = std::chrono::steady_clock::time_point;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Status ExportSpans(Deadline deadline, const std::vector<SpanRef>& spans) = 0;
  virtual base::Status Shutdown(Deadline deadline) = 0;
};

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  virtual base::Status Export(Deadline deadline, const std::vector<LogRecordData>& records) = 0;
  virtual base::Status Shutdown(Deadline deadline) = 0;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual base::Status Export(Deadline deadline, const MetricsBatch& batch) = 0;
  virtual base::Status Shutdown(Deadline deadline) = 0;
};

enum class Signal { Traces, Metrics, Logs };

// Where and how one signal is sent, from the standard settings.
struct ExporterSettings {
  std::string target;  // host:port for the gRPC channel
  bool insecure = false;
  std::vector<std::pair<std::string, std::string>> headers;  // never logged
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;
  std::string certificateFile;  // trusted roots (PEM); empty: the system's
};
base::Result<ExporterSettings> SettingsFromEnv(Signal signal);

// gRPC exporters over the settings of their signal.
base::Result<std::unique_ptr<SpanExporter>> NewSpanExporter();
base::Result<std::unique_ptr<MetricExporter>> NewMetricExporter();
base::Result<std::unique_ptr<LogExporter>> NewLogExporter();

// Every export error of the background processors goes to this one handler (by default a plain
// log line; tracing's Init installs the structured one).
void SetErrorHandler(std::function<void(const base::Error&)> handler);
void ReportError(const base::Error& err);

// Batching of spans and log records: OTEL_BSP_* / OTEL_BLRP_* settings, or the defaults given.
struct BatchSettings {
  std::chrono::milliseconds scheduleDelay{5000};
  std::chrono::milliseconds exportTimeout{30000};
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 512;
};
BatchSettings BatchSettingsFromEnv(std::string_view prefix, BatchSettings defaults);

// Reads a millisecond setting (a non-negative integer); the fallback when unset or malformed.
std::chrono::milliseconds MillisFromEnv(const char* name, std::chrono::milliseconds fallback);

// Nanoseconds since the Unix epoch.
int64_t UnixNano(std::chrono::system_clock::time_point t);

// The OTLP log handler for structured logging (installed with logging::SetOTLPLogHandlerFactory):
// every record of every level, batched, to the logs collector; nothing when the exporter cannot
// be made.
std::optional<logging::OTLPLogHandler> NewOTLPLogHandler(std::string_view buildVersion);

}  // namespace otlp
