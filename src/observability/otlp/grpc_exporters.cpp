// The three OTLP exporters over gRPC: the project's records become the wire messages here.
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <map>
#include <sstream>

#include "observability/otlp/otlp.h"
#include "otlp_logs_service.grpc.pb.h"
#include "otlp_metrics_service.grpc.pb.h"
#include "otlp_trace_service.grpc.pb.h"

namespace otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace res = opentelemetry::proto::resource::v1;
namespace tr = opentelemetry::proto::trace::v1;
namespace me = opentelemetry::proto::metrics::v1;
namespace lo = opentelemetry::proto::logs::v1;
namespace trsvc = opentelemetry::proto::collector::trace::v1;
namespace mesvc = opentelemetry::proto::collector::metrics::v1;
namespace losvc = opentelemetry::proto::collector::logs::v1;

// The branch is picked at compile time for each type the variant holds. Whatever is not string,
// bool or int64_t falls to the double branch, so a new alternative in Value needs a branch of its
// own.
void setValue(common::AnyValue* out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else {
          out->set_double_value(x);
        }
      },
      v);
}

template <class Repeated>
void setAttributes(Repeated* out, const Attributes& attrs) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& kv : attrs) {
    auto* p = out->Add();
    p->set_key(kv.key);
    setValue(p->mutable_value(), kv.value);
  }
}

// For a null resource the attributes stay empty, but the caller's mutable_resource() has already
// put an empty message in the request.
void setResource(res::Resource* out, const Resource* r) {
  if (r != nullptr) setAttributes(out->mutable_attributes(), r->attributes);
}

void setScope(common::InstrumentationScope* out, const Scope* s) {
  if (s == nullptr) return;
  out->set_name(s->name);
  if (!s->version.empty()) out->set_version(s->version);
}

// Protobuf bytes fields are std::string in C++. The length is passed explicitly because an id may
// contain zero bytes, where a plain C string would end.
template <size_t N>
std::string bytesOf(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

// An id of all zeros means "no id" in trace context, so callers use this to leave such fields
// unset.
template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

std::shared_ptr<grpc::Channel> makeChannel(const ExporterSettings& s) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (s.insecure) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions opts;
    // With no file, pem_root_certs stays empty and gRPC falls back to its default root
    // certificates. make() has already checked that the file can be opened.
    if (!s.certificateFile.empty()) {
      std::ifstream in(s.certificateFile);
      std::stringstream ss;
      ss << in.rdbuf();
      opts.pem_root_certs = ss.str();
    }
    creds = grpc::SslCredentials(opts);
  }
  grpc::ChannelArguments args;
  if (s.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // Creating the channel does not connect. An unreachable collector therefore shows up as a failed
  // export, not as an error when the exporter is built.
  return grpc::CreateCustomChannel(s.target, creds, args);
}

// Every call carries the configured headers and the earlier of the exporter's own time limit and
// the caller's deadline.
void prepare(grpc::ClientContext& ctx, const ExporterSettings& s, Deadline deadline) {
  auto now = std::chrono::steady_clock::now();
  auto own = now + s.timeout;
  auto until = std::min(own, deadline);
  // Deadlines here are on the steady clock, but the context is given a system clock time, so the
  // remaining span is carried over: with a 10 s timeout and 4 s left for the caller, the call gets
  // now + 4 s. A deadline already passed gives a time in the past, and the call fails with
  // deadline exceeded.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(until - now));
  for (const auto& [k, v] : s.headers) ctx.AddMetadata(k, v);
}

// The gRPC code appears as a number in the text and is also passed on separately: an unavailable
// collector gives "traces export: rpc error: code = 14 desc = ...".
base::Status callResult(std::string_view what, const grpc::Status& st) {
  if (st.ok()) return {};
  return base::Fail(fmt::format("{} export: rpc error: code = {} desc = {}", what, static_cast<int>(st.error_code()),
                                st.error_message()),
                    "otlp", static_cast<int>(st.error_code()));
}

