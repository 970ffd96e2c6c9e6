#pragma once
// Structured JSON logging, the plain-text logger and errorLog.
//
// Every record goes through one process-wide handler chain built by Init:
//   contextEnrichHandler -> TraceHandler -> JSON line handler (stdout, and all.log in file mode)
// with OTLP export added beside the JSON handler when a collector is configured.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view LevelName(Level l);

// Trace and span ids of the current span (all zero: no span).
struct SpanIDs {
  std::array<uint8_t, 16> traceID{};
  std::array<uint8_t, 8> spanID{};
  bool sampled = false;
  bool Valid() const;
  std::string TraceHex() const;  // 32 lowercase hex digits
  std::string SpanHex() const;   // 16 lowercase hex digits
};

// The context a record is logged with: the request's food bank and volunteer, and its span.
// Cheap to copy; every With* returns a child and leaves the parent unchanged.
class Context {
 public:
  static Context Background() { return Context{}; }

  std::optional<int64_t> foodbankID;
  std::optional<int64_t> volunteerID;
  SpanIDs span;
  // Opaque slot for the tracing layer's live span object; logging never looks inside it.
  std::shared_ptr<void> spanHandle;
};

Context ContextWithFoodbankID(const Context& ctx, int64_t foodbankID);
Context ContextWithVolunteerID(const Context& ctx, int64_t volunteerID);
std::optional<int64_t> foodbankIDFromContext(const Context& ctx);
std::optional<int64_t> volunteerIDFromContext(const Context& ctx);

// A typed attribute value. Durations are written as integer nanoseconds, errors as their text.
struct ErrorValue {
  std::string text;
};
using Value = std::variant<std::string, int64_t, bool, double, std::chrono::nanoseconds,
                           std::chrono::system_clock::time_point, ErrorValue,
                           std::shared_ptr<const nlohmann::ordered_json>>;

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

// Conversions used by the key/value logging calls.
Value ToValue(std::string_view v);
inline Value ToValue(const char* v) { return ToValue(std::string_view(v)); }
inline Value ToValue(const std::string& v) { return ToValue(std::string_view(v)); }
inline Value ToValue(bool v) { return v; }
inline Value ToValue(double v) { return v; }
inline Value ToValue(float v) { return static_cast<double>(v); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Value ToValue(I v) {
  return static_cast<int64_t>(v);
}
template <class Rep, class Period>
Value ToValue(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}
inline Value ToValue(std::chrono::system_clock::time_point t) { return t; }
inline Value ToValue(const base::Error& e) { return ErrorValue{e.message}; }
inline Value ToValue(const ErrorValue& e) { return e; }
Value ToValue(const nlohmann::ordered_json& j);

struct Source {
  std::string function;
  std::string file;
  int line = 0;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::optional<Source> source;
  Attrs attrs;
};

// The four operations every handler offers.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  virtual base::Status Handle(const Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

std::shared_ptr<Handler> NewContextEnrichHandler(std::shared_ptr<Handler> inner);
std::shared_ptr<Handler> NewTraceHandler(std::shared_ptr<Handler> inner);
std::shared_ptr<Handler> newFanoutHandler(std::vector<std::shared_ptr<Handler>> handlers);

// The process-wide default handler (replaced by Init; before Init it writes JSON to stderr).
std::shared_ptr<Handler> DefaultHandler();
void SetDefaultHandler(std::shared_ptr<Handler> h);

// The message of a logging call, carrying the caller's source location.
struct Msg {
  std::string_view text;
  std::source_location loc;
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
};

void LogAttrs(const Context& ctx, Level level, const Msg& msg, Attrs attrs);

// A key of a key/value logging call.
struct Key {
  std::string_view text;
  Key(const char* t) : text(t) {}
  Key(std::string_view t) : text(t) {}
  Key(const std::string& t) : text(t) {}
};

// A value of a key/value logging call: anything ToValue takes.
struct Arg {
  Value value;
  Arg(const char* v) : value(ToValue(v)) {}
  Arg(std::string_view v) : value(ToValue(v)) {}
  Arg(const std::string& v) : value(ToValue(v)) {}
  Arg(bool v) : value(v) {}
  Arg(double v) : value(v) {}
  Arg(float v) : value(static_cast<double>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Arg(I v) : value(static_cast<int64_t>(v)) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d) : value(ToValue(d)) {}
  Arg(std::chrono::system_clock::time_point t) : value(t) {}
  Arg(const base::Error& e) : value(ToValue(e)) {}
  Arg(const ErrorValue& e) : value(e) {}
  Arg(const nlohmann::ordered_json& j) : value(ToValue(j)) {}
};

// Debug/Info/Warn/Error(ctx, "message", "key", value, "key", value, ...), up to eight pairs.
// Plain functions rather than one variadic template: each call site only converts its values, and
// no file instantiates and compiles a logging function per combination of argument types.
#define FB_LOG_LEVEL_DECLS(Name)                                                                   \
  void Name(const Context& ctx, const Msg& msg);                                                   \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1);                            \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2);     \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3);                                                                         \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4);                                                  \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5);                           \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5, Key k6, const Arg& v6);    \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5, Key k6, const Arg& v6,     \
            Key k7, const Arg& v7);                                                                 \
  void Name(const Context& ctx, const Msg& msg, Key k1, const Arg& v1, Key k2, const Arg& v2, Key k3, \
            const Arg& v3, Key k4, const Arg& v4, Key k5, const Arg& v5, Key k6, const Arg& v6,     \
            Key k7, const Arg& v7, Key k8, const Arg& v8);
