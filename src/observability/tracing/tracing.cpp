// The tracer provider, spans, and the database and Redis instrumentation.
#include "observability/tracing/tracing.h"

#include <cstdlib>
#include <random>

#include "base/clock.h"
#include "base/fiber.h"
#include "core/redis.h"
#include "database/database.h"
#include "observability/instanceid/instanceid.h"
#include "observability/tracing/internal.h"

namespace tracing {
namespace {

// Keeps the process-wide provider in one atomic slot and runs the life of a span against it. Start
// builds a SpanState, links it to the span that was current and puts it in a new context; End
// takes the data out of the state and hands it to the provider's batcher, which exports through
// the filtering exporter. Database and Redis events arrive finished and go straight to the batcher
// through recordFinished. Init fills the slot and installs the hooks, and shutdown undoes both
// before flushing. A state's mutex guards its data and its ended flag.
std::atomic<std::shared_ptr<Provider>>& providerSlot() {
  static std::atomic<std::shared_ptr<Provider>> slot;
  return slot;
}

// The current span: the innermost span started and not yet ended by this request's coroutine (or,
// off coroutines, by this thread).
base::fiber::Local<std::shared_ptr<SpanState>> gCurrent;

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// Trace and span ids need to be unique, not secret: a per-thread generator seeded once from the
// system's entropy.
uint64_t nextRandom() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen();
}

// Each draw fills up to eight bytes, lowest byte first, so a 16-byte id takes two draws. An
// all-zero result is drawn again because SpanContext::Valid would reject it.
template <size_t N>
void fillRandom(std::array<uint8_t, N>& out) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = nextRandom();
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

// Ends a span at most once, however many handles call it. Data and provider are moved out under
// the lock, so later setters find no data and do nothing.
void endState(const std::shared_ptr<SpanState>& s) {
  std::shared_ptr<otlp::SpanData> data;
  std::shared_ptr<Provider> provider;
  {
    std::lock_guard lk(s->mu);
    if (s->ended) return;
    s->ended = true;
    data = std::move(s->data);
    provider = std::move(s->provider);
  }
  // A span that ends while another one is current leaves the current span alone. With A, B and C
  // opened in that order, ending B keeps C current; when C ends, the walk skips the ended B and
  // stops at A.
  if (*gCurrent == s) {
    // Back to the innermost span of this thread that is still open.
    auto prev = s->previous;
    while (prev) {
      std::shared_ptr<SpanState> next;
      {
        std::lock_guard plk(prev->mu);
        if (!prev->ended) break;
        // The link is copied under the lock, but prev is replaced only after the lock is released:
        // dropping the last reference would otherwise destroy a mutex that is still held.
        next = prev->previous;
      }
      prev = std::move(next);
    }
    *gCurrent = std::move(prev);
  }
  // States made by Extract have neither, so nothing is queued for them. Once the data is moved out
  // no setter can reach it, and the end time is written without the lock.
  if (data && provider) {
    data->endUnixNano = otlp::UnixNano(base::Now());
    provider->batcher->Add(std::move(data));
  }
}

// Builds the state and its export record without making the span current; Start does that itself,
// and recordFinished has no need to. The attributes are moved out of opts.
std::shared_ptr<SpanState> startState(const logging::Context& ctx, std::string_view tracerName, std::string_view name,
                                      StartOptions& opts, std::shared_ptr<Provider> p) {
  auto parent = internal::sharedStateOf(ctx);
  // A server span starts its own trace unless the request brought one; other spans without a
  // parent in their context belong to the thread's current span.
  if (!parent && !ctx.span.Valid() && opts.kind != SpanKind::Server) parent = *gCurrent;
  auto s = std::make_shared<SpanState>();
  s->provider = p;
  auto d = std::make_shared<otlp::SpanData>();
  // The trace id comes from the parent state if it is valid, else from the bare ids in the
  // context, else it is new. Only a parent state also passes on its tracestate and baggage.
  if (parent && parent->sc.Valid()) {
    s->sc.traceID = parent->sc.traceID;
    s->sc.traceState = parent->sc.traceState;
    s->baggage = parent->baggage;
    d->parentSpanID = parent->sc.spanID;
  } else if (ctx.span.Valid()) {
    s->sc.traceID = ctx.span.traceID;
    d->parentSpanID = ctx.span.spanID;
  } else {
    fillRandom(s->sc.traceID);
  }
  // The span id is new in all three cases, even when the trace is continued.
  fillRandom(s->sc.spanID);
  s->sc.flags = 0x01;  // every span is sampled; selection happens at export
  d->resource = p->resource;
  d->scope = p->scope(tracerName);
  d->traceID = s->sc.traceID;
  d->spanID = s->sc.spanID;
  d->traceState = s->sc.traceState;
  d->flags = s->sc.flags;
  d->name = std::string(name);
  d->kind = opts.kind;
  d->startUnixNano = otlp::UnixNano(base::Now());
  d->attributes = std::move(opts.attributes);
  s->data = std::move(d);
  return s;
}

void onQuery(const database::QueryEvent& ev) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"query", "db.Query"}, {"exec", "db.Exec"},      {"ping", "db.Ping"},
      {"begin", "db.Begin"}, {"commit", "tx.Commit"}, {"rollback", "tx.Rollback"}};
  // The fallback for operations not in the table: "commit" becomes "tx.Commit", while an unlisted
  // "foo" would become "db.foo".
  std::string name = "db." + std::string(ev.operation);
  for (const auto& [op, n] : kNames) {
    if (op == ev.operation) name = std::string(n);
  }
  Attributes attrs{{"db.system", "mysql"}, {"db.namespace", std::string(ev.schema)}};
  if (!ev.sql.empty()) attrs.emplace_back("db.query.text", std::string(ev.sql));
  internal::recordFinished("foodbank/database", std::move(name), SpanKind::Client, ev.start, ev.duration,
                           std::move(attrs), ev.error);
}

