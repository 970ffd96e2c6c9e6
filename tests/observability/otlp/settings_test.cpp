// Where and how each signal is exported, from the standard exporter settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "observability/otlp/otlp.h"

namespace {

// The variables these tests set. One that is set in a new test belongs here too, or it stays
// behind for later tests in the same process.
constexpr const char* kVars[] = {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                                 "OTEL_EXPORTER_OTLP_INSECURE", "OTEL_EXPORTER_OTLP_HEADERS",
                                 "OTEL_EXPORTER_OTLP_TIMEOUT",  "OTEL_EXPORTER_OTLP_COMPRESSION"};

class ExporterSettings : public ::testing::Test {
 protected:
  // Clearing before each test removes values inherited from the shell that started it. TearDown
  // repeats the same step so that nothing leaks into other tests.
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ExporterSettings, EndpointFormChoosesTargetAndSecurity) {
  struct Case {
    const char* endpoint;
    const char* insecure;  // nullptr: unset
    std::string target;
    bool plain;
    bool fails = false;
  };
  const Case cases[] = {
      {"http://collector:4317", nullptr, "collector:4317", true},
      {"https://collector:4317/", nullptr, "collector:4317", false},
      {"collector:4317", nullptr, "collector:4317", false},
      {"collector:4317", "true", "collector:4317", true},
      {"http://collector:4317", "false", "collector:4317", false},  // the explicit setting wins
      {"collector:4317", "yes", "collector:4317", false},           // not a boolean: ignored
      {"https://collector", nullptr, "collector:443", false},
      {"ftp://collector:21", nullptr, "", false, true},
  };
  for (const auto& c : cases) {
    ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint, 1);
    // Unsetting matters as much as setting: the "true" of one case would otherwise decide the next
    // one.
    if (c.insecure) {
      ::setenv("OTEL_EXPORTER_OTLP_INSECURE", c.insecure, 1);
    } else {
      ::unsetenv("OTEL_EXPORTER_OTLP_INSECURE");
    }
    auto s = otlp::SettingsFromEnv(otlp::Signal::Traces);
    ASSERT_EQ(!s, c.fails) << c.endpoint;
    // An expected failure has no settings to look at.
    if (!s) continue;
    EXPECT_EQ(s->target, c.target) << c.endpoint;
    EXPECT_EQ(s->insecure, c.plain) << c.endpoint << " insecure=" << (c.insecure ? c.insecure : "(unset)");
  }
}

TEST_F(ExporterSettings, SignalSettingsOverrideTheGeneralOnes) {
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:4317", 1);
  ::setenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://traces:4317", 1);
  ::setenv("OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=a%2Cb, tenant = t1 ,broken", 1);
  ::setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "2500", 1);
  ::setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip", 1);
  auto traces = otlp::SettingsFromEnv(otlp::Signal::Traces);
  auto logs = otlp::SettingsFromEnv(otlp::Signal::Logs);
  ASSERT_TRUE(traces && logs);
  // Traces have an endpoint of their own, while logs have none and fall back to the general one.
  EXPECT_EQ(traces->target, "traces:4317");
  EXPECT_EQ(logs->target, "general:4317");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Keys are lower-cased, spaces around names and values are trimmed, and an entry without "=" is
  // dropped. The list is split before percent-decoding, so a%2Cb stays one value and becomes a,b.
  EXPECT_EQ(logs->headers, (Headers{{"api-key", "a,b"}, {"tenant", "t1"}}));
  // The variable holds milliseconds.
  EXPECT_EQ(logs->timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(logs->gzip);
}

}  // namespace
