/*
 * Checks the JSON line a record turns into: key order, local time, the encoding of each value
 * kind, groups, the minimum level, and lines staying whole under concurrent writes. Most tests
 * send a record through a handler that writes to an in-memory sink, then compare the raw text or
 * the parsed object. The time test calls AppendRFC3339Local directly, and the concurrent one
 * writes to a real RotatingFile.
 */
#include "observability/logging/json_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_test_env.h"
#include "observability/logging/rotating_file.h"

namespace {

using logging::Attrs;
using logging::Context;
using logging::Level;
using logging::internal::LineOutput;
using logging::internal::MemorySink;
using namespace std::chrono_literals;

// The sink must be declared before the handler: members are initialised in declaration order, and
// the handler's initialiser uses the sink.
struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<logging::Handler> handler;
  explicit Captured(Level min = Level::Info)
      : handler(logging::internal::NewJSONHandler(
            std::make_shared<LineOutput>(
                std::vector<std::shared_ptr<logging::internal::Sink>>{sink}),
            min)) {}
};

// The level is Warn, which passes the default Info minimum of Captured. The added 123450000ns is
// written as .12345, without the trailing zeros.
logging::Record record(Attrs attrs, std::optional<logging::Source> src = std::nullopt) {
  logging::Record r;
  r.time = logtest::kFixedTime + 123450000ns;
  r.level = Level::Warn;
  r.message = "hello";
  r.source = std::move(src);
  r.attrs = std::move(attrs);
  return r;
}

TEST(JSONHandler, WritesTheKeysInOrderOnOneLine) {
  logtest::ScopedTZ tz("UTC");
  Captured c;
  // Bound attributes are written before the record's own, and those keep the order of the call: b
  // before a, not sorted.
  auto h = c.handler->WithAttrs({{"build_version", std::string("42")}});
  ASSERT_TRUE(
      h->Handle(Context::Background(), record({{"b", int64_t{2}}, {"a", std::string("x")}},
                                              logging::Source{"void f()", "/src/x.cpp", 17})));
  EXPECT_EQ(
      c.sink->Text(),
      R"js({"time":"2026-12-15T03:24:24.12345Z","level":"WARN","source":{"function":"void f()",)js"
      R"js("file":"/src/x.cpp","line":17},"msg":"hello","build_version":"42","b":2,"a":"x"})js"
      "\n");
}

TEST(JSONHandler, LeavesSourceOutWhenUnknown) {
  Captured c;
  ASSERT_TRUE(c.handler->Handle(Context::Background(), record({})));
  auto lines = logtest::jsonLines(c.sink->Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("source"));
}

TEST(JSONHandler, WritesTimeInTheLocalZone) {
  struct Case {
    const char* tz;
    std::chrono::nanoseconds after;  // distinct seconds, so no case sees another's zone
    const char* want;
  };
  // The fraction loses its trailing zeros and disappears when it is zero; a zero offset is written
  // as Z. St. John's is three and a half hours behind, so 03:24:38 becomes 23:54:38 on the day
  // before.
  const Case cases[] = {
      {"UTC", 10s + 123450000ns, "2026-12-15T03:24:34.12345Z"},
      {"UTC", 11s, "2026-12-15T03:24:35Z"},
      {"UTC", 12s + 1ns, "2026-12-15T03:24:36.000000001Z"},
      {"Europe/Berlin", 13s + 500ms, "2026-12-15T04:24:37.5+01:00"},
      {"America/St_Johns", 14s + 999999999ns, "2026-12-14T23:54:38.999999999-03:30"},
  };
  for (const auto& c : cases) {
    logtest::ScopedTZ tz(c.tz);
    std::string got;
    logging::internal::AppendRFC3339Local(got, logtest::kFixedTime + c.after);
    EXPECT_EQ(got, c.want) << c.tz;
  }
}

