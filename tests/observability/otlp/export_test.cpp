// Spans, log records and counters as a collector receives them, through the real gRPC exporters
// to a fake collector on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "core/redis.h"
#include "database/database.h"
#include "support/log_test_env.h"
#include "observability/metrics/metrics.h"
#include "observability/otlp/otlp.h"
#include "observability/tracing/tracing.h"
#include "observability/otlp/fake_collector.h"
#include "support/process_redis.h"
#include "support/recording_writer.h"
#include "support/schema.h"

namespace {

using otlptest::FakeCollector;
using otlptest::ReceivedSpan;

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kParent = "00f067aa0ba902b7";
// A W3C traceparent header: version 00, the trace id, the caller's span id, and flags 01, which
// mark the trace as sampled by the caller.
const std::string kTraceParent = std::string("00-") + kTrace + "-" + kParent + "-01";

// Cleared before and after each test, so that neither the surrounding environment nor an earlier
// test decides what is exported.
constexpr const char* kOtelVars[] = {
    "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_TRACE_SUCCESS_SAMPLE_RATE",
    "OTEL_SERVICE_NAME",           "OTEL_SERVICE_VERSION",       "OTEL_SERVICE_INSTANCE_ID",
    "OTEL_BSP_SCHEDULE_DELAY",     "OTEL_METRIC_EXPORT_INTERVAL"};

// Points the exporters at a collector owned by the fixture. The environment is filled in SetUp but
// the providers are not started there: a test first adjusts the variables it needs, then calls
// Init, serves or records, shuts down to flush, and only then reads the collector.
class ExportTest : public logtest::LoggingTest {
 protected:
  void SetUp() override {
    logtest::LoggingTest::SetUp();
    for (const char* v : kOtelVars) ::unsetenv(v);
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector_.endpoint().c_str(), 1);
    ::setenv("OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=k%3D1", 1);
    ::setenv("OTEL_SERVICE_NAME", "fb-test", 1);
    ::setenv("OTEL_SERVICE_VERSION", "v9", 1);
    ::setenv("OTEL_SERVICE_INSTANCE_ID", "inst-1", 1);
    // Nothing leaves before the shutdown's flush, so each test sees whole batches.
    ::setenv("OTEL_BSP_SCHEDULE_DELAY", "600000", 1);
    ::setenv("OTEL_METRIC_EXPORT_INTERVAL", "600000", 1);
  }
  // Stops the providers even when a test ended early on a failed assertion, and does so while
  // collector_ still exists to receive a flush. The results are dropped because many tests have
  // shut down already.
  void TearDown() override {
    (void)tracing::shutdown(std::chrono::seconds(5));
    (void)metrics::shutdown(std::chrono::seconds(5));
    for (const char* v : kOtelVars) ::unsetenv(v);
    logtest::LoggingTest::TearDown();
  }

  // An engine with the tracing middleware and a few routes.
  std::shared_ptr<http::Engine> engine(http::HandlerFunc work = nullptr) {
    auto e = http::Engine::New();
    e->Use(tracing::Middleware("foodbank-server"));
    // Stores the context before running the optional work, so a test can see afterwards which span
    // the handler ran under.
    e->GET("/ok/:id", [work](http::Context& c) {
      seenCtx_ = c.Ctx();
      if (work) work(c);
      c.String(200, "ok");
    });
    e->GET("/fail", [](http::Context& c) { c.String(500, "no"); });
    e->GET("/teapot", [](http::Context& c) { c.String(418, "tea"); });
    return e;
  }
  // Puts the same text in path, rawPath and target, so callers should pass a plain path without a
  // query. The answer goes to a writer that nobody reads, as these tests look only at telemetry.
  static void serve(http::Engine& e, std::string path, bool withParent = false) {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = r.target = std::move(path);
    r.remoteAddr = "127.0.0.1";
    if (withParent) r.headers.Add("traceparent", kTraceParent);
    e.ServeHTTP(std::move(r), std::make_shared<testsupport::RecordingWriter>());
  }
  // Matches the whole name and returns copies, so the result can be indexed and changed without
  // touching the collector.
  std::vector<ReceivedSpan> spansNamed(std::string_view name) const {
    std::vector<ReceivedSpan> out;
    for (const auto& s : collector_.spans()) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }

  FakeCollector collector_;
  // Static so that the route lambda can write it without capturing the fixture. It keeps its value
  // between tests, so read it only after serving a request in the same test.
  static inline logging::Context seenCtx_;
};

