/*
 * Builds the process-wide handler chain and feeds log calls into it. The level functions hand
 * their pairs to logPairs and on to LogAttrs, which stamps time and source and calls Handle on the
 * current default handler. That handler sits in one shared atomic slot; each thread caches it and
 * reloads it when a version counter has moved. Init swaps the starting stderr handler for a chain
 * configured from the environment, and swaps again when OTLP export is on. An OTLP factory has to
 * be installed before Init, which asks for it once.
 */
#include "observability/logging/logging.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "observability/logging/internal.h"
#include "observability/logging/json_handler.h"
#include "observability/logging/output.h"

namespace logging {
namespace {

// An unset variable and an empty one look the same to callers. The view points into the
// environment itself, so code that changes or keeps the text copies it first.
std::string_view envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view{} : std::string_view{v};
}

std::shared_ptr<Handler> preInitHandler() {
  return internal::NewJSONHandler(
      std::make_shared<internal::LineOutput>(
          std::vector<std::shared_ptr<internal::Sink>>{internal::Stderr()}),
      Level::Info);
}

// Built on first use, so a log call from another file's static initializer still finds a handler.
// The slot starts non-null and SetDefaultHandler refuses null, which is why callers dereference
// the loaded pointer unchecked.
std::atomic<std::shared_ptr<Handler>>& defaultHandlerSlot() {
  static std::atomic<std::shared_ptr<Handler>> slot{preInitHandler()};
  return slot;
}

std::mutex otlpFactoryMu;
OTLPLogHandlerFactory& otlpFactory() {
  static OTLPLogHandlerFactory f;
  return f;
}

// The high half of each byte goes first and leading zeros stay: 0x0A becomes "0a".
void appendHex(std::string& out, const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  // A level between two named ones reads as the lower of them.
  int v = static_cast<int>(l);
  // Each test is against the next higher level: 2 is not below 0 but is below 4, so it gives
  // "INFO". Values under Debug also read as "DEBUG".
  if (v < static_cast<int>(Level::Info)) return "DEBUG";
  if (v < static_cast<int>(Level::Warn)) return "INFO";
  if (v < static_cast<int>(Level::Error)) return "WARN";
  return "ERROR";
}

bool SpanIDs::Valid() const {
  auto nonZero = [](const auto& a) {
    for (uint8_t b : a) {
      if (b != 0) return true;
    }
    return false;
  };
  // Both ids need a non-zero byte; a trace id with an all-zero span id is not a span.
  return nonZero(traceID) && nonZero(spanID);
}

std::string SpanIDs::TraceHex() const {
  std::string s;
  appendHex(s, traceID.data(), traceID.size());
  return s;
}

std::string SpanIDs::SpanHex() const {
  std::string s;
  appendHex(s, spanID.data(), spanID.size());
  return s;
}

Context ContextWithFoodbankID(const Context& ctx, int64_t foodbankID) {
  // The copy shares the parent's spanHandle object, while the ids and span are its own.
  Context c = ctx;
  c.foodbankID = foodbankID;
  return c;
}

Context ContextWithVolunteerID(const Context& ctx, int64_t volunteerID) {
  Context c = ctx;
  c.volunteerID = volunteerID;
  return c;
}

std::optional<int64_t> foodbankIDFromContext(const Context& ctx) { return ctx.foodbankID; }
std::optional<int64_t> volunteerIDFromContext(const Context& ctx) { return ctx.volunteerID; }

Value ToValue(std::string_view v) { return std::string(v); }
// The document is copied here, once. Later copies of the Value share it by pointer, and changes to
// the caller's j do not reach the record.
Value ToValue(const nlohmann::ordered_json& j) { return std::make_shared<const nlohmann::ordered_json>(j); }

namespace {

// Counts the replacements of the default handler.
std::atomic<uint64_t>& handlerVersion() {
  static std::atomic<uint64_t> v{0};
  return v;
}

// The default handler as this thread last saw it. Most logging calls are below the level; asking
// the shared slot for each of them took its lock and its reference count, which every worker
// thread then contended on. Reading the version is one load of a line nobody writes.
struct SeenHandler {
  std::shared_ptr<Handler> handler;
  // Differs from the counter's start at 0, so the first comparison in a new thread fails and loads
  // the handler.
  uint64_t version = ~uint64_t{0};
  ~SeenHandler();
};
// Set once this thread's SeenHandler is destroyed (a log call from a later destructor then asks
// the slot itself); a plain flag stays readable until the thread is gone.
thread_local bool seenGone = false;
SeenHandler::~SeenHandler() { seenGone = true; }

const std::shared_ptr<Handler>& seenHandler() {
  thread_local SeenHandler seen;
  // The version is read before the slot. If a replacement lands between the two loads, the thread
  // holds the new handler under the old version and merely reloads it next time. In the other
  // order it could file the old handler under the new version and keep using it.
  const uint64_t v = handlerVersion().load(std::memory_order_acquire);
  if (v != seen.version) {
    seen.handler = defaultHandlerSlot().load();
    seen.version = v;
  }
  return seen.handler;
}

std::shared_ptr<Handler> currentHandler() { return seenGone ? defaultHandlerSlot().load() : seenHandler(); }

bool handlerEnabled(const Context& ctx, Level level) {
  if (seenGone) return defaultHandlerSlot().load()->Enabled(ctx, level);
  return seenHandler()->Enabled(ctx, level);
}

}  // namespace

void SetDefaultHandler(std::shared_ptr<Handler> h) {
  if (!h) return;
  // The store has to come before the count, or a thread could see the new version, cache the old
  // handler with it and stay there until the next replacement. The release pairs with the acquire
  // load in seenHandler.
  defaultHandlerSlot().store(std::move(h));
  handlerVersion().fetch_add(1, std::memory_order_release);
}

std::shared_ptr<Handler> DefaultHandler() { return currentHandler(); }

void LogAttrs(const Context& ctx, Level level, const Msg& msg, Attrs attrs) {
  // Repeated here because callers can come in directly; the check in logPairs spares a disabled
  // call from building attributes.
  if (!handlerEnabled(ctx, level)) return;
  // Held for the call: a handler replaced meanwhile (also by a log call inside Handle) stays alive.
  const std::shared_ptr<Handler> h = currentHandler();
  Record r;
  r.time = base::Now();
  r.level = level;
  r.message = std::string(msg.text);
  // A location without a line or file name leaves the record's source unset.
  if (msg.loc.line() != 0 && msg.loc.file_name()[0] != '\0') {
    r.source =
        Source{msg.loc.function_name(), msg.loc.file_name(), static_cast<int>(msg.loc.line())};
  }
  r.attrs = std::move(attrs);
  // A full disk or a closed collector must not reach the caller.
  (void)h->Handle(ctx, r);
}

namespace {
// The pairs of one logging call in order; the values are copied into the record's attributes.
struct Pair {
  // Both pointers refer to parameters of the level function now running, so a Pair must not
  // outlive that call.
  const Key* key;
  const Arg* value;
};
void logPairs(const Context& ctx, Level level, const Msg& msg, std::initializer_list<Pair> pairs) {
  if (!handlerEnabled(ctx, level)) return;
  Attrs attrs;
  attrs.reserve(pairs.size());
  for (const Pair& p : pairs) attrs.push_back(Attr{std::string(p.key->text), p.value->value});
  LogAttrs(ctx, level, msg, std::move(attrs));
}
}  // namespace

// Name serves as both the function name and the Level enumerator, so the two spellings must agree.
// Keep the overloads in step with FB_LOG_LEVEL_DECLS in the header: one that is declared but not
// defined here fails at link time when used.
#define FB_LOG_LEVEL_DEFS(Name)                                                                    \
  void Name(const Context& ctx, const Msg& msg) { logPairs(ctx, Level::Name, msg, {}); }           \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1) {                           \
    logPairs(ctx, Level::Name, msg, {{&k1, &v1}});                                                 \
  }                                                                                                \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2) {    \
    logPairs(ctx, Level::Name, msg, {{&k1, &v1}, {&k2, &v2}});                                     \
  }                                                                                                \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3) {                                                                        \
    logPairs(ctx, Level::Name, msg, {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}});                         \
  }                                                                                                \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4) {                                                 \
    logPairs(ctx, Level::Name, msg, {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}});             \
  }                                                                                                \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5) {                          \
    logPairs(ctx, Level::Name, msg, {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}}); \
  }                                                                                                \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5, Key k6, const Arg& v6) {   \
    logPairs(ctx, Level::Name, msg,                                                                \
             {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}, {&k6, &v6}});            \
  }                                                                                                \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5, Key k6, const Arg& v6,     \
            Key k7, const Arg& v7) {                                                                \
    logPairs(ctx, Level::Name, msg,                                                                \
             {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}, {&k6, &v6}, {&k7, &v7}}); \
  }                                                                                                \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5, Key k6, const Arg& v6,     \
            Key k7, const Arg& v7, Key k8, const Arg& v8) {                                         \
    logPairs(ctx, Level::Name, msg,                                                                \
             {{&k1, &v1}, {&k2, &v2}, {&k3, &v3}, {&k4, &v4}, {&k5, &v5}, {&k6, &v6}, {&k7, &v7},  \
              {&k8, &v8}});                                                                         \
  }
