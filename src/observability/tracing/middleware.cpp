// The server span of each request.
#include "observability/tracing/internal.h"
#include "observability/tracing/tracing.h"

namespace tracing {

// Wraps each request in a server span. The incoming trace headers go into the request's context
// first, the span is started from that context, and the later handlers run inside Next with the
// span's context in place. Without a provider only the extracted context is passed on.
constexpr std::string_view kHTTPTracer = "foodbank/http";

http::HandlerFunc Middleware(std::string_view serverName) {
  // Copied into a string because the returned handler outlives this call and may outlive the view.
  return [server = std::string(serverName)](http::Context& c) {
    const auto& headers = c.Req().headers;
    logging::Context ctx = Extract(c.Ctx(), [&](std::string_view name) { return headers.Get(name); });
    if (!internal::provider()) {
      // Export off: the request keeps only the trace context it arrived with.
      c.SetCtx(std::move(ctx));
      c.Next();
      return;
    }

    const auto& req = c.Req();
    const std::string& route = c.FullPath();
    StartOptions opts;
    opts.kind = SpanKind::Server;
    opts.attributes = {
        {"http.request.method", req.method},
        {"url.scheme", req.tls ? "https" : "http"},
        {"url.path", req.path},
        {"server.address", server},
        {"network.protocol.version", req.protoMajor >= 2 ? std::string("2")
                                                         : fmt::format("{}.{}", req.protoMajor, req.protoMinor)},
        {"client.address", c.ClientIP()},
    };
    if (auto ua = headers.Get("User-Agent")) opts.attributes.emplace_back("user_agent.original", *ua);
    if (!route.empty()) opts.attributes.emplace_back("http.route", route);
    // Method GET with route /carts gives "GET /carts"; with no route the name is just "GET".
    std::string name = route.empty() ? req.method : req.method + " " + route;

    auto started = Start(ctx, kHTTPTracer, name, std::move(opts));
    c.SetCtx(started.ctx);
    c.Next();

    // Read after Next, once the handlers have run. If Next throws, the span's destructor still
    // ends the span, without this attribute.
    const int status = c.Writer().Status();
    started.span.SetAttribute("http.response.status_code", static_cast<int64_t>(status));
    // Client errors are the client's: only 5xx marks the server span as failed.
    if (status >= 500) started.span.SetStatus(StatusCode::Error);
    started.span.End();
  };
}

}  // namespace tracing