void onRedisCommand(const core::RedisCommandEvent& ev) {
  // A missing key is an answer, not a failure.
  const base::Error* err = ev.err != nullptr && !core::IsNil(*ev.err) ? ev.err : nullptr;
  internal::recordFinished("foodbank/redis", std::string(ev.name), SpanKind::Client, ev.start, ev.duration,
                           {{"db.system", "redis"}, {"db.operation.name", std::string(ev.name)}}, err);
}

// Gives callers something they can call even when tracing was never set up; it reports success.
ShutdownFunc noShutdown() {
  return [](std::chrono::milliseconds) -> base::Status { return {}; };
}

}  // namespace

// ---- Span ---------------------------------------------------------------------------------------

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span held so far must end before its state is overwritten, or this handle could no
    // longer end it. The check above keeps a self-assignment from ending a live span.
    if (owning_) End();
    state_ = std::move(other.state_);
    owning_ = other.owning_;
  }
  return *this;
}

Span::~Span() {
  // Does nothing after an explicit End, since endState returns on an ended state. A moved-from
  // handle has no state left, so it cannot end the span either.
  if (owning_) End();
}

bool Span::IsRecording() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  // False after End as well, because endState moves the data out.
  return state_->data != nullptr;
}

void Span::SetAttribute(std::string key, otlp::Value value) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  if (!state_->data) return;
  // Keys stay unique among the attributes set here: a later value replaces the earlier one in
  // place.
  for (auto& kv : state_->data->attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  state_->data->attributes.emplace_back(std::move(key), std::move(value));
}

void Span::SetAttributes(const Attributes& attrs) {
  // Takes the lock once for each attribute, so another thread's change may fall between two of
  // them.
  for (const auto& kv : attrs) SetAttribute(kv.key, kv.value);
}

void Span::RecordError(const base::Error& err) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  if (!state_->data) return;
  state_->data->events.push_back(otlp::SpanEvent{otlp::UnixNano(base::Now()),
                                                 "exception",
                                                 {{"exception.message", err.message}}});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  if (!state_->data) return;
  // Ok is final; Unset never replaces a status that was set.
  if (state_->data->status == StatusCode::Ok || code == StatusCode::Unset) return;
  state_->data->status = code;
  // The description is kept for Error alone. Error followed by Ok clears the message, Error
  // followed by Error replaces it, and an Error after Ok was refused above.
  state_->data->statusMessage = code == StatusCode::Error ? std::string(description) : std::string();
}

void Span::End() {
  if (!state_) return;
  // Ignores owning_: an explicit End on a borrowed handle ends the span too.
  endState(state_);
}

// Reads without the lock because the identity is not changed once the state is shared. It still
// answers after End.
SpanContext Span::Context() const { return state_ ? state_->sc : SpanContext{}; }