FB_LOG_LEVEL_DEFS(Debug)
FB_LOG_LEVEL_DEFS(Info)
FB_LOG_LEVEL_DEFS(Warn)
FB_LOG_LEVEL_DEFS(Error)
#undef FB_LOG_LEVEL_DEFS

Level getLogLevel() {
  std::string v(envOrEmpty("LOG_LEVEL"));
  // The cast matters because toupper is undefined for negative values other than EOF, and a plain
  // char may be negative.
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (v == "DEBUG") return Level::Debug;
  if (v == "WARN" || v == "WARNING") return Level::Warn;
  if (v == "ERROR") return Level::Error;
  // Unset or unknown text, such as "verbose", ends up here.
  return Level::Info;
}

bool getLogToConsoleOnly() {
  std::string_view v = envOrEmpty("LOG_TO_CONSOLE_ONLY");
  return v == "true" || v == "1";
}

// Passing nullptr clears the factory, which turns export off for the next Init; a chain already
// built is not changed.
void SetOTLPLogHandlerFactory(OTLPLogHandlerFactory f) {
  std::lock_guard lock(otlpFactoryMu);
  otlpFactory() = std::move(f);
}

namespace {

// The OTLP handler and its shutdown, or nothing when export is off.
std::optional<OTLPLogHandler> initOTLPLogHandler(std::string_view buildVersion) {
  if (envOrEmpty("OTEL_EXPORTER_OTLP_ENDPOINT").empty()) return std::nullopt;
  OTLPLogHandlerFactory factory;
  {
    // Copied under the lock but called after its release, so a factory that itself calls
    // SetOTLPLogHandlerFactory does not block on a mutex its own thread holds.
    std::lock_guard lock(otlpFactoryMu);
    factory = otlpFactory();
  }
  if (!factory) return std::nullopt;
  auto otlp = factory(buildVersion);
  // A result without a handler counts as export off, so Init can use otlp->handler unchecked. A
  // missing shutdown is let through, and Init then keeps its no-op.
  if (!otlp || !otlp->handler) return std::nullopt;
  return otlp;
}

}  // namespace

