/*
 * Records counter increments in memory and exports their totals from a background thread. Init()
 * publishes a Provider in a process-wide slot, Int64Counter() looks instruments up there, and
 * Add() writes straight to the instrument without touching the provider. The reader thread wakes
 * each interval, snapshots the sums with collect() and hands them to the exporter. shutdown()
 * empties the slot, joins the reader and exports once more. A counter obtained before Init() stays
 * empty for good, so Init() has to run first.
 */
#include "observability/metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "observability/instanceid/instanceid.h"
#include "observability/metrics/internal.h"

namespace metrics {
namespace {

// The function-local static is built on first use, so a caller running during static
// initialisation finds a null provider, not an unbuilt slot.
std::atomic<std::shared_ptr<Provider>>& providerSlot() {
  static std::atomic<std::shared_ptr<Provider>> slot;
  return slot;
}

bool validInstrumentName(std::string_view n) {
  if (n.empty() || n.size() > 255) return false;
  // The cast matters because the character functions are undefined for negative char values, which
  // UTF-8 bytes can be.
  if (!std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  return std::all_of(n.begin() + 1, n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

// Sorted by key, the last value of a repeated key kept: one attribute set, one point.
otlp::Attributes canonical(const otlp::Attributes& attrs) {
  otlp::Attributes out;
  out.reserve(attrs.size());
  // Walking backwards meets the last value of a key first, and earlier ones are then skipped: a=1,
  // b=2, a=3 becomes a=3, b=2. Without the sort, the same attributes in another order would be a
  // different map key and a second point.
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (std::none_of(out.begin(), out.end(), [&](const otlp::KeyValue& kv) { return kv.key == it->key; })) {
      out.push_back(*it);
    }
  }
  std::sort(out.begin(), out.end(), [](const otlp::KeyValue& a, const otlp::KeyValue& b) { return a.key < b.key; });
  return out;
}

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

ShutdownFunc noShutdown() {
  return [](std::chrono::milliseconds) -> base::Status { return {}; };
}

}  // namespace

void Counter::Add(int64_t n, const otlp::Attributes& attrs) const {
  // Zero passes the check, so Add(0) creates a point with sum 0 if the attribute set is new.
  if (!inst_ || n < 0) return;
  auto key = canonical(attrs);
  std::lock_guard lk(inst_->mu);
  inst_->sums[std::move(key)] += n;
}

base::Result<Counter> Meter::Int64Counter(std::string_view name, std::string_view description,
                                          std::string_view unit) const {
  auto p = internal::provider();
  // This comes before the name check, so an invalid name is reported only while a provider is set.
  if (!p) return Counter();
  if (!validInstrumentName(name)) return base::Fail(fmt::format("invalid instrument name: {}", name));
  std::lock_guard lk(p->mu);
  auto key = std::make_pair(name_, std::string(name));
  auto it = p->instruments.find(key);
  // The first registration wins: a later call's description and unit are ignored.
  if (it != p->instruments.end()) return Counter(it->second);
  auto inst = std::make_shared<Instrument>();
  // Instruments of one meter share a single Scope object. The gRPC exporter groups by its address,
  // so separate but equal objects would be sent as separate scopes.
  auto& scope = p->scopes[name_];
  if (!scope) scope = std::make_shared<const otlp::Scope>(otlp::Scope{name_, ""});
  inst->scope = scope;
  inst->name = std::string(name);
  inst->description = std::string(description);
  inst->unit = std::string(unit);
  p->instruments.emplace(std::move(key), inst);
  return Counter(std::move(inst));
}

Meter GetMeter(std::string_view name) {
  Meter m;
  m.name_ = std::string(name);
  return m;
}

// ---- Provider -----------------------------------------------------------------------------------

otlp::MetricsBatch Provider::collect() {
  otlp::MetricsBatch batch;
  batch.resource = resource;
  const int64_t now = otlp::UnixNano(base::Now());
  // Lock order is the provider's mu, then the instrument's. Add() takes only the second and
  // Int64Counter() only the first, so neither can deadlock with a collection.
  std::lock_guard lk(mu);
  for (const auto& [key, inst] : instruments) {
    otlp::MetricData m;
    m.scope = inst->scope;
    m.name = inst->name;
    m.description = inst->description;
    m.unit = inst->unit;
    m.monotonic = true;
    {
      std::lock_guard ilk(inst->mu);
      for (const auto& [attrs, sum] : inst->sums) {
        m.points.push_back(otlp::NumberPoint{attrs, startUnixNano, now, sum});
      }
    }
    if (!m.points.empty()) batch.metrics.push_back(std::move(m));
  }
  return batch;
}

void Provider::run() {
  std::unique_lock lk(runMu);
  while (!stopping) {
    if (runCv.wait_for(lk, interval, [&] { return stopping; })) break;
    // Collecting and exporting run unlocked, so stopping can be set during a slow export; the loop
    // condition sees it after relocking.
    lk.unlock();
    auto batch = collect();
    if (!batch.metrics.empty()) {
      if (auto st = exporter->Export(std::chrono::steady_clock::now() + timeout, batch); !st) {
        otlp::ReportError(st.error());
      }
    }
    lk.lock();
  }
}

namespace internal {

std::shared_ptr<Provider> provider() { return providerSlot().load(std::memory_order_acquire); }
void setProvider(std::shared_ptr<Provider> p) { providerSlot().store(std::move(p), std::memory_order_release); }

std::shared_ptr<Provider> newProvider(std::unique_ptr<otlp::MetricExporter> exporter,
                                      std::shared_ptr<const otlp::Resource> resource) {
  auto p = std::make_shared<Provider>();
  p->resource = std::move(resource);
  p->exporter = std::move(exporter);
  p->startUnixNano = otlp::UnixNano(base::Now());
  p->interval = otlp::MillisFromEnv("OTEL_METRIC_EXPORT_INTERVAL", std::chrono::milliseconds(60000));
  // With an interval of zero the wait would return at once and the reader would spin.
  if (p->interval.count() == 0) p->interval = std::chrono::milliseconds(60000);
  p->timeout = otlp::MillisFromEnv("OTEL_METRIC_EXPORT_TIMEOUT", std::chrono::milliseconds(30000));
  // Started last, because the reader uses the fields above without a lock. It gets a raw pointer:
  // a shared one would keep the provider alive from its own thread, and the destructor that joins
  // it would not run.
  p->reader = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

base::Status shutdownProvider(Provider& p, otlp::Deadline deadline) {
  {
    std::lock_guard lk(p.runMu);
    // A second call returns success at once, without waiting for the first to finish.
    if (p.stopping) return {};
    p.stopping = true;
  }
  p.runCv.notify_all();
  // After the join this thread is the exporter's only user here, and the final collection cannot
  // overlap a periodic one.
  if (p.reader.joinable()) p.reader.join();
  // The last collection, so that nothing counted is lost.
  base::Status st;
  auto batch = p.collect();
  if (!batch.metrics.empty()) {
    auto until = std::min(deadline, std::chrono::steady_clock::now() + p.timeout);
    st = p.exporter->Export(until, batch);
  }
  auto ex = p.exporter->Shutdown(deadline);
  // A failed final export takes precedence over the result of the exporter's Shutdown.
  if (!st) return st;
  return ex;
}

}  // namespace internal

Provider::~Provider() {
  // A std::thread destroyed while joinable ends the process, so a provider dropped without
  // shutdownProvider() still stops its reader here, but exports nothing.
  if (reader.joinable()) {
    {
      std::lock_guard lk(runMu);
      stopping = true;
    }
    runCv.notify_all();
    reader.join();
  }
}

ShutdownFunc Init() {
  auto ctx = logging::Context::Background();
  const char* endpoint = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') {
    logging::Info(ctx, "OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    return noShutdown();
  }
  auto exporter = otlp::NewMetricExporter();
  if (!exporter) {
    logging::Error(ctx, "OpenTelemetry metrics disabled: failed to create OTLP exporter", "endpoint", endpoint,
                   "error", exporter.error());
    return noShutdown();
  }
  const std::string service = envOr("OTEL_SERVICE_NAME", "foodbank-server");
  auto resource = otlp::BuildResource({{"service.name", service},
                                       {"service.version", envOr("OTEL_SERVICE_VERSION", "unknown")},
                                       {"deployment.environment", envOr("APP_ENV", "production")},
                                       {"service.instance.id", instanceid::Get()}});
  internal::setProvider(internal::newProvider(std::move(*exporter), std::move(resource)));
  logging::Info(ctx, "OpenTelemetry metrics active", "endpoint", endpoint, "service", service);
  return [](std::chrono::milliseconds limit) { return shutdown(limit); };
}

base::Status shutdown(std::chrono::milliseconds limit) {
  auto p = internal::provider();
  if (!p) return {};
  // Clearing the slot first makes new counters empty. Existing ones keep their instrument alive
  // and may still add, but amounts added after the last collection are not exported.
  internal::setProvider(nullptr);
  // A limit of 30 s becomes 5 s, while 2 s stays 2 s.
  auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(5));
  return internal::shutdownProvider(*p, deadline);
}

}  // namespace metrics
