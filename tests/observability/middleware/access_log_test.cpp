/*
 * Sends requests through an http engine with the access-log middleware and checks the one line
 * logged for each. The query-name helper is tested on its own with a table. The other tests build
 * a new engine, register the middleware ahead of the route, push a request through Serve and read
 * the captured line back by attribute. Because the access log is registered before whatever
 * answers, its line carries the final status, even when a later middleware refuses the request.
 */
#include "observability/middleware/access_log.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_writer.h"

namespace {

using logging::Level;
using testsupport::MakeRequest;
using testsupport::Serve;

TEST(QueryParamNames, Table) {
  struct Case {
    std::string_view query;
    std::string_view want;
  };
  // In the second row b occurs twice but is listed once, "=x" has no name and is dropped, and flag
  // counts although it has no value. Only the first "=" ends a name, so "a=1=2" gives "a".
  const Case cases[] = {
      {"", ""},
      {"b=2&a=1&b=3&=x&flag", "a,b,flag"},
      {"&&&", ""},
      {"=1&=2", ""},
      {"a=1=2", "a"},
      // Neither decoded nor trimmed; ascending byte order puts upper case first.
      {"a%20b=1&A=2& c", " c,A,a%20b"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(middleware::queryParamNames(tc.query), tc.want) << "query: " << tc.query;
  }
}

// Adds a lookup for the access-log line to the capturing fixture; tests that loop over cases
// replace capture_ so that each case starts with no lines.
class AccessLogTest : public testutil::LogCaptureTest {
 protected:
  // The only "HTTP request" line of the test.
  testutil::CapturingHandler::Line AccessLine() {
    std::vector<testutil::CapturingHandler::Line> lines;
    for (auto& l : Lines()) {
      if (l.message == "HTTP request") lines.push_back(l);
    }
    // This is a non-fatal check because a fatal gtest assertion can't be used in a function that
    // returns a value. With no match an empty Line is returned, so the caller's checks fail
    // instead of front() being called on an empty vector.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? testutil::CapturingHandler::Line{} : lines.front();
  }
};

TEST_F(AccessLogTest, AttributesAndLevels) {
  // In the last two fields nullopt means that the attribute must be absent from the line, which
  // differs from being present with empty text.
  struct Case {
    std::string name;
    bool redact;
    std::string target;
    int status;  // answered by the route; 0: refused by a middleware with 401
    Level level;
    std::vector<std::string> keys;
    std::optional<std::string> queryParams;
    std::optional<std::string> query;
  };
  const std::vector<std::string> base = {"status", "method", "path", "ip", "latency", "user_agent"};
  // Copies the common keys and appends the extra ones, because the later comparison of keys also
  // checks their order: optional attributes follow user_agent.
  auto with = [&base](std::initializer_list<std::string> extra) {
    std::vector<std::string> k = base;
    k.insert(k.end(), extra);
    return k;
  };
  // Statuses below 400 are expected at Info, 4xx at Warn and 5xx at Error. A query holding only
  // ampersands yields no names, so the query_params key is left out altogether.
  const std::vector<Case> cases = {
      {"names of the query", true, "/items?b=2&a=1&b=3&=x&flag", 200, Level::Info,
       with({"query_params"}), "a,b,flag", std::nullopt},
      {"only ampersands", true, "/items?&&&", 200, Level::Info, base, std::nullopt, std::nullopt},
      {"no query", true, "/items", 200, Level::Info, base, std::nullopt, std::nullopt},
      {"raw query when not redacted", false, "/items?token=abc&x=1", 200, Level::Info,
       with({"query"}), std::nullopt, "token=abc&x=1"},
      {"no query when not redacted", false, "/items", 200, Level::Info, base, std::nullopt,
       std::nullopt},
      {"redirect", true, "/items", 302, Level::Info, base, std::nullopt, std::nullopt},
      {"not found", true, "/items", 404, Level::Warn, base, std::nullopt, std::nullopt},
      {"rate limited", true, "/items", 429, Level::Warn, base, std::nullopt, std::nullopt},
      {"unavailable", true, "/items", 503, Level::Error, base, std::nullopt, std::nullopt},
      {"server error", true, "/items", 500, Level::Error, base, std::nullopt, std::nullopt},
      {"refused by a later middleware", true, "/items", 0, Level::Warn, base, std::nullopt,
       std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new handler for each case keeps earlier lines out; without it AccessLine would find two
    // matches in the second case.
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);

    auto engine = http::Engine::New();
    engine->Use(tc.redact ? middleware::StructuredAccessLog()
                          : middleware::StructuredAccessLogWith({.RedactQuery = false}));
    int status = tc.status;
    // The refusing middleware goes in after the access log and before the route, so the abort
    // keeps the route from running. The route is still registered with status 0, but that value is
    // never sent.
    if (status == 0) {
      engine->Use([](http::Context& c) { c.AbortWithStatus(401); });
    }
    engine->GET("/items", [status](http::Context& c) { c.String(status, "x"); });

    Serve(*engine, MakeRequest("GET", tc.target, {{"User-Agent", "probe/1.0"}}));

    auto line = AccessLine();
    EXPECT_EQ(line.level, tc.level);
    EXPECT_EQ(line.Keys(), tc.keys);
    // The marker 0 is turned back into the 401 that the refusing middleware answers with.
    EXPECT_EQ(line.Int("status"), tc.status == 0 ? 401 : tc.status);
    EXPECT_EQ(line.Text("method"), "GET");
    EXPECT_EQ(line.Text("path"), "/items");
    EXPECT_EQ(line.Text("ip"), "192.0.2.7");
    EXPECT_EQ(line.Text("user_agent"), "probe/1.0");
    // Comparing optionals checks presence and text together: with redaction on, query must be
    // absent, and with it off, query_params must be.
    EXPECT_EQ(line.Text("query_params"), tc.queryParams);
    EXPECT_EQ(line.Text("query"), tc.query);
    const logging::Value* latency = line.Find("latency");
    // Both assertions are fatal because the next steps dereference the pointer and take the
    // duration out of the variant.
    ASSERT_NE(latency, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(*latency));
    EXPECT_GE(std::get<std::chrono::nanoseconds>(*latency).count(), 0);
    EXPECT_FALSE(line.hadRequestContext);
  }
}

// No route matches, yet the request is still logged, with its raw path and at Warn for the 404.
// The user_agent attribute is expected to be present and empty, since a missing one would not
// equal "".
TEST_F(AccessLogTest, UnmatchedRequestAndMissingUserAgent) {
  auto engine = http::Engine::New();
  engine->Use(middleware::StructuredAccessLog());
  Serve(*engine, MakeRequest("DELETE", "/nowhere/at/all"));

  auto line = AccessLine();
  EXPECT_EQ(line.level, Level::Warn);
  EXPECT_EQ(line.Int("status"), 404);
  EXPECT_EQ(line.Text("method"), "DELETE");
  EXPECT_EQ(line.Text("path"), "/nowhere/at/all");
  EXPECT_EQ(line.Text("user_agent"), "");
}

TEST_F(AccessLogTest, PathHidesTokens) {
  struct Case {
    std::string route;
    std::string target;
    std::string want;
  };
  // A token's value is replaced by its parameter name as written in the route, while the rest of
  // the path keeps its real values: in the third row 12 stays and zzz becomes ":token". The query
  // in the first row must not show up in the path either.
  const Case cases[] = {
      {"/api/invites/:inviteToken", "/api/invites/s3cr3t-invite?x=1", "/api/invites/:inviteToken"},
      {"/api/shifts/cancel/:token", "/api/shifts/cancel/abcdef", "/api/shifts/cancel/:token"},
      {"/api/:fbID/consent/:token/confirm", "/api/12/consent/zzz/confirm",
       "/api/12/consent/:token/confirm"},
      // Other parameters are kept.
      {"/api/:fbID/carts/:id", "/api/12/carts/99", "/api/12/carts/99"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
    auto engine = http::Engine::New();
    engine->Use(middleware::StructuredAccessLog());
    engine->GET(tc.route, [](http::Context& c) { c.Status(200); });
    Serve(*engine, MakeRequest("GET", tc.target));
    EXPECT_EQ(AccessLine().Text("path"), tc.want);
  }
}

TEST_F(AccessLogTest, TraceIdsAndAttachedErrors) {
  logging::SpanIDs span;
  // Filling every byte with one value makes the hex easy to predict: sixteen bytes of 0xab print
  // as "ab" sixteen times.
  span.traceID.fill(0xab);
  span.spanID.fill(0x01);
  span.sampled = true;

  auto engine = http::Engine::New();
  // Stands in for the tracing middleware, which runs first and puts the span in the context.
  engine->Use([span](http::Context& c) {
    logging::Context ctx;
    ctx.span = span;
    ctx.foodbankID = 3;
    c.SetCtx(ctx);
  });
  // Has to come after the middleware above, so that the span is already in the context when the
  // access log runs.
  engine->Use(middleware::StructuredAccessLog());
  engine->GET("/work", [](http::Context& c) {
    c.Error("first failure");
    c.Error("second failure", nlohmann::ordered_json{{"id", 7}});
    c.String(400, "bad");
  });
  Serve(*engine, MakeRequest("GET", "/work?a=1"));

  auto line = AccessLine();
  EXPECT_EQ(line.Keys(),
            (std::vector<std::string>{"status", "method", "path", "ip", "latency", "user_agent",
                                      "query_params", "trace_id", "span_id", "errors"}));
  EXPECT_EQ(line.Text("trace_id"), "abababababababababababababababab");
  EXPECT_EQ(line.Text("span_id"), "0101010101010101");
  // Attached errors are joined into one text in the order they were added, numbered from 01, with
  // the JSON details of the second on an indented line of its own.
  EXPECT_EQ(line.Text("errors"),
            "Error #01: first failure\nError #02: second failure\n     Meta: {\"id\":7}\n");
  // Logged without the request context: the ids come only from the explicit attributes.
  EXPECT_FALSE(line.hadRequestContext);
}

}  // namespace