ShutdownFunc Init(std::string_view buildVersion) {
  Level level = getLogLevel();
  bool consoleOnly = getLogToConsoleOnly();

  std::vector<std::shared_ptr<internal::Sink>> sinks;
  // The file goes in first. LineOutput stops at the first failure, so a line the file refuses is
  // not printed to stdout either.
  if (!consoleOnly) sinks.push_back(internal::AllLogFile());
  sinks.push_back(internal::Stdout());
  auto json =
      internal::NewJSONHandler(std::make_shared<internal::LineOutput>(std::move(sinks)), level);
  auto trace = NewTraceHandler(json);
  const Attrs version{Attr{"build_version", std::string(buildVersion)}};

  // Installed before the OTLP factory runs, so records logged during its setup already use the
  // configured level and sinks.
  SetDefaultHandler(NewContextEnrichHandler(trace)->WithAttrs(version));
  internal::RedirectPlainToStructured();

  ShutdownFunc shutdown = [](std::chrono::milliseconds) -> base::Status { return {}; };
  auto otlp = initOTLPLogHandler(buildVersion);
  if (otlp) {
    // The JSON branch is reused as it is, with the OTLP handler beside it rather than behind
    // NewTraceHandler. Enrichment and build_version are applied above the fanout, for both
    // branches.
    SetDefaultHandler(
        NewContextEnrichHandler(newFanoutHandler({trace, otlp->handler}))->WithAttrs(version));
    if (otlp->shutdown) shutdown = otlp->shutdown;
  }

  Info(Context::Background(), "Structured logging initialized", "level", LevelName(level),
       "console_only", consoleOnly, "otlp_logs_enabled", otlp.has_value());
  return shutdown;
}

std::string LogDir() {
  std::string dir(envOrEmpty("FB_LOG_DIR"));
  if (dir.empty()) return "/var/log/pellimore/";
  // Callers append a bare file name, so the result must end in a slash: "/tmp/logs" becomes
  // "/tmp/logs/".
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

namespace internal {

// Calls with the same directory get the same writer, so the structured chain and the plain loggers
// share one size count for all.log.
std::shared_ptr<RotatingFile> AllLogFile() {
  return SharedRotatingFile(LogDir() + "all.log", kAllLogLimits);
}

std::shared_ptr<RotatingFile> ErrorLogFile() {
  return SharedRotatingFile(LogDir() + "error.log", kErrorLogLimits);
}

// Files already opened through SharedRotatingFile stay in its map; only the handler, the factory
// and the plain loggers go back to their starting state.
void ResetForTest() {
  SetDefaultHandler(preInitHandler());
  SetOTLPLogHandlerFactory(nullptr);
  ResetPlainLoggersForTest();
}

}  // namespace internal
}  // namespace logging