// At rate 0 the successful request is dropped although its traceparent says sampled, while the
// 500, the 418 and the unmatched path are all kept.
TEST_F(ExportTest, AtRateZeroOnlyFailedRequestsReachTheCollector) {
  ::setenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE", "0", 1);
  tracing::Init();
  auto e = engine();
  serve(*e, "/ok/1", true);
  serve(*e, "/fail");
  serve(*e, "/teapot");
  serve(*e, "/nowhere");
  ASSERT_TRUE(tracing::shutdown(std::chrono::seconds(5)));

  std::vector<std::string> names;
  for (const auto& s : collector_.spans()) names.push_back(s.name);
  // Sorted so that the comparison does not depend on the order in which the spans arrive.
  std::sort(names.begin(), names.end());
  // The plain "GET" is the request for /nowhere: no route matched, so the span name has no route
  // part.
  EXPECT_EQ(names, (std::vector<std::string>{"GET", "GET /fail", "GET /teapot"}));

  auto fail = spansNamed("GET /fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0].kind, 2);        // server
  EXPECT_EQ(fail[0].statusCode, 2);  // error
  EXPECT_EQ(fail[0].attrs["http.response.status_code"], "500");
  EXPECT_EQ(fail[0].attrs["http.route"], "/fail");
  EXPECT_EQ(fail[0].attrs["server.address"], "foodbank-server");
  // This request brought no traceparent, so its span is a root and the parent id arrives empty.
  EXPECT_EQ(fail[0].parentSpanID, "");
  auto teapot = spansNamed("GET /teapot");
  ASSERT_EQ(teapot.size(), 1u);
  EXPECT_EQ(teapot[0].statusCode, 0) << "a client error does not fail the server span";

  const auto& res = fail[0].resource;
  EXPECT_EQ(res.at("service.name"), "fb-test");
  EXPECT_EQ(res.at("container.name"), "fb-test");
  EXPECT_EQ(res.at("service.version"), "v9");
  EXPECT_EQ(res.at("deployment.environment"), "production");
  EXPECT_EQ(res.at("service.instance.id"), "inst-1");

  ASSERT_FALSE(collector_.metadata().empty());
  // The header value is set as "k%3D1" and must be percent-decoded before it is sent, so the
  // collector sees "k=1".
  EXPECT_EQ(collector_.metadata()[0]["x-api-key"], "k=1");
}

// Follows one trace from the incoming header through the server span to the database and Redis
// spans below it. It needs both test servers and is skipped when either is unavailable.
TEST_F(ExportTest, AtRateOneTheRequestTraceKeepsItsQueriesAndCommands) {
  auto schema = testsupport::FreshSchema("otlp");
  if (!schema) GTEST_SKIP() << schema.error().message;
  testsupport::ProcessRedis redis;
  if (!redis.Use(false)) GTEST_SKIP() << "no Redis test server";
  ::setenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE", "1", 1);
  tracing::Init();

  // The query and the command are given no context here, so their spans must find the server span
  // as the current one. A failed assertion inside the lambda leaves only the lambda; the test
  // itself goes on.
  auto e = engine([](http::Context&) {
    auto db = database::GetDB(false);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Query("SELECT 1"));
    ASSERT_TRUE(core::GetRedis()->Do({"GET", "foodbank:otlp-test:" + testsupport::RandomHex()}));
  });
  serve(*e, "/ok/7", true);
  ASSERT_TRUE(tracing::shutdown(std::chrono::seconds(5)));

  auto server = spansNamed("GET /ok/:id");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0].traceID, kTrace);
  EXPECT_EQ(server[0].parentSpanID, kParent);
  EXPECT_EQ(server[0].attrs["http.response.status_code"], "200");
  // The handler's context carries the server span, so its log lines name it.
  EXPECT_EQ(seenCtx_.span.TraceHex(), kTrace);
  // The handler sees the new server span, not the caller's: the trace id is inherited, but the
  // span id is the server's own.
  EXPECT_EQ(seenCtx_.span.SpanHex(), server[0].spanID);

  auto query = spansNamed("db.Query");
  ASSERT_FALSE(query.empty());
  // Other db.Query spans may come before the handler's, so only presence is required and the last
  // one received is checked.
  EXPECT_EQ(query.back().traceID, kTrace);
  EXPECT_EQ(query.back().parentSpanID, server[0].spanID);
  EXPECT_EQ(query.back().attrs["db.system"], "mysql");
  EXPECT_EQ(query.back().attrs["db.namespace"], *schema);
  EXPECT_EQ(query.back().attrs["db.query.text"], "SELECT 1");

  auto get = spansNamed("get");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].parentSpanID, server[0].spanID);
  EXPECT_EQ(get[0].attrs["db.system"], "redis");
  EXPECT_EQ(get[0].statusCode, 0) << "a missing key is no failure";
}

