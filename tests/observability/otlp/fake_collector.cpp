/*
 * Runs a gRPC server inside the test process that accepts OTLP traces, metrics and logs and keeps
 * what it receives in plain structs. The three services run on the server's threads and append to
 * one shared state under a mutex, counting each call and waking waiters. The test's thread reads
 * copies of that state through the accessors, or blocks in waitFor until a condition holds.
 * Construction starts the server and destruction stops it, so the object must outlive the
 * exporters' last flush.
 */
#include "observability/otlp/fake_collector.h"

#include <grpcpp/grpcpp.h>

#include "otlp_logs_service.grpc.pb.h"
#include "otlp_metrics_service.grpc.pb.h"
#include "otlp_trace_service.grpc.pb.h"

namespace otlptest {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trsvc = opentelemetry::proto::collector::trace::v1;
namespace mesvc = opentelemetry::proto::collector::metrics::v1;
namespace losvc = opentelemetry::proto::collector::logs::v1;

// Writes two lower-case digits per byte, so 0xab becomes "ab". Empty input gives an empty string,
// which is how a span without a parent shows up. The loop variable is unsigned because a negative
// char would give a negative index after the shift.
std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Flattens a value to text so that tests can compare plain strings: the integer 42 becomes "42".
// Arrays, maps, bytes and unset values all become "?".
std::string text(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return v.string_value();
    case common::AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case common::AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case common::AnyValue::kDoubleValue:
      return std::to_string(v.double_value());
    default:
      return "?";
  }
}

template <class R>
Attrs attrsOf(const R& repeated) {
  Attrs out;
  // If a key is repeated, the last value wins.
  for (const auto& kv : repeated) out[kv.key()] = text(kv.value());
  return out;
}

}  // namespace

// The mutex guards the received data, the call counts and the generation. The port and the server
// are set while the collector is being constructed.
struct FakeCollector::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedSpan> spans;
  std::vector<ReceivedLog> logs;
  std::vector<ReceivedPoint> points;
  std::vector<std::map<std::string, std::string>> metadata;
  // The transparent comparator lets exportCalls look up a string_view without building a string.
  std::map<std::string, int, std::less<>> calls;
  uint64_t generation = 0;  // bumped by every export call
  int port = 0;
  std::unique_ptr<grpc::Server> server;

  // Must be called with mu held, as it changes shared state without locking. Metadata is copied by
  // pointer and length because gRPC's string_ref need not end in a null character; a repeated
  // header keeps only its last value.
  void noteCall(const char* signal, grpc::ServerContext* ctx) {
    std::map<std::string, std::string> md;
    for (const auto& [k, v] : ctx->client_metadata()) md[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    metadata.push_back(std::move(md));
    ++calls[signal];
    ++generation;
  }

  // Holds a plain pointer back to the owning Impl, which the collector's constructor fills in
  // before the server can deliver a call.
  struct Trace final : trsvc::TraceService::Service {
    Impl* impl;
    grpc::Status Export(grpc::ServerContext* ctx, const trsvc::ExportTraceServiceRequest* req,
                        trsvc::ExportTraceServiceResponse*) override {
      std::lock_guard lk(impl->mu);
      impl->noteCall("traces", ctx);
      for (const auto& rs : req->resource_spans()) {
        Attrs resource = attrsOf(rs.resource().attributes());
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& s : ss.spans()) {
            // The resource is sent once per group of spans but copied into each one, so a test can
            // check a span on its own.
            impl->spans.push_back(ReceivedSpan{hex(s.trace_id()), hex(s.span_id()), hex(s.parent_span_id()), s.name(),
                                               ss.scope().name(), static_cast<int>(s.kind()),
                                               static_cast<int>(s.status().code()), attrsOf(s.attributes()),
                                               resource});
          }
        }
      }
      impl->cv.notify_all();
      return grpc::Status::OK;
    }
  } trace;

  struct Metrics final : mesvc::MetricsService::Service {
    Impl* impl;
    grpc::Status Export(grpc::ServerContext* ctx, const mesvc::ExportMetricsServiceRequest* req,
                        mesvc::ExportMetricsServiceResponse*) override {
      std::lock_guard lk(impl->mu);
      impl->noteCall("metrics", ctx);
      for (const auto& rm : req->resource_metrics()) {
        Attrs resource = attrsOf(rm.resource().attributes());
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            // Only sums are recorded. For another kind of metric, protobuf returns an empty
            // default here and the loop does nothing.
            for (const auto& p : m.sum().data_points()) {
              impl->points.push_back(ReceivedPoint{m.name(), sm.scope().name(), m.description(),
                                                   m.sum().is_monotonic(), p.as_int(), attrsOf(p.attributes()),
                                                   resource});
            }
          }
        }
      }
      impl->cv.notify_all();
      return grpc::Status::OK;
    }
  } metrics;

  struct Logs final : losvc::LogsService::Service {
    Impl* impl;
    grpc::Status Export(grpc::ServerContext* ctx, const losvc::ExportLogsServiceRequest* req,
                        losvc::ExportLogsServiceResponse*) override {
      std::lock_guard lk(impl->mu);
      impl->noteCall("logs", ctx);
      for (const auto& rl : req->resource_logs()) {
        Attrs resource = attrsOf(rl.resource().attributes());
        for (const auto& sl : rl.scope_logs()) {
          for (const auto& r : sl.log_records()) {
            // A body that is not a string is recorded as empty text.
            impl->logs.push_back(ReceivedLog{r.body().string_value(), r.severity_text(),
                                             static_cast<int>(r.severity_number()), hex(r.trace_id()),
                                             hex(r.span_id()), sl.scope().name(), attrsOf(r.attributes()),
                                             resource});
          }
        }
      }
      impl->cv.notify_all();
      return grpc::Status::OK;
    }
  } logsService;
};