FB_LOG_LEVEL_DECLS(Debug)
FB_LOG_LEVEL_DECLS(Info)
FB_LOG_LEVEL_DECLS(Warn)
FB_LOG_LEVEL_DECLS(Error)
#undef FB_LOG_LEVEL_DECLS

// Flushes and stops OTLP export within the limit; an error text when it failed.
using ShutdownFunc = std::function<base::Status(std::chrono::milliseconds limit)>;

// Builds the structured chain and makes it the process-wide default. Call first thing.
ShutdownFunc Init(std::string_view buildVersion);

Level getLogLevel();
bool getLogToConsoleOnly();

// Seam for OTLP log export: the telemetry layer installs a factory that returns the OTLP handler
// and its shutdown when OTEL_EXPORTER_OTLP_ENDPOINT is set.
struct OTLPLogHandler {
  std::shared_ptr<Handler> handler;
  ShutdownFunc shutdown;
};
using OTLPLogHandlerFactory = std::function<std::optional<OTLPLogHandler>(std::string_view buildVersion)>;
void SetOTLPLogHandlerFactory(OTLPLogHandlerFactory f);

// ---- Plain-text loggers ----------------------------------------------------------------------
// Each call writes one line (a final line break is added when the text lacks one).
class PlainLogger {
 public:
  virtual ~PlainLogger() = default;
  virtual void Print(std::string_view line, std::source_location loc = std::source_location::current()) = 0;
  template <class... A>
  void Printf(std::source_location loc, fmt::format_string<A...> f, A&&... args) {
    Print(fmt::format(f, std::forward<A>(args)...), loc);
  }
};

// The process-wide plain logger and errorLog.
PlainLogger& Plain();
PlainLogger& errorLog();

// Chooses the plain loggers' destinations after Init (console-only or files).
void SetupPlainLoggers(bool consoleOnly);

// Log directory; "/var/log/pellimore/" unless FB_LOG_DIR is set (tests point it elsewhere).
std::string LogDir();

// Convenience: Plain().Print(fmt::format(...)) with the caller's location.
#define FB_PLAIN(...) ::logging::Plain().Print(::fmt::format(__VA_ARGS__))
#define FB_ERRORLOG(...) ::logging::errorLog().Print(::fmt::format(__VA_ARGS__))

}  // namespace logging
