/*
 * Checks logging set-up from environment variables through to the text that comes out. A test sets
 * the variables, calls Init and, where plain lines matter, SetupPlainLoggers, then logs and reads
 * captured stdout, stderr or the log files. Init reads the environment when it is called, so the
 * variables must be set before it. For OTLP, a fake factory hands Init a recording handler and
 * counts the calls made to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_test_env.h"

namespace {

using logging::Context;
using logging::Level;
using logtest::jsonLines;
using logtest::setEnv;
using logtest::splitLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class InitTest : public logtest::LoggingTest {};

// ordered_json keeps keys as they stood in the text, so comparing this list also checks their
// order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(InitTest, ConsoleOnlyWritesJSONToStdoutAndNoFiles) {
  setEnv("LOG_TO_CONSOLE_ONLY", "1");
  auto shutdown = logging::Init("b7");
  logging::Info(logtest::requestContext(3, 9), "served", "status", 200);
  logging::Info(Context::Background(), "tick");
  EXPECT_TRUE(shutdown(std::chrono::seconds(5)));

  auto lines = jsonLines(Stdout());
  // Init logs a line of its own, so two calls give three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["msg"], "Structured logging initialized");
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["build_version"], "b7");
  EXPECT_EQ(lines[0]["console_only"], true);
  EXPECT_EQ(lines[0]["otlp_logs_enabled"], false);

  // The bound build_version comes first, then the call's own attributes, then the request IDs, and
  // the trace IDs last.
  EXPECT_THAT(keysOf(lines[1]),
              ElementsAre("time", "level", "source", "msg", "build_version", "status",
                          "foodbank_id", "volunteer_id", "trace_id", "span_id"));
  // The source is the place of the logging call, not a place inside the logger.
  EXPECT_EQ(lines[1]["source"]["file"], __FILE__);
  EXPECT_EQ(lines[1]["foodbank_id"], 3);
  EXPECT_EQ(lines[1]["volunteer_id"], 9);
  EXPECT_THAT(keysOf(lines[2]), ElementsAre("time", "level", "source", "msg", "build_version"));
  EXPECT_FALSE(std::filesystem::exists(logDir_));
}

// Redirected plain lines count as INFO, so at WARN they vanish together with Init's own line, and
// only "careful" is left on stdout. Error lines ignore the level and reach stderr in both cases.
TEST_F(InitTest, LevelFiltersRecordsAndRedirectedPlainLines) {
  struct Case {
    const char* level;
    bool plainShown;
  };
  for (const Case& c : {Case{"INFO", true}, Case{"WARN", false}}) {
    // Both cases share the captured streams; without clearing, the second would also see the first
    // one's lines.
    out_->Clear();
    err_->Clear();
    setEnv("LOG_TO_CONSOLE_ONLY", "true");
    setEnv("LOG_LEVEL", c.level);
    logging::Init("b7");
    // With true, a plain line becomes a JSON record and loses its trailing newline: "MAX THREADS:
    // {}\n" arrives as the message "MAX THREADS: 4".
    logging::SetupPlainLoggers(true);
    FB_PLAIN("MAX THREADS: {}\n", 4);
    logging::Debug(Context::Background(), "debug detail");
    logging::Warn(Context::Background(), "careful");
    FB_ERRORLOG("points reset failed");

    std::vector<std::string> msgs;
    for (const auto& j : jsonLines(Stdout())) msgs.push_back(j["msg"]);
    if (c.plainShown) {
      EXPECT_THAT(msgs, ElementsAre("Structured logging initialized", "MAX THREADS: 4", "careful"));
      auto plain = jsonLines(Stdout())[1];
      EXPECT_EQ(plain["level"], "INFO");
      // Unlike a structured call, a redirected plain line has no source key.
      EXPECT_THAT(keysOf(plain), ElementsAre("time", "level", "msg", "build_version"));
    } else {
      EXPECT_THAT(msgs, ElementsAre("careful")) << c.level;
    }
    EXPECT_THAT(Stderr(), HasSubstr("init_test.cpp:")) << c.level;
    EXPECT_THAT(Stderr(), HasSubstr("points reset failed\n")) << c.level;
  }
}

TEST_F(InitTest, PlainLoggerBeforeInitWritesLocalTimeToStderr) {
  logtest::ScopedTZ tz("Pacific/Kiritimati");  // UTC+14, so local and UTC dates differ
  logtest::setNowNear(logtest::kFixedTime);
  logging::Plain().Print("early line");
  // 03:24 UTC plus 14 hours is 17:24, so the stamp is local time. The clock runs on after being
  // set, hence the range of seconds.
  EXPECT_THAT(Stderr(), MatchesRegex("2026/12/15 17:24:2[4-9] early line\n"));
  EXPECT_EQ(Stdout(), "");
}

TEST_F(InitTest, FileModeSendsPlainAndErrorLinesToTheirFiles) {
  logtest::ScopedTZ tz("Pacific/Kiritimati");
  logtest::setNowNear(logtest::kFixedTime);
  setEnv("LOG_TO_CONSOLE_ONLY", "TRUE");  // not an accepted spelling: file mode
  logging::Init("b7");
  logging::SetupPlainLoggers(false);
  logging::Info(Context::Background(), "structured");
  FB_PLAIN("plain {}", 1);
  FB_ERRORLOG("bad thing {}", 2);

  // In file mode error lines are stamped in UTC: 03:24, although the zone set above would give
  // 17:24.
  const std::string errorLine = "2026/12/15 03:24:2[4-9] init_test.cpp:[0-9]+: bad thing 2";
  auto all = splitLines(LogFile("all.log"));
  // all.log collects everything: Init's line, the structured line, the plain line without a stamp,
  // and the error line.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(jsonLines(all[0])[0]["msg"], "Structured logging initialized");
  EXPECT_EQ(jsonLines(all[0])[0]["console_only"], false);
  EXPECT_EQ(jsonLines(all[1])[0]["msg"], "structured");
  EXPECT_EQ(all[2], "plain 1");
  EXPECT_THAT(all[3], MatchesRegex(errorLine));

  auto errors = splitLines(LogFile("error.log"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], MatchesRegex(errorLine));
  EXPECT_THAT(Stderr(), MatchesRegex(errorLine + "\n"));

  // Stdout repeats the two JSON lines and the plain line; the error line went to stderr instead.
  auto out = splitLines(Stdout());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], "plain 1");
}

// The file comes before the console in each logger's outputs, and a failed write ends the line's
// journey there. So stdout stays empty of structured and plain lines, and stderr of the error
// line.
TEST_F(InitTest, AFailingFileWriteKeepsLinesOffTheLaterOutputs) {
  // A regular file where the log directory should be: nothing can be created below it.
  std::ofstream(tmp_ / "blocked") << "x";
  setEnv("FB_LOG_DIR", (tmp_ / "blocked" / "logs").string());
  logging::Init("b7");
  logging::SetupPlainLoggers(false);
  logging::Error(Context::Background(), "structured");
  FB_PLAIN("plain");
  FB_ERRORLOG("error");
  EXPECT_EQ(Stdout(), "");
  EXPECT_EQ(Stderr(), "");
}

// Repeated calls give the same object for all.log, and error.log has a different one.
TEST_F(InitTest, FilesAreSharedByAllLoggersThatWriteThem) {
  EXPECT_EQ(logging::internal::AllLogFile(), logging::internal::AllLogFile());
  EXPECT_NE(logging::internal::AllLogFile(), logging::internal::ErrorLogFile());
}

// The handler is shared, so the test can still read its records after Init has taken it into the
// logging chain.
struct FakeOTLP {
  std::shared_ptr<logtest::RecordingHandler> handler =
      std::make_shared<logtest::RecordingHandler>();
  int factoryCalls = 0;
  int shutdownCalls = 0;
  std::string version;
};

// With yields false the factory is called but offers no handler. Otherwise the shutdown it
// supplies always fails, which lets a test see whether that error reaches the caller of Init's
// shutdown function.
void installFactory(FakeOTLP& fake, bool yields = true) {
  logging::SetOTLPLogHandlerFactory(
      [&fake, yields](std::string_view v) -> std::optional<logging::OTLPLogHandler> {
        ++fake.factoryCalls;
        fake.version = std::string(v);
        if (!yields) return std::nullopt;
        return logging::OTLPLogHandler{fake.handler,
                                       [&fake](std::chrono::milliseconds) -> base::Status {
                                         ++fake.shutdownCalls;
                                         return base::Fail("collector gone");
                                       }};
      });
}

// The minimum level applies to the JSON output alone: the debug line is missing from stdout but
// reaches the OTLP handler. That makes two lines on stdout and three records in the fake, each
// count including Init's own line.
TEST_F(InitTest, OTLPGetsEveryLevelBesideTheJSONOutput) {
  FakeOTLP fake;
  installFactory(fake);
  setEnv("LOG_TO_CONSOLE_ONLY", "1");
  setEnv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4317");
  auto shutdown = logging::Init("b7");
  logging::Debug(logtest::requestContext(3, 9), "fine detail");
  logging::Info(Context::Background(), "normal");

  EXPECT_EQ(fake.factoryCalls, 1);
  EXPECT_EQ(fake.version, "b7");
  auto out = jsonLines(Stdout());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["otlp_logs_enabled"], true);
  EXPECT_EQ(out[1]["msg"], "normal");
  EXPECT_THAT(keysOf(out[1]), ElementsAre("time", "level", "source", "msg", "build_version"));
  // A parser keeps one of two equal keys, so count them in the text: once, from the fan-out.
  auto text = splitLines(Stdout())[1];
  EXPECT_EQ(text.find("\"build_version\""), text.rfind("\"build_version\"")) << text;

  auto seen = fake.handler->SeenRecords();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].record.message, "fine detail");
  EXPECT_EQ(seen[1].record.level, Level::Debug);
  EXPECT_EQ(logtest::keysOf(seen[1].pre), std::vector<std::string>{"build_version"});
  // The exporter reads the span itself, so only the enrichment keys come with the record.
  EXPECT_EQ(logtest::keysOf(seen[1].record.attrs),
            (std::vector<std::string>{"foodbank_id", "volunteer_id"}));

  // The exporter's error comes back through the function Init returned, after exactly one call.
  auto st = shutdown(std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "collector gone");
  EXPECT_EQ(fake.shutdownCalls, 1);
}

// OTLP needs both an endpoint and a factory that yields a handler. Without the endpoint the
// factory is not even called; if it yields nothing, logging carries on with JSON only and shutdown
// succeeds.
TEST_F(InitTest, OTLPStaysOffWithoutEndpointOrHandler) {
  struct Case {
    const char* name;
    bool endpoint;
    bool factory;
    bool yields;
    int wantFactoryCalls;
  };
  const Case cases[] = {
      {"no endpoint", false, true, true, 0},
      {"no factory", true, false, false, 0},
      {"factory yields nothing", true, true, false, 1},
  };
  for (const auto& c : cases) {
    out_->Clear();
    FakeOTLP fake;
    if (c.factory) {
      installFactory(fake, c.yields);
    } else {
      logging::SetOTLPLogHandlerFactory(nullptr);
    }
    // The variable is removed explicitly, since one inherited from the surrounding environment
    // would turn the endpoint on.
    if (c.endpoint) {
      setEnv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4317");
    } else {
      ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    }
    setEnv("LOG_TO_CONSOLE_ONLY", "1");
    auto shutdown = logging::Init("b7");
    EXPECT_EQ(fake.factoryCalls, c.wantFactoryCalls) << c.name;
    EXPECT_TRUE(shutdown(std::chrono::seconds(5))) << c.name;
    auto out = jsonLines(Stdout());
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0]["otlp_logs_enabled"], false) << c.name;
    EXPECT_TRUE(fake.handler->SeenRecords().empty()) << c.name;
    // The factory refers to this iteration's fake, which is destroyed at the end of the loop body,
    // so it is taken out first.
    logging::SetOTLPLogHandlerFactory(nullptr);
  }
}

}  // namespace