// A collector can accept a request yet reject some records, or accept all and attach a warning.
// Either is reported here while the export still returns success; only zero rejected with an empty
// message is silent.
void reportPartial(std::string_view what, int64_t rejected, const std::string& message) {
  if (rejected == 0 && message.empty()) return;
  ReportError(base::Error(fmt::format("OTLP partial success: {} ({} {} rejected)", message, rejected, what), "otlp"));
}

// Groups records by their resource and scope, keeping the order of first appearance.
template <class Data, class T, class Get>
std::vector<std::pair<const Resource*, std::vector<std::pair<const Scope*, std::vector<const Data*>>>>> group(
    const std::vector<T>& items, Get get) {
  // Groups are told apart by address, not content, so equal resources held in two objects form two
  // groups, and null forms its own. Records 1, 2, 3 with scopes A, B, A give A: 1, 3 and B: 2. The
  // result borrows pointers from items and must not outlive them. The linear searches suit a
  // handful of resources and scopes.
  std::vector<std::pair<const Resource*, std::vector<std::pair<const Scope*, std::vector<const Data*>>>>> out;
  for (const auto& item : items) {
    const Data* p = get(item);
    const Resource* r = p->resource.get();
    const Scope* sc = p->scope.get();
    auto rit = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == r; });
    if (rit == out.end()) {
      out.push_back({r, {}});
      // push_back may move the elements, so the iterator is taken afresh from the end.
      rit = std::prev(out.end());
    }
    auto sit = std::find_if(rit->second.begin(), rit->second.end(), [&](const auto& e) { return e.first == sc; });
    if (sit == rit->second.end()) {
      rit->second.push_back({sc, {}});
      sit = std::prev(rit->second.end());
    }
    sit->second.push_back(p);
  }
  return out;
}

// Sends spans in one blocking call per batch. It keeps no queue of its own, so batching and any
// retry are up to the caller.
class GRPCSpanExporter : public SpanExporter {
 public:
  // The channel is built from settings_, since s has been moved from by then. This relies on
  // settings_ being declared before stub_, because members are initialised in declaration order.
  explicit GRPCSpanExporter(ExporterSettings s)
      : settings_(std::move(s)), stub_(trsvc::TraceService::NewStub(makeChannel(settings_))) {}

  base::Status ExportSpans(Deadline deadline, const std::vector<SpanRef>& spans) override {
    // An empty batch succeeds without a network call.
    if (spans.empty()) return {};
    trsvc::ExportTraceServiceRequest req;
    for (const auto& [resource, scopes] : group<SpanData>(spans, [](const SpanRef& s) { return s.get(); })) {
      auto* rs = req.add_resource_spans();
      setResource(rs->mutable_resource(), resource);
      for (const auto& [scope, list] : scopes) {
        auto* ss = rs->add_scope_spans();
        setScope(ss->mutable_scope(), scope);
        for (const SpanData* d : list) fill(ss->add_spans(), *d);
      }
    }
    grpc::ClientContext ctx;
    prepare(ctx, settings_, deadline);
    trsvc::ExportTraceServiceResponse resp;
    auto st = callResult("traces", stub_->Export(&ctx, req, &resp));
    // The partial result is looked at only after a successful call, as a failed one brings no
    // usable response.
    if (st && resp.has_partial_success()) {
      reportPartial("spans", resp.partial_success().rejected_spans(), resp.partial_success().error_message());
    }
    return st;
  }

  // Nothing is buffered between calls, so there is nothing to flush and the deadline goes unused.
  base::Status Shutdown(Deadline) override { return {}; }