FakeCollector::FakeCollector() : impl_(std::make_unique<Impl>()) {
  // The back pointers are set before BuildAndStart, since an export may arrive as soon as the
  // server listens. Impl lives on the heap, so its address does not change.
  impl_->trace.impl = impl_.get();
  impl_->metrics.impl = impl_.get();
  impl_->logsService.impl = impl_.get();
  grpc::ServerBuilder b;
  // Port 0 asks the system for a free port, so several collectors can run side by side. The chosen
  // number is written to port by BuildAndStart.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  b.RegisterService(&impl_->trace);
  b.RegisterService(&impl_->metrics);
  b.RegisterService(&impl_->logsService);
  impl_->server = b.BuildAndStart();
}

FakeCollector::~FakeCollector() {
  // BuildAndStart returns null when the server can't start, and then there is nothing to stop.
  if (!impl_->server) return;
  // Calls still running get one second to finish before gRPC cancels them, so a stuck exporter
  // can't hold up the test.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // The server's threads read the services' handlers until the server is gone, and the services
  // are members that end before it: the server goes first.
  impl_->server->Wait();
  impl_->server.reset();
}

std::string FakeCollector::endpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FakeCollector::exportCalls(std::string_view signal) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->calls.find(signal);
  // A signal that was never exported, or an unknown name, counts as 0.
  return it == impl_->calls.end() ? 0 : it->second;
}

// Returns a copy made under the lock, so the caller can go through it while further exports
// arrive.
std::vector<ReceivedSpan> FakeCollector::spans() const {
  std::lock_guard lk(impl_->mu);
  return impl_->spans;
}
std::vector<ReceivedLog> FakeCollector::logs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->logs;
}
std::vector<ReceivedPoint> FakeCollector::points() const {
  std::lock_guard lk(impl_->mu);
  return impl_->points;
}
std::vector<std::map<std::string, std::string>> FakeCollector::metadata() const {
  std::lock_guard lk(impl_->mu);
  return impl_->metadata;
}

bool FakeCollector::waitFor(const std::function<bool(const FakeCollector&)>& pred,
                            std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The generation is read before the predicate runs so that no export is missed in between. If
    // it is 4 here and an export raises it to 5 while the predicate is returning false, the wait
    // below sees 5 and returns at once to check again.
    uint64_t seen = 0;
    {
      std::lock_guard lk(impl_->mu);
      seen = impl_->generation;
    }
    // Called without the lock because the predicate uses the accessors, which lock the same
    // non-recursive mutex.
    if (pred(*this)) return true;
    std::unique_lock lk(impl_->mu);
    // False means that the time ran out with no new export; the lock is released and the predicate
    // gets one last try.
    if (!impl_->cv.wait_until(lk, until, [&] { return impl_->generation != seen; })) {
      lk.unlock();
      return pred(*this);
    }
  }
}

}  // namespace otlptest
