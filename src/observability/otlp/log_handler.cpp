// The bridge from structured logging to OTLP logs: every record, of every level, is batched to the
// collector with the trace context of the record's span.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "observability/instanceid/instanceid.h"
#include "observability/otlp/batcher.h"
#include "observability/otlp/otlp.h"

namespace otlp {
namespace {

constexpr std::string_view kScopeName = "Ostrevan";

// One pipeline is shared by the root handler, the handlers derived from it and the shutdown
// closure. Member order matters: members are destroyed in reverse, so the batcher goes before the
// exporter that its export callback points to.
struct LogPipeline {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Scope> scope;
  std::unique_ptr<LogExporter> exporter;
  std::unique_ptr<Batcher<LogRecordData>> batcher;
};

// Maps each logging alternative to one of the four types OTLP attributes have here. A duration
// becomes its nanosecond count, so 2 ms is sent as the integer 2000000, and a time becomes
// nanoseconds since the Unix epoch.
Value convert(const logging::Value& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, double>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return static_cast<int64_t>(x.count());
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          return UnixNano(x);
        } else if constexpr (std::is_same_v<T, logging::ErrorValue>) {
          return x.text;
        } else {
          // The remaining alternative is a pointer to JSON. It travels as serialized text because
          // Value has no nested form, and a null pointer becomes the text "null".
          return x ? x->dump() : std::string("null");
        }
      },
      v);
}

// Severity numbers follow the levels: DEBUG 5, INFO 9, WARN 13, ERROR 17.
int severityOf(logging::Level l) { return static_cast<int>(l) + 9; }

// Handlers don't change their own members: WithAttrs and WithGroup return new handlers over the
// same pipeline, so a parent is unaffected by what its children add.
class OTLPHandler : public logging::Handler {
 public:
  OTLPHandler(std::shared_ptr<LogPipeline> p, Attributes attrs, std::string prefix)
      : pipe_(std::move(p)), attrs_(std::move(attrs)), prefix_(std::move(prefix)) {}

  // The collector gets every level; LOG_LEVEL filters only the JSON output.
  bool Enabled(const logging::Context&, logging::Level) const override { return true; }

  // Builds a self-contained record and queues it. The success returned covers only the hand-over
  // to the batcher, not the export, which happens later.
  base::Status Handle(const logging::Context& ctx, const logging::Record& record) override {
    LogRecordData d;
    d.resource = pipe_->resource;
    d.scope = pipe_->scope;
    d.timeUnixNano = UnixNano(record.time);
    d.observedUnixNano = UnixNano(base::Now());
    d.severityNumber = severityOf(record.level);
    d.severityText = std::string(logging::LevelName(record.level));
    d.body = record.message;
    d.attributes.reserve(attrs_.size() + record.attrs.size());
    // This assignment replaces the whole list, so it must come before the record's own attributes
    // are appended.
    d.attributes = attrs_;
    for (const auto& a : record.attrs) d.attributes.emplace_back(prefix_ + a.key, convert(a.value));
    if (ctx.span.Valid()) {
      d.traceID = ctx.span.traceID;
      d.spanID = ctx.span.spanID;
      d.flags = ctx.span.sampled ? 1 : 0;
    }
    pipe_->batcher->Add(std::move(d));
    return {};
  }

  // Keys get the prefix in force now and keep it. After WithGroup("http"), adding "status" stores
  // "http.status"; a later group doesn't rename it.
  std::shared_ptr<logging::Handler> WithAttrs(const logging::Attrs& attrs) const override {
    Attributes next = attrs_;
    for (const auto& a : attrs) next.emplace_back(prefix_ + a.key, convert(a.value));
    return std::make_shared<OTLPHandler>(pipe_, std::move(next), prefix_);
  }

  // Groups become dotted key prefixes.
  std::shared_ptr<logging::Handler> WithGroup(std::string_view name) const override {
    // An empty name adds no level; appending it would leave a stray dot in every later key.
    if (name.empty()) return std::make_shared<OTLPHandler>(pipe_, attrs_, prefix_);
    return std::make_shared<OTLPHandler>(pipe_, attrs_, prefix_ + std::string(name) + ".");
  }

 private:
  std::shared_ptr<LogPipeline> pipe_;
  Attributes attrs_;
  std::string prefix_;
};

}  // namespace

std::optional<logging::OTLPLogHandler> NewOTLPLogHandler(std::string_view buildVersion) {
  auto ctx = logging::Context::Background();
  const char* endpoint = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') return std::nullopt;

  auto exporter = NewLogExporter();
  if (!exporter) {
    logging::Error(ctx, "OpenTelemetry log export disabled: failed to create OTLP log exporter", "error",
                   exporter.error());
    return std::nullopt;
  }
  auto pipe = std::make_shared<LogPipeline>();
  pipe->resource =
      BuildResource({{"service.version", std::string(buildVersion)}, {"service.instance.id", instanceid::Get()}});
  pipe->scope = std::make_shared<const Scope>(Scope{std::string(kScopeName), ""});
  pipe->exporter = std::move(*exporter);
  // The callback takes a raw pointer because capturing the shared pipeline would form a cycle:
  // pipeline, batcher, callback, pipeline.
  LogExporter* raw = pipe->exporter.get();
  // The 1000 ms delay is only the default here; OTEL_BLRP_SCHEDULE_DELAY still overrides it.
  pipe->batcher = std::make_unique<Batcher<LogRecordData>>(
      BatchSettingsFromEnv("OTEL_BLRP_", BatchSettings{.scheduleDelay = std::chrono::milliseconds(1000)}),
      [raw](Deadline d, std::vector<LogRecordData> batch) { return raw->Export(d, batch); });

  logging::OTLPLogHandler out;
  out.handler = std::make_shared<OTLPHandler>(pipe, Attributes{}, "");
  out.shutdown = [pipe](std::chrono::milliseconds limit) -> base::Status {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The batcher stops first because its callback needs a working exporter. Both share one
    // deadline, the exporter is shut down even if the batcher fails, and the batcher's error is
    // then the one returned.
    auto st = pipe->batcher->Shutdown(deadline);
    auto ex = pipe->exporter->Shutdown(deadline);
    if (!st) return st;
    return ex;
  };
  logging::Info(ctx, "OpenTelemetry log export active", "endpoint", endpoint);
  return out;
}

}  // namespace otlp
