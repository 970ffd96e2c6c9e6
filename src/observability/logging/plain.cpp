// The plain-text logger and errorLog.
#include <atomic>

#include "base/clock.h"
#include "observability/logging/internal.h"
#include "observability/logging/json_handler.h"
#include "observability/logging/logging.h"
#include "observability/logging/output.h"

namespace logging {
namespace {

enum class Prefix {
  None,            // bare lines
  LocalDateTime,   // "2026/12/15 03:24:24 "
  UTCDateTimeFile  // "2026/12/15 03:24:24 file.cpp:123: "
};

// When structured is true, prefix and out are not used and out may be null; otherwise out must be
// set, because Print dereferences it.
struct PlainTarget {
  bool structured = false;  // lines become INFO records of the default handler
  Prefix prefix = Prefix::None;
  std::shared_ptr<const internal::LineOutput> out;
};

std::shared_ptr<const internal::LineOutput> outputTo(
    std::vector<std::shared_ptr<internal::Sink>> sinks) {
  return std::make_shared<internal::LineOutput>(std::move(sinks));
}

std::string_view baseName(std::string_view path) {
  // "src/a/file.cpp" gives "file.cpp"; a path without a slash is returned whole.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class ProcessPlainLogger : public PlainLogger {
 public:
  explicit ProcessPlainLogger(PlainTarget t) { Set(std::move(t)); }

  // Replaces the whole target in one atomic step, so Print never sees the prefix of one setup with
  // the output of another.
  void Set(PlainTarget t) { target_.store(std::make_shared<const PlainTarget>(std::move(t))); }

  void Print(std::string_view line, std::source_location loc) override {
    // Loaded once per line. The shared_ptr keeps this target alive even if Set replaces it before
    // the write is done.
    auto t = target_.load();
    if (t->structured) {
      printStructured(line);
      return;
    }
    std::string buf;
    // The date, time and following space take 20 characters, which leaves 28 for the file name,
    // line number and line break before the buffer has to grow.
    buf.reserve(line.size() + 48);
    if (t->prefix != Prefix::None) {
      internal::AppendPlainDateTime(buf, base::Now(), t->prefix == Prefix::UTCDateTimeFile);
      buf.push_back(' ');
      if (t->prefix == Prefix::UTCDateTimeFile) {
        fmt::format_to(std::back_inserter(buf), "{}:{}: ", baseName(loc.file_name()), loc.line());
      }
    }
    buf.append(line);
    // The empty check must come first, since back() on an empty view is undefined. An empty line
    // is still written, as its prefix and a line break.
    if (line.empty() || line.back() != '\n') buf.push_back('\n');
    // Nobody is told about a log line that could not be written.
    (void)t->out->Write(buf);
  }

 private:
  // Calls the handler directly instead of going through LogAttrs, so the record carries no source;
  // the location given to Print is dropped.
  static void printStructured(std::string_view line) {
    auto h = DefaultHandler();
    const Context bg = Context::Background();
    if (!h->Enabled(bg, Level::Info)) return;
    // Takes off one line break only: "a\n\n" is logged as "a\n".
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    Record r;
    r.time = base::Now();
    r.level = Level::Info;
    r.message = std::string(line);
    (void)h->Handle(bg, r);
  }

  std::atomic<std::shared_ptr<const PlainTarget>> target_;
};

PlainTarget plainBeforeInit() {
  return {false, Prefix::LocalDateTime, outputTo({internal::Stderr()})};
}
PlainTarget errorLogToStderr() {
  return {false, Prefix::UTCDateTimeFile, outputTo({internal::Stderr()})};
}

ProcessPlainLogger& plainLogger() {
  static ProcessPlainLogger l(plainBeforeInit());
  return l;
}

ProcessPlainLogger& errorLogger() {
  static ProcessPlainLogger l(errorLogToStderr());
  return l;
}

}  // namespace

PlainLogger& Plain() { return plainLogger(); }
PlainLogger& errorLog() { return errorLogger(); }

// Has to follow Init, which points the plain logger at the structured chain and would undo the
// file setup made here.
void SetupPlainLoggers(bool consoleOnly) {
  if (consoleOnly) {
    // The plain logger keeps feeding the structured chain that Init set up.
    errorLogger().Set(errorLogToStderr());
    return;
  }
  auto all = internal::AllLogFile();
  plainLogger().Set({false, Prefix::None, outputTo({all, internal::Stdout()})});
  errorLogger().Set({false, Prefix::UTCDateTimeFile,
                     outputTo({internal::ErrorLogFile(), all, internal::Stderr()})});
}

namespace internal {

// The null output is fine here because Print returns on the structured path before reaching it.
void RedirectPlainToStructured() { plainLogger().Set({true, Prefix::None, nullptr}); }

void ResetPlainLoggersForTest() {
  plainLogger().Set(plainBeforeInit());
  errorLogger().Set(errorLogToStderr());
}

}  // namespace internal
}  // namespace logging