TEST_F(ExportTest, ChildSpansAndAttributesSetThroughTheContext) {
  ::setenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE", "1", 1);
  tracing::Init();
  auto e = engine([](http::Context& c) {
    // The attribute is set through the context alone and must land on the server span, because
    // that is the span the context names.
    tracing::SetAttributes(c.Ctx(), {{"foodbank.id", int64_t{42}}});
    auto child = tracing::Start(c.Ctx(), "foodbank-server", "work", {.attributes = {{"batch_size", 3}}});
    child.span.RecordError(base::Error("boom"));
    child.span.SetStatus(tracing::StatusCode::Error, "boom");
  });  // the child ends when it goes out of scope
  {
    // A span still open on the serving thread does not adopt a request that brought no trace.
    auto stray = tracing::Start(logging::Context::Background(), "foodbank-server", "stray");
    serve(*e, "/ok/1");
  }
  ASSERT_TRUE(tracing::shutdown(std::chrono::seconds(5)));

  auto server = spansNamed("GET /ok/:id");
  auto work = spansNamed("work");
  ASSERT_EQ(server.size(), 1u);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(server[0].attrs["foodbank.id"], "42");
  EXPECT_EQ(server[0].parentSpanID, "");
  ASSERT_EQ(spansNamed("stray").size(), 1u);
  EXPECT_NE(server[0].traceID, spansNamed("stray")[0].traceID);
  EXPECT_EQ(work[0].scope, "foodbank-server");
  EXPECT_EQ(work[0].traceID, server[0].traceID);
  EXPECT_EQ(work[0].parentSpanID, server[0].spanID);
  EXPECT_EQ(work[0].statusCode, 2);
  EXPECT_EQ(work[0].attrs["batch_size"], "3");
}

// With no endpoint there is no server span, so the handler's context holds the caller's own span:
// its span id equals kParent. A request without the header then gets an invalid span.
TEST_F(ExportTest, WithExportOffRequestsKeepTheIncomingTraceAndNothingIsSent) {
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  logging::Init("b1");
  auto shutdownTracing = tracing::Init();
  auto shutdownMetrics = metrics::Init();
  auto e = engine();
  serve(*e, "/ok/1", true);
  EXPECT_EQ(seenCtx_.span.TraceHex(), kTrace);
  EXPECT_EQ(seenCtx_.span.SpanHex(), kParent);
  serve(*e, "/ok/1");
  EXPECT_FALSE(seenCtx_.span.Valid());

  auto counter = metrics::GetMeter("foodbank/cache").Int64Counter("permission.cache.lookups");
  // The two checks differ: the lookup itself succeeds, but the counter it returns is inactive.
  // Adding to it must still be possible, so that calling code needs no special case when metrics
  // are off.
  ASSERT_TRUE(counter);
  EXPECT_FALSE(*counter);
  counter->Add(1);

  EXPECT_TRUE(shutdownTracing(std::chrono::seconds(5)));
  EXPECT_TRUE(shutdownMetrics(std::chrono::seconds(5)));
  auto out = Stdout();
  EXPECT_NE(out.find("OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)"), std::string::npos);
  EXPECT_NE(out.find("OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)"), std::string::npos);
  // Call counts can't be negative, so a zero sum means that both signals had no export.
  EXPECT_EQ(collector_.exportCalls("traces") + collector_.exportCalls("metrics"), 0);
}

