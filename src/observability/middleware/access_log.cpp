/*
 * Wraps the rest of the handler chain and logs one line for the finished request. The handler
 * notes time, path and query, runs c.Next(), and only then reads the status, which decides the
 * level and whether a line is built at all. Path and query pass through loggedPath() and, with
 * RedactQuery, queryParamNames(), so that values of secret parameters stay out of the line. An
 * exception escaping c.Next() skips the logging, so a step that turns exceptions into answers must
 * run inside this one for such requests to be logged.
 */
#include "observability/middleware/access_log.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "observability/logging/logging.h"

namespace middleware {
namespace {

// Empty segments are kept, so joining with '/' restores the input: "/a/b" gives "", "a", "b", and
// an empty path gives one empty segment. The views point into the argument, which must outlive
// them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

logging::Level levelForStatus(int status) {
  if (status >= 500) return logging::Level::Error;
  if (status >= 400) return logging::Level::Warn;
  return logging::Level::Info;
}

// Entries are numbered from 1 and padded to two digits, as in "Error #01: ...", with metadata as
// JSON on a line of its own.
std::string attachedErrorsText(const std::vector<http::AttachedError>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    out += fmt::format("Error #{:02d}: {}\n", i + 1, errors[i].text);
    if (errors[i].meta) out += fmt::format("     Meta: {}\n", errors[i].meta->dump());
  }
  return out;
}

}  // namespace

std::string queryParamNames(std::string_view rawQuery) {
  std::vector<std::string_view> names;
  size_t start = 0;
  // The bound includes size() so that a trailing '&' yields one last empty piece, which is then
  // dropped.
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    std::string_view piece =
        rawQuery.substr(start, amp == std::string_view::npos ? amp : amp - start);
    // Without '=' the whole piece is the name. Names are not percent-decoded. For "b=1&a=2&b=3&=x"
    // the names are b, a, b, and the result is "a,b".
    std::string_view name = piece.substr(0, piece.find('='));
    if (!name.empty()) names.push_back(name);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::string loggedPath(const http::Context& c, std::string_view path) {
  bool hasSecretParam = std::any_of(c.Params().begin(), c.Params().end(), [](const auto& p) {
    return p.first == "token" || p.first == "inviteToken";
  });
  if (!hasSecretParam) return std::string(path);

  // The router matches segment by segment, so a parameter's segment sits at the same index in
  // the route pattern and in the path.
  std::vector<std::string_view> pattern = splitPath(c.FullPath());
  std::vector<std::string_view> segments = splitPath(path);
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    // Route "/invite/:token" with path "/invite/abc" is logged as "/invite/:token". Segments past
    // the end of the pattern are copied as they are.
    bool secret = i < pattern.size() && (pattern[i] == ":token" || pattern[i] == ":inviteToken");
    out += secret ? pattern[i] : segments[i];
  }
  return out;
}

http::HandlerFunc StructuredAccessLogWith(AccessLogOptions options) {
  return [options](http::Context& c) {
    auto start = std::chrono::steady_clock::now();
    // Copied before the chain runs, so the line shows the request as it arrived even if a later
    // step rewrites it.
    std::string path = c.Req().path;
    std::string rawQuery = c.Req().rawQuery;

    c.Next();

    auto latency = std::chrono::steady_clock::now() - start;
    int status = c.Writer().Status();
    const logging::Level level = levelForStatus(status);
    // Below the level nothing of the line is built.
    if (!logging::DefaultHandler()->Enabled(logging::Context::Background(), level)) return;
    logging::Attrs attrs;
    // Ten is the most there can be: six fixed fields, one for the query, two span ids and the
    // errors.
    attrs.reserve(10);
    auto add = [&attrs](std::string_view key, logging::Value v) {
      attrs.push_back(logging::Attr{std::string(key), std::move(v)});
    };
    add("status", logging::ToValue(status));
    add("method", logging::ToValue(c.Req().method));
    add("path", logging::ToValue(loggedPath(c, path)));
    add("ip", logging::ToValue(c.ClientIP()));
    add("latency", logging::ToValue(latency));
    add("user_agent", logging::ToValue(c.GetHeader("User-Agent")));
    if (!rawQuery.empty()) {
      if (options.RedactQuery) {
        std::string names = queryParamNames(rawQuery);
        // A query without any name, such as "=x", leaves the field out.
        if (!names.empty()) add("query_params", logging::ToValue(names));
      } else {
        add("query", logging::ToValue(rawQuery));
      }
    }
    const logging::SpanIDs& span = c.Ctx().span;
    if (span.Valid()) {
      add("trace_id", logging::ToValue(span.TraceHex()));
      add("span_id", logging::ToValue(span.SpanHex()));
    }
    if (!c.Errors().empty()) add("errors", logging::ToValue(attachedErrorsText(c.Errors())));

    // Without the request context: the line carries build_version but no tenant ids.
    logging::LogAttrs(logging::Context::Background(), level, "HTTP request",
                      std::move(attrs));
  };
}

http::HandlerFunc StructuredAccessLog() {
  return StructuredAccessLogWith(AccessLogOptions{.RedactQuery = true});
}

}  // namespace middleware