Started Start(const logging::Context& ctx, std::string_view tracerName, std::string_view name, StartOptions opts) {
  auto p = internal::provider();
  if (!p) return Started{ctx, Span()};
  auto s = startState(ctx, tracerName, name, opts, std::move(p));
  // This is the span to return to at End, not the trace parent: a server span can continue a
  // remote trace while another span is current here. It must be read before gCurrent is
  // overwritten.
  s->previous = *gCurrent;
  *gCurrent = s;
  logging::Context out = internal::withState(ctx, s);
  return Started{std::move(out), Span(std::move(s))};
}

Span SpanFromContext(const logging::Context& ctx) {
  auto s = internal::sharedStateOf(ctx);
  if (!s) return Span();
  // Non-owning, so dropping this handle does not end a span that belongs to whoever started it.
  return Span(std::move(s), /*owning=*/false);
}

void SetAttributes(const logging::Context& ctx, const Attributes& attrs) {
  auto s = internal::sharedStateOf(ctx);
  if (!s) return;
  // One lock covers the whole list, so the attributes appear together. The replace-or-append rule
  // is that of Span::SetAttribute.
  std::lock_guard lk(s->mu);
  if (!s->data) return;
  for (const auto& kv : attrs) {
    auto it = std::find_if(s->data->attributes.begin(), s->data->attributes.end(),
                           [&](const otlp::KeyValue& e) { return e.key == kv.key; });
    if (it != s->data->attributes.end()) {
      it->value = kv.value;
    } else {
      s->data->attributes.push_back(kv);
    }
  }
}

// ---- Provider -----------------------------------------------------------------------------------

std::shared_ptr<const otlp::Scope> Provider::scope(std::string_view tracerName) {
  // Spans may start on several threads at once. The lock covers both lookup and insert, so each
  // tracer name gets a single Scope that its spans share.
  std::lock_guard lk(scopesMu);
  auto it = scopes.find(tracerName);
  if (it != scopes.end()) return it->second;
  auto s = std::make_shared<const otlp::Scope>(otlp::Scope{std::string(tracerName), ""});
  scopes.emplace(std::string(tracerName), s);
  return s;
}

namespace internal {

// The cast relies on spanHandle holding a SpanState, which is what withState stores there.
const SpanState* stateOf(const logging::Context& ctx) { return static_cast<const SpanState*>(ctx.spanHandle.get()); }

std::shared_ptr<SpanState> sharedStateOf(const logging::Context& ctx) {
  return std::static_pointer_cast<SpanState>(ctx.spanHandle);
}

logging::Context withState(const logging::Context& ctx, std::shared_ptr<SpanState> state) {
  logging::Context out = ctx;
  // Without valid ids, as with baggage that came alone, the ids already in the context are left as
  // they were.
  if (state->sc.Valid()) {
    out.span.traceID = state->sc.traceID;
    out.span.spanID = state->sc.spanID;
    out.span.sampled = (state->sc.flags & 0x01) != 0;
  }
  out.spanHandle = std::move(state);
  return out;
}

// The caller gets its own reference, so a provider it is using stays alive even if shutdown clears
// the slot meanwhile.
std::shared_ptr<Provider> provider() { return providerSlot().load(std::memory_order_acquire); }
void setProvider(std::shared_ptr<Provider> p) { providerSlot().store(std::move(p), std::memory_order_release); }

std::shared_ptr<Provider> newProvider(std::unique_ptr<FilteringExporter> exporter,
                                      std::shared_ptr<const otlp::Resource> resource) {
  auto p = std::make_shared<Provider>();
  p->resource = std::move(resource);
  p->exporter = std::move(exporter);
  // The batcher's callback holds a plain pointer to the exporter. Provider declares the exporter
  // before the batcher, so the batcher is destroyed first and the pointer does not dangle; keep
  // that member order.
  FilteringExporter* raw = p->exporter.get();
  p->batcher = std::make_unique<otlp::Batcher<otlp::SpanRef>>(
      otlp::BatchSettingsFromEnv("OTEL_BSP_", otlp::BatchSettings{}),
      [raw](otlp::Deadline d, std::vector<otlp::SpanRef> spans) { return raw->ExportSpans(d, spans); });
  return p;
}

base::Status shutdownProvider(Provider& p, otlp::Deadline deadline) {
  // The batcher stops first because it still sends its remaining spans through the exporter. The
  // exporter is shut down even if that fails, and the batcher's error is the one returned.
  auto st = p.batcher->Shutdown(deadline);
  auto ex = p.exporter->Shutdown(deadline);
  if (!st) return st;
  return ex;
}

void recordFinished(std::string_view tracerName, std::string name, SpanKind kind,
                    std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration,
                    Attributes attrs, const base::Error* err) {
  auto p = provider();
  if (!p) return;
  StartOptions opts{kind, std::move(attrs)};
  // The background context brings no parent, so startState falls back to the current span. That is
  // how a query becomes a child of the request that ran it.
  auto s = startState(logging::Context::Background(), tracerName, name, opts, p);
  auto& d = *s->data;
  // Replaces the time startState just took. The end is start plus the measured duration, not the
  // time of this call.
  d.startUnixNano = otlp::UnixNano(start);
  d.endUnixNano = d.startUnixNano + duration.count();
  if (err != nullptr) {
    d.events.push_back(otlp::SpanEvent{d.endUnixNano, "exception", {{"exception.message", err->message}}});
    d.status = StatusCode::Error;
    d.statusMessage = err->message;
  }
  // This state was never made current, so it needs no endState; its data goes to the batcher
  // directly.
  p->batcher->Add(std::move(s->data));
}

void installInstrumentation() {
  database::SetQueryObserver(&onQuery);
  core::SetRedisCommandObserver(&onRedisCommand);
}

void uninstallInstrumentation() {
  database::SetQueryObserver(nullptr);
  core::SetRedisCommandObserver(nullptr);
}

}  // namespace internal

