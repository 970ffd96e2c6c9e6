#include "observability/middleware/recovery.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "observability/logging/logging.h"
#include "observability/middleware/access_log.h"

namespace middleware {
namespace {

// The throwing frames are already unwound when the exception is caught, so this is the stack of
// the task below the recovery step (engine, worker). It costs no extra library; addresses are
// resolved to names only where the binary exports its symbols.
std::string currentStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return "stack unavailable";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace

http::HandlerFunc StructuredRecovery() {
  return [](http::Context& c) {
    std::string path = c.Req().path;
    std::optional<std::string> panicText;
    try {
      c.Next();
    } catch (const std::exception& e) {
      panicText = e.what();
    } catch (const base::Error& e) {
      panicText = e.message;
    } catch (const std::string& s) {
      panicText = s;
    } catch (const char* s) {
      panicText = s != nullptr ? s : "unknown exception";
    } catch (...) {
      panicText = "unknown exception";
    }
    if (!panicText) return;

    logging::Attrs attrs{
        {"error", logging::ToValue(*panicText)},
        {"method", logging::ToValue(c.Req().method)},
        {"path", logging::ToValue(loggedPath(c, path))},
        {"ip", logging::ToValue(c.ClientIP())},
        {"stack", logging::ToValue(currentStack())},
    };
    const logging::SpanIDs& span = c.Ctx().span;
    if (span.Valid()) {
      attrs.push_back({"trace_id", logging::ToValue(span.TraceHex())});
      attrs.push_back({"span_id", logging::ToValue(span.SpanHex())});
    }
    logging::LogAttrs(logging::Context::Background(), logging::Level::Error, "Panic recovered",
                      std::move(attrs));

    // Part of an answer already on its way cannot be replaced; the chain still stops.
    if (c.Writer().Written()) {
      c.Abort();
      return;
    }
    c.AbortWithStatusJSON(500, nlohmann::ordered_json{{"error", "Internal server error"}});
  };
}

}  // namespace middleware
