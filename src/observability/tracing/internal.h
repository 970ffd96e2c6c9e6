#pragma once
// The live span and the process-wide tracer provider, shared by this directory's files and tests.
#include <map>
#include <memory>
#include <mutex>

#include "observability/otlp/batcher.h"
#include "observability/tracing/filtering_exporter.h"
#include "observability/tracing/span.h"

namespace tracing {

struct Provider {
  std::shared_ptr<const otlp::Resource> resource;
  std::unique_ptr<FilteringExporter> exporter;
  std::unique_ptr<otlp::Batcher<otlp::SpanRef>> batcher;
  std::mutex scopesMu;
  std::map<std::string, std::shared_ptr<const otlp::Scope>, std::less<>> scopes;

  std::shared_ptr<const otlp::Scope> scope(std::string_view tracerName);
};

struct SpanState {
  SpanContext sc;       // this span's identity; for a non-recording one the remote span's
  std::string baggage;  // the propagated baggage header
  std::shared_ptr<Provider> provider;  // set while recording
  std::mutex mu;
  std::shared_ptr<otlp::SpanData> data;  // recording only, until End
  std::shared_ptr<SpanState> previous;   // the thread's current span before this one began (set once)
  bool ended = false;
};

namespace internal {

const SpanState* stateOf(const logging::Context& ctx);
std::shared_ptr<SpanState> sharedStateOf(const logging::Context& ctx);
logging::Context withState(const logging::Context& ctx, std::shared_ptr<SpanState> state);

// The process-wide provider; empty while export is off.
std::shared_ptr<Provider> provider();
void setProvider(std::shared_ptr<Provider> p);

// Builds a provider over an exporter (Init does this with the OTLP exporter; tests with theirs).
std::shared_ptr<Provider> newProvider(std::unique_ptr<FilteringExporter> exporter,
                                      std::shared_ptr<const otlp::Resource> resource);
// Flushes and stops a provider within the deadline.
base::Status shutdownProvider(Provider& p, otlp::Deadline deadline);

// Records an already finished span (database and Redis events arrive after the fact).
void recordFinished(std::string_view tracerName, std::string name, SpanKind kind,
                    std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration,
                    Attributes attrs, const base::Error* err);

// The hooks of the database pools and the Redis client.
void installInstrumentation();
void uninstallInstrumentation();

}  // namespace internal
}  // namespace tracing