TEST(JSONHandler, EncodesEachValueKind) {
  logtest::ScopedTZ tz("UTC");
  struct Case {
    const char* name;
    logging::Value value;
    const char* want;  // the JSON text after "k":
  };
  const Case cases[] = {
      {"string", logging::ToValue("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u0001")"},
      {"utf-8 kept", logging::ToValue("Grüße"), "\"Grüße\""},
      {"invalid utf-8 replaced",
       logging::ToValue("a\xff"
                        "b"),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"int", logging::ToValue(-7), "-7"},
      {"bool", logging::ToValue(false), "false"},
      {"double", logging::ToValue(2.5), "2.5"},
      {"duration as nanoseconds", logging::ToValue(1500ms), "1500000000"},
      {"time", logging::ToValue(logtest::kFixedTime + 20s), "\"2026-12-15T03:24:44Z\""},
      {"error as text", logging::ToValue(base::Error("no such cart")), "\"no such cart\""},
      {"json inline", logging::ToValue(nlohmann::ordered_json{{"x", 1}}), R"({"x":1})"},
  };
  for (const auto& c : cases) {
    Captured cap;
    ASSERT_TRUE(cap.handler->Handle(Context::Background(), record({{"k", c.value}})));
    std::string text = cap.sink->Text();
    // The searched text is five characters long, so the value starts at pos + 5. As k is the last
    // key, only the closing brace and the newline follow the value.
    auto pos = text.find(",\"k\":");
    ASSERT_NE(pos, std::string::npos) << c.name;
    EXPECT_EQ(text.substr(pos + 5), std::string(c.want) + "}\n") << c.name;
    EXPECT_TRUE(nlohmann::ordered_json::accept(text)) << c.name;
  }
}

TEST(JSONHandler, WithGroupNestsLaterAttributes) {
  Captured c;
  // The order of the calls decides the nesting: a was bound before the group and stays at the top,
  // while b and the record's own c go inside req. WithGroup and WithAttrs return new handlers, so
  // c.handler can be used again below without them.
  auto h =
      c.handler->WithAttrs({{"a", int64_t{1}}})->WithGroup("req")->WithAttrs({{"b", int64_t{2}}});
  ASSERT_TRUE(h->Handle(Context::Background(), record({{"c", int64_t{3}}})));
  // A group that never gets an attribute is left out.
  ASSERT_TRUE(c.handler->WithGroup("empty")->Handle(Context::Background(), record({})));
  auto lines = logtest::jsonLines(c.sink->Text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["a"], 1);
  EXPECT_EQ(lines[0]["req"], (nlohmann::ordered_json{{"b", 2}, {"c", 3}}));
  EXPECT_FALSE(lines[1].contains("empty"));
}

// The minimum itself is enabled, not just the levels above it.
TEST(JSONHandler, EnabledFromItsMinimumLevel) {
  Captured c(Level::Warn);
  EXPECT_FALSE(c.handler->Enabled(Context::Background(), Level::Info));
  EXPECT_TRUE(c.handler->Enabled(Context::Background(), Level::Warn));
  EXPECT_TRUE(c.handler->Enabled(Context::Background(), Level::Error));
}

TEST(JSONHandler, ConcurrentLinesStayWhole) {
  // The process ID in the name keeps test runs going on at the same time out of each other's
  // directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("fblog-concurrent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The limit of 1 << 30 bytes is far above what 800 lines of a few hundred bytes need, so no
  // rotation moves lines out of all.log before they are counted.
  auto file = std::make_shared<logging::internal::RotatingFile>(
      (dir / "all.log").string(), logging::internal::RotationLimits{1 << 30, {}, 0});
  auto h = logging::internal::NewJSONHandler(
      std::make_shared<LineOutput>(std::vector<std::shared_ptr<logging::internal::Sink>>{file}),
      Level::Info);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)h->Handle(Context::Background(),
                        record({{"t", int64_t{t}}, {"pad", std::string(300, 'a' + t)}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Reading waits for every thread to be joined. Each of the 4 * 200 lines must then stand on its
  // own; the long padding gives mixed writes more room to show.
  auto lines = logtest::jsonLines(logtest::readFile(dir / "all.log"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::filesystem::remove_all(dir);
}

}  // namespace
