/*
 * Checks that an exception thrown while serving a request becomes a logged error and, if nothing
 * has been sent yet, a 500 answer with a JSON body. Each test builds an engine with the recovery
 * middleware ahead of the code that throws, serves requests through it, then inspects the recorded
 * answer or the captured log lines. Where the access log is used too, it sits outside recovery, so
 * it still gets to write its own line after the exception has been handled.
 */
#include "observability/middleware/recovery.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/log_capture.h"
#include "observability/middleware/access_log.h"
#include "support/recording_writer.h"

namespace {

using logging::Level;
using testsupport::MakeRequest;
using testsupport::Serve;

// Shares one engine set-up between the tests that differ only in route and handler; the others
// build their own chain.
class RecoveryTest : public testutil::LogCaptureTest {
 protected:
  // The public chain's order: access log, then recovery, then the route.
  std::shared_ptr<http::Engine> EngineWith(const std::string& route, http::HandlerFunc h) {
    auto engine = http::Engine::New();
    engine->Use(middleware::StructuredAccessLog());
    engine->Use(middleware::StructuredRecovery());
    engine->GET(route, std::move(h));
    return engine;
  }
};

TEST_F(RecoveryTest, ThrownValueBecomes500AndTwoLines) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string wantError;
  };
  // The logged text depends on the thrown type: the message of an exception or error value, a
  // string as it is, and a fixed text for anything else, such as the int 42.
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"error value", [] { throw base::Error("db gone", "mysql"); }, "db gone"},
      {"string", [] { throw std::string("plain text"); }, "plain text"},
      {"other value", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
    bool laterRan = false;
    auto engine = http::Engine::New();
    engine->Use(middleware::StructuredAccessLog());
    engine->Use(middleware::StructuredRecovery());
    // Throws from a middleware rather than from the route, so the test can also show that neither
    // the next middleware nor the route runs afterwards. Capturing tc by reference works because
    // the engine is used only within this iteration.
    engine->Use([&tc](http::Context&) { tc.raise(); });
    engine->Use([&laterRan](http::Context&) { laterRan = true; });
    engine->GET("/api/invites/:inviteToken", [&laterRan](http::Context&) { laterRan = true; });

    auto w = Serve(*engine, MakeRequest("GET", "/api/invites/secret?x=1"));

    EXPECT_EQ(w->Status(), 500);
    EXPECT_EQ(nlohmann::ordered_json::parse(w->Body()),
              (nlohmann::ordered_json{{"error", "Internal server error"}}));
    EXPECT_FALSE(laterRan);

    auto lines = Lines();
    // Fatal, because the checks below index both lines. Recovery writes its line first, while
    // handling the exception; the access log follows once the 500 is set.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Panic recovered");
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].Keys(), (std::vector<std::string>{"error", "method", "path", "ip", "stack"}));
    EXPECT_EQ(lines[0].Text("error"), tc.wantError);
    // The recovery line hides the token just as the access log does: "secret" appears as
    // ":inviteToken", and the query is left out.
    EXPECT_EQ(lines[0].Text("path"), "/api/invites/:inviteToken");
    EXPECT_EQ(lines[0].Text("ip"), "192.0.2.7");
    // A missing stack attribute is turned into empty text, so absent and empty both fail here.
    EXPECT_FALSE(lines[0].Text("stack").value_or("").empty());
    EXPECT_EQ(lines[1].message, "HTTP request");
    EXPECT_EQ(lines[1].level, Level::Error);
    EXPECT_EQ(lines[1].Int("status"), 500);
  }
}

// The same engine serves both requests, so the second one shows that the first exception left
// nothing behind that spoils later answers.
TEST_F(RecoveryTest, EngineKeepsServingAfterAPanic) {
  auto engine = EngineWith("/flaky", [](http::Context& c) {
    if (c.Query("fail")) throw std::logic_error("bad state");
    c.String(200, "fine");
  });
  EXPECT_EQ(Serve(*engine, MakeRequest("GET", "/flaky?fail=1"))->Status(), 500);
  auto w = Serve(*engine, MakeRequest("GET", "/flaky"));
  EXPECT_EQ(w->Status(), 200);
  EXPECT_EQ(w->Body(), "fine");
}

TEST_F(RecoveryTest, AnswerAlreadyStartedIsNotAppendedTo) {
  auto engine = EngineWith("/export", [](http::Context& c) {
    c.Data(200, "text/csv", "id,name\n");
    // Flushing starts the answer, so status 200 and the first row can no longer be taken back when
    // the exception follows. Recovery may then only log: a JSON error added here would end up
    // inside the CSV.
    c.Flush();
    throw std::runtime_error("row reader failed");
  });
  auto w = Serve(*engine, MakeRequest("GET", "/export"));
  EXPECT_EQ(w->Status(), 200);
  EXPECT_EQ(w->Body(), "id,name\n");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Panic recovered");
}

TEST_F(RecoveryTest, TraceIdsOnlyWithAValidSpan) {
  for (bool withSpan : {false, true}) {
    SCOPED_TRACE(withSpan ? "span" : "no span");
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
    auto engine = http::Engine::New();
    engine->Use([withSpan](http::Context& c) {
      // Returning without a new context leaves the request with no span, and then both id
      // attributes must be missing rather than empty.
      if (!withSpan) return;
      logging::Context ctx;
      ctx.span.traceID.fill(0x0f);
      ctx.span.spanID.fill(0xe0);
      c.SetCtx(ctx);
    });
    engine->Use(middleware::StructuredRecovery());
    engine->GET("/x", [](http::Context&) { throw std::runtime_error("x"); });
    Serve(*engine, MakeRequest("GET", "/x"));

    auto lines = Lines();
    // Only one line is expected, since this chain has no access log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text("trace_id"),
              withSpan ? std::optional<std::string>("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f")
                       : std::nullopt);
    EXPECT_EQ(lines[0].Text("span_id"),
              withSpan ? std::optional<std::string>("e0e0e0e0e0e0e0e0") : std::nullopt);
    // The line is logged without the request context, so the ids checked above must have been
    // added as explicit attributes.
    EXPECT_FALSE(lines[0].hadRequestContext);
  }
}

}  // namespace