 private:
  static void fill(tr::Span* out, const SpanData& d) {
    out->set_trace_id(bytesOf(d.traceID));
    out->set_span_id(bytesOf(d.spanID));
    if (!d.traceState.empty()) out->set_trace_state(d.traceState);
    // A root span has no parent, and its field stays empty instead of carrying eight zero bytes.
    if (!allZero(d.parentSpanID)) out->set_parent_span_id(bytesOf(d.parentSpanID));
    out->set_flags(d.flags);
    out->set_name(d.name);
    // The kind is converted by number, so the values of the project's enum must stay equal to
    // those of the wire enum. The same holds for the status code below.
    out->set_kind(static_cast<tr::Span::SpanKind>(static_cast<int>(d.kind)));
    out->set_start_time_unix_nano(static_cast<uint64_t>(d.startUnixNano));
    out->set_end_time_unix_nano(static_cast<uint64_t>(d.endUnixNano));
    setAttributes(out->mutable_attributes(), d.attributes);
    for (const auto& ev : d.events) {
      auto* e = out->add_events();
      e->set_time_unix_nano(static_cast<uint64_t>(ev.timeUnixNano));
      e->set_name(ev.name);
      setAttributes(e->mutable_attributes(), ev.attributes);
    }
    // An unset status is left out of the message altogether, and a description is sent only with
    // Error.
    if (d.status != StatusCode::Unset) {
      out->mutable_status()->set_code(static_cast<tr::Status::StatusCode>(static_cast<int>(d.status)));
      if (d.status == StatusCode::Error) out->mutable_status()->set_message(d.statusMessage);
    }
  }

  ExporterSettings settings_;
  std::unique_ptr<trsvc::TraceService::Stub> stub_;
};

class GRPCLogExporter : public LogExporter {
 public:
  explicit GRPCLogExporter(ExporterSettings s)
      : settings_(std::move(s)), stub_(losvc::LogsService::NewStub(makeChannel(settings_))) {}

  base::Status Export(Deadline deadline, const std::vector<LogRecordData>& records) override {
    if (records.empty()) return {};
    losvc::ExportLogsServiceRequest req;
    for (const auto& [resource, scopes] :
         group<LogRecordData>(records, [](const LogRecordData& r) { return &r; })) {
      auto* rl = req.add_resource_logs();
      setResource(rl->mutable_resource(), resource);
      for (const auto& [scope, list] : scopes) {
        auto* sl = rl->add_scope_logs();
        setScope(sl->mutable_scope(), scope);
        for (const LogRecordData* d : list) {
          auto* r = sl->add_log_records();
          r->set_time_unix_nano(static_cast<uint64_t>(d->timeUnixNano));
          r->set_observed_time_unix_nano(static_cast<uint64_t>(d->observedUnixNano));
          // The severity number is cast without a range check, so the producer must already use
          // the OTLP scale.
          r->set_severity_number(static_cast<lo::SeverityNumber>(d->severityNumber));
          r->set_severity_text(d->severityText);
          r->mutable_body()->set_string_value(d->body);
          setAttributes(r->mutable_attributes(), d->attributes);
          // A record logged outside a trace carries no ids or flags. The trace id alone decides,
          // so a span id without one is not sent.
          if (!allZero(d->traceID)) {
            r->set_trace_id(bytesOf(d->traceID));
            r->set_span_id(bytesOf(d->spanID));
            r->set_flags(d->flags);
          }
        }
      }
    }
    grpc::ClientContext ctx;
    prepare(ctx, settings_, deadline);
    losvc::ExportLogsServiceResponse resp;
    auto st = callResult("logs", stub_->Export(&ctx, req, &resp));
    if (st && resp.has_partial_success()) {
      reportPartial("log records", resp.partial_success().rejected_log_records(),
                    resp.partial_success().error_message());
    }
    return st;
  }

  base::Status Shutdown(Deadline) override { return {}; }

 private:
  ExporterSettings settings_;
  std::unique_ptr<losvc::LogsService::Stub> stub_;
};

class GRPCMetricExporter : public MetricExporter {
 public:
  explicit GRPCMetricExporter(ExporterSettings s)
      : settings_(std::move(s)), stub_(mesvc::MetricsService::NewStub(makeChannel(settings_))) {}

