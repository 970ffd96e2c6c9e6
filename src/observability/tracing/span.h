#pragma once
// Spans and W3C trace-context propagation for any code of the server. Light: no gRPC here.
//
// A span lives in a logging::Context (its ids in `span`, the live span in `spanHandle`), so that
// log records written with that context carry its trace and span ids. While a span is open on a
// thread it is that thread's current span: database queries and Redis commands run there become
// its children.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "observability/logging/logging.h"
#include "observability/otlp/otlp.h"

namespace tracing {

using otlp::Attributes;
using otlp::KeyValue;
using otlp::SpanKind;
using otlp::StatusCode;

// The propagated identity of a span.
struct SpanContext {
  otlp::TraceID traceID{};
  otlp::SpanID spanID{};
  uint8_t flags = 0;       // bit 0: sampled
  std::string traceState;  // the tracestate header as received (validated)
  bool remote = false;
  bool Valid() const;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// "traceparent": version 00 layout "00-<32 hex>-<16 hex>-<2 hex>", lowercase; a later version may
// append fields after a '-'. All-zero ids, version ff and malformed values give nullopt.
std::optional<SpanContext> ParseTraceParent(std::string_view header);
std::string FormatTraceParent(const SpanContext& sc);
// "tracestate": at most 32 list members key=value; nullopt when invalid (it is then dropped).
std::optional<std::string> ParseTraceState(std::string_view header);

struct SpanState;  // the live span (tracing's own)

class Span {
 public:
  Span() = default;  // not recording: every call is a no-op
  // An owning handle ends the span when it goes away; a borrowed one (SpanFromContext) does not.
  explicit Span(std::shared_ptr<SpanState> s, bool owning = true) : state_(std::move(s)), owning_(owning) {}
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();  // an owning handle ends the span if End was not called

  bool IsRecording() const;
  void SetAttribute(std::string key, otlp::Value value);
  void SetAttributes(const Attributes& attrs);
  // Adds an "exception" event with the error's text (the status is left to SetStatus).
  void RecordError(const base::Error& err);
  void SetStatus(StatusCode code, std::string_view description = {});
  void End();
  SpanContext Context() const;

 private:
  std::shared_ptr<SpanState> state_;
  bool owning_ = true;
};

struct Started {
  logging::Context ctx;  // the caller's context with the new span in it
  Span span;
};

struct StartOptions {
  SpanKind kind = SpanKind::Internal;
  Attributes attributes;
};

// Opens a span named `name` on the tracer `tracerName`, child of the context's span (or of the
// thread's current span when the context has none). With export off the span records nothing and
// the context keeps the span it came with.
Started Start(const logging::Context& ctx, std::string_view tracerName, std::string_view name,
              StartOptions opts = {});

// The span carried by a context, borrowed (not recording when there is none or export is off).
Span SpanFromContext(const logging::Context& ctx);
// Sets attributes on the context's span; nothing when it does not record.
void SetAttributes(const logging::Context& ctx, const Attributes& attrs);

// ---- Propagation: W3C trace context, then W3C baggage -------------------------------------------
using HeaderGetter = std::function<std::optional<std::string_view>(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// Writes "traceparent" (and "tracestate", "baggage" when present) for the context's span.
void Inject(const logging::Context& ctx, const HeaderSetter& set);
// The parent's context with the remote span of "traceparent"/"tracestate" and the "baggage" in it.
logging::Context Extract(const logging::Context& parent, const HeaderGetter& get);

}  // namespace tracing