// The console level is INFO, yet the Debug record must reach the collector: the level setting
// limits the console and not the export.
TEST_F(ExportTest, LogRecordsOfEveryLevelGoToTheCollector) {
  ::setenv("LOG_TO_CONSOLE_ONLY", "1", 1);
  ::setenv("LOG_LEVEL", "INFO", 1);
  // The factory is registered before Init, which is where the log export gets set up.
  logging::SetOTLPLogHandlerFactory(otlp::NewOTLPLogHandler);
  auto shutdown = logging::Init("b1");

  logging::Context ctx = logging::ContextWithFoodbankID(logging::Context::Background(), 12);
  // These bytes spell out kTrace and kParent, so the ids received can be compared with those
  // constants.
  ctx.span.traceID = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  ctx.span.spanID = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  logging::Debug(ctx, "only the collector sees this", "count", 5, "took", std::chrono::milliseconds(2));
  logging::Warn(logging::Context::Background(), "background warning");
  ASSERT_TRUE(shutdown(std::chrono::seconds(5)));
  // Logged after the export has stopped; the last lookup in the collector's records must not find
  // it.
  logging::Info(logging::Context::Background(), "after shutdown");

  auto logs = collector_.logs();
  auto find = [&](std::string_view body) {
    return std::find_if(logs.begin(), logs.end(), [&](const auto& l) { return l.body == body; });
  };
  auto debug = find("only the collector sees this");
  ASSERT_NE(debug, logs.end());
  EXPECT_EQ(debug->severityText, "DEBUG");
  // OpenTelemetry numbers severities in groups of four, with DEBUG starting at 5 and WARN at 13.
  EXPECT_EQ(debug->severityNumber, 5);
  EXPECT_EQ(debug->scope, "Ostrevan");
  EXPECT_EQ(debug->traceID, kTrace);
  EXPECT_EQ(debug->spanID, kParent);
  EXPECT_EQ(debug->attrs["count"], "5");
  // Durations are exported as whole nanoseconds: 2 ms becomes 2000000.
  EXPECT_EQ(debug->attrs["took"], "2000000");
  EXPECT_EQ(debug->attrs["foodbank_id"], "12");
  EXPECT_EQ(debug->attrs["build_version"], "b1");
  // The build version given to Init wins here over the "v9" that SetUp put in
  // OTEL_SERVICE_VERSION.
  EXPECT_EQ(debug->resource["service.version"], "b1");
  EXPECT_EQ(debug->resource["service.instance.id"], "inst-1");
  auto warn = find("background warning");
  ASSERT_NE(warn, logs.end());
  EXPECT_EQ(warn->severityNumber, 13);
  EXPECT_EQ(warn->traceID, "");
  EXPECT_EQ(find("after shutdown"), logs.end());

  auto out = Stdout();
  EXPECT_EQ(out.find("only the collector sees this"), std::string::npos);
  EXPECT_NE(out.find("\"otlp_logs_enabled\":true"), std::string::npos);
  EXPECT_NE(out.find("OpenTelemetry log export active"), std::string::npos);
}

TEST_F(ExportTest, CounterSumsArriveByAttributeSet) {
  metrics::Init();
  auto meter = metrics::GetMeter("foodbank/cache");
  auto counter =
      meter.Int64Counter("permission.cache.lookups", "Number of permission cache lookups by result (hit or miss)");
  ASSERT_TRUE(counter);
  // The first check covers the lookup and this one the counter itself, which is active now that an
  // endpoint is set.
  ASSERT_TRUE(*counter);
  counter->Add(1, {{"result", "hit"}});
  counter->Add(1, {{"result", "miss"}});
  // Asking for the same name again, even without the description, must give the same counter, so
  // this adds to the earlier "hit" sum.
  meter.Int64Counter("permission.cache.lookups")->Add(1, {{"result", "hit"}});  // the same counter
  counter->Add(-3, {{"result", "hit"}});                                       // a counter never shrinks
  // An instrument name has to begin with a letter, so this one is refused.
  EXPECT_FALSE(meter.Int64Counter("9 lives"));
  ASSERT_TRUE(metrics::shutdown(std::chrono::seconds(5)));

  std::map<std::string, int64_t> byResult;
  for (const auto& p : collector_.points()) {
    ASSERT_EQ(p.metric, "permission.cache.lookups");
    EXPECT_EQ(p.scope, "foodbank/cache");
    EXPECT_EQ(p.description, "Number of permission cache lookups by result (hit or miss)");
    EXPECT_TRUE(p.monotonic);
    EXPECT_EQ(p.resource.at("service.name"), "fb-test");
    EXPECT_EQ(p.resource.count("container.name"), 0u);
    // Keyed by the result attribute, as each attribute set has its own sum. For "hit" that is 1 +
    // 1 with the -3 ignored, so 2; for "miss" it is 1.
    byResult[p.attrs.at("result")] = p.value;
  }
  EXPECT_EQ(byResult, (std::map<std::string, int64_t>{{"hit", 2}, {"miss", 1}}));
}

}  // namespace
