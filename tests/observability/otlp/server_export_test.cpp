// The real server exporting to a fake collector: the request's server span carries the trace
// the client sent, and the server's log records arrive as OTLP logs.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fixture.h"
#include "observability/otlp/fake_collector.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

// Lower-case hex of 32 and 16 digits, neither all zero, as a traceparent header requires. A
// malformed value would be ignored and the span would get another trace.
constexpr const char* kServerTrace = "0af7651916cd43dd8448eb211c80319c";
constexpr const char* kServerParent = "b7ad6b7169203331";

TEST(ServerExport, RequestSpanWithThePropagatedTraceReachesTheCollector) {
  FB_REQUIRE_SERVICES();
  // Declared before the server and so destroyed after it: the server still has a collector to
  // export to while it shuts down.
  otlptest::FakeCollector collector;
  // The health check succeeds, so without the rate of 1 its span would be kept or dropped by trace
  // id. The two delays shorten the batching of spans and of log records to 100 ms each.
  testsupport::ServerProcess server(testsupport::ServerOptions{
      .env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
              {"OTEL_TRACE_SUCCESS_SAMPLE_RATE", "1"},
              {"OTEL_SERVICE_INSTANCE_ID", "e2e-instance"},
              {"OTEL_BSP_SCHEDULE_DELAY", "100"},
              {"OTEL_BLRP_SCHEDULE_DELAY", "100"}}});
  ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();

  // The header reads version 00, trace id, the client's span id, then flags 01, which mark the
  // trace as sampled.
  auto res = testsupport::httpDo(
      server.publicPort(),
      {.target = "/healthCheck", .headers = {{"traceparent", std::string("00-") + kServerTrace + "-" + kServerParent + "-01"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto serverSpan = [](const otlptest::FakeCollector& c) {
    // One copy is kept for the whole search. Calling c.spans() for begin and again for end would
    // compare iterators of two different vectors.
    auto spans = c.spans();
    return std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "GET /healthCheck"; }) !=
           spans.end();
  };
  // Must be fatal: without such a span the loop below would check nothing and still pass.
  ASSERT_TRUE(collector.waitFor(serverSpan)) << server.stdoutText();
  for (const auto& s : collector.spans()) {
    if (s.name != "GET /healthCheck") continue;
    EXPECT_EQ(s.traceID, kServerTrace);
    // The client's span is the parent, so the server has opened a span of its own inside the
    // client's trace.
    EXPECT_EQ(s.parentSpanID, kServerParent);
    EXPECT_EQ(s.attrs.at("http.response.status_code"), "200");
    EXPECT_EQ(s.resource.at("service.name"), "foodbank-server");
    EXPECT_EQ(s.resource.at("service.instance.id"), "e2e-instance");
  }

  // The access log line of that request names the same trace, on stdout and at the collector.
  auto accessLog = [](const otlptest::FakeCollector& c) {
    auto logs = c.logs();
    return std::any_of(logs.begin(), logs.end(), [](const auto& l) {
      // The trace is read from the record's trace_id attribute, not from the record's own traceID
      // field.
      auto it = l.attrs.find("trace_id");
      return l.body == "HTTP request" && it != l.attrs.end() && it->second == kServerTrace;
    });
  };
  EXPECT_TRUE(collector.waitFor(accessLog));
  auto out = server.stdoutText();
  // Searches the raw JSON text, so it depends on there being no space after the colon.
  EXPECT_NE(out.find(std::string("\"trace_id\":\"") + kServerTrace + "\""), std::string::npos);
  EXPECT_NE(out.find("OpenTelemetry tracing active"), std::string::npos);
  EXPECT_NE(out.find("OpenTelemetry metrics active"), std::string::npos);
}

}  // namespace