  base::Status Export(Deadline deadline, const MetricsBatch& batch) override {
    if (batch.metrics.empty()) return {};
    mesvc::ExportMetricsServiceRequest req;
    // A batch has a single resource, so one entry is enough and only the scopes need grouping.
    auto* rm = req.add_resource_metrics();
    setResource(rm->mutable_resource(), batch.resource.get());
    // Maps each scope's address to its message in the request. The stored pointers stay valid as
    // more scopes are added, because protobuf allocates repeated messages individually. The map
    // only finds entries; the order sent is that of first appearance in the batch.
    std::map<const Scope*, me::ScopeMetrics*> scopes;
    for (const auto& m : batch.metrics) {
      auto& sm = scopes[m.scope.get()];
      if (sm == nullptr) {
        sm = rm->add_scope_metrics();
        setScope(sm->mutable_scope(), m.scope.get());
      }
      auto* metric = sm->add_metrics();
      metric->set_name(m.name);
      metric->set_description(m.description);
      metric->set_unit(m.unit);
      auto* sum = metric->mutable_sum();
      // Cumulative means that each point holds the total since its start time: adding 5 and then 3
      // in the next interval exports 5, then 8. This matches Provider::collect(), which does not
      // reset its sums, and a lost export is made up for by the next one.
      sum->set_aggregation_temporality(me::AGGREGATION_TEMPORALITY_CUMULATIVE);
      sum->set_is_monotonic(m.monotonic);
      for (const auto& p : m.points) {
        auto* dp = sum->add_data_points();
        setAttributes(dp->mutable_attributes(), p.attributes);
        dp->set_start_time_unix_nano(static_cast<uint64_t>(p.startUnixNano));
        dp->set_time_unix_nano(static_cast<uint64_t>(p.timeUnixNano));
        if (const auto* i = std::get_if<int64_t>(&p.value)) {
          dp->set_as_int(*i);
        } else {
          // std::get throws if the value is not a double, so this branch relies on the point
          // holding one of the two types.
          dp->set_as_double(std::get<double>(p.value));
        }
      }
    }
    grpc::ClientContext ctx;
    prepare(ctx, settings_, deadline);
    mesvc::ExportMetricsServiceResponse resp;
    auto st = callResult("metrics", stub_->Export(&ctx, req, &resp));
    if (st && resp.has_partial_success()) {
      reportPartial("data points", resp.partial_success().rejected_data_points(),
                    resp.partial_success().error_message());
    }
    return st;
  }

  base::Status Shutdown(Deadline) override { return {}; }

 private:
  ExporterSettings settings_;
  std::unique_ptr<mesvc::MetricsService::Stub> stub_;
};

// Builds an exporter or returns the reason it cannot. The certificate is test-opened here because
// makeChannel() has no way to report an error: an unreadable file would leave the roots empty
// there and the defaults would be used unnoticed.
template <class Exporter, class Base>
base::Result<std::unique_ptr<Base>> make(Signal signal) {
  auto s = SettingsFromEnv(signal);
  if (!s) return std::unexpected(s.error());
  if (!s->certificateFile.empty() && !std::ifstream(s->certificateFile).good()) {
    return base::Fail(fmt::format("failed to read OTLP certificate file {}", s->certificateFile));
  }
  return std::unique_ptr<Base>(std::make_unique<Exporter>(std::move(*s)));
}

}  // namespace

// In these three functions the exporter class and the signal must be changed together: the
// compiler checks the class against its interface, but not that the settings are read for the same
// signal.
base::Result<std::unique_ptr<SpanExporter>> NewSpanExporter() {
  return make<GRPCSpanExporter, SpanExporter>(Signal::Traces);
}
base::Result<std::unique_ptr<MetricExporter>> NewMetricExporter() {
  return make<GRPCMetricExporter, MetricExporter>(Signal::Metrics);
}
base::Result<std::unique_ptr<LogExporter>> NewLogExporter() {
  return make<GRPCLogExporter, LogExporter>(Signal::Logs);
}

}  // namespace otlp