// ---- Init ---------------------------------------------------------------------------------------

ShutdownFunc Init() {
  auto ctx = logging::Context::Background();
  // The propagator (W3C trace context, then baggage) is fixed in Inject/Extract and needs no set-up.
  const char* endpoint = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  // Empty counts as unset. No provider is stored then, so Start returns spans that do not record.
  if (endpoint == nullptr || *endpoint == '\0') {
    logging::Info(ctx, "OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    return noShutdown();
  }
  otlp::SetErrorHandler([](const base::Error& err) {
    logging::Error(logging::Context::Background(), "OpenTelemetry tracing error", "error", err);
  });

  auto exporter = otlp::NewSpanExporter();
  if (!exporter) {
    logging::Error(ctx, "OpenTelemetry tracing disabled: failed to create OTLP exporter", "endpoint", endpoint,
                   "error", exporter.error());
    return noShutdown();
  }
  const double rate = getSuccessSampleRate();
  auto filtering = std::make_unique<FilteringExporter>(std::move(*exporter), rate);

  const std::string service = envOr("OTEL_SERVICE_NAME", "foodbank-server");
  const std::string version = envOr("OTEL_SERVICE_VERSION", "unknown");
  const std::string environment = envOr("APP_ENV", "production");
  auto resource = otlp::BuildResource({{"service.name", service},
                                       {"service.version", version},
                                       {"deployment.environment", environment},
                                       {"container.name", service},
                                       {"service.instance.id", instanceid::Get()}});

  // The provider goes in before the hooks, since recordFinished drops events while the slot is
  // empty.
  internal::setProvider(internal::newProvider(std::move(filtering), std::move(resource)));
  internal::installInstrumentation();

  logging::Info(ctx, "OpenTelemetry tracing active", "endpoint", endpoint, "service", service, "version", version,
                "environment", environment, "insecure", envOr("OTEL_EXPORTER_OTLP_INSECURE", ""),
                "success_sample_rate", rate);
  return [](std::chrono::milliseconds limit) { return shutdown(limit); };
}

base::Status shutdown(std::chrono::milliseconds limit) {
  auto p = internal::provider();
  if (!p) return {};
  // Hooks and slot are cleared before the flush, so no new spans are recorded while the batcher
  // drains. The local p keeps the provider alive meanwhile, and a second call finds the slot empty
  // and returns success.
  internal::uninstallInstrumentation();
  internal::setProvider(nullptr);
  // A limit of 2 s is used as given, one of 10 s is cut to 5 s. Batcher and exporter share this
  // one deadline.
  auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(5));
  return internal::shutdownProvider(*p, deadline);
}

}  // namespace tracing
