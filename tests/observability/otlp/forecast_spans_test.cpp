// The forecasting spans of a request, at a fake collector: the strategic forecast's gathering and
// its inference call, children of the request's own span.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/redis.h"
#include "forecasting/ml_fakes.h"
#include "observability/otlp/fake_collector.h"
#include "support/fixture.h"

namespace {

// Adds nothing to the base fixture, which supplies the server, the tenant and the database access
// used below.
class ForecastSpans : public fixture::WorldTest<"forecastspans"> {};

TEST_F(ForecastSpans, StrategicForecastTracesItsGatheringAndInferenceCall) {
  if (!core::GetRedis()) GTEST_SKIP() << "no Redis";
  otlptest::FakeCollector collector;
  mltest::FakeInference inference;
  // The request leads to calls on two inference paths, so both need an answer before the server
  // starts.
  inference.build("/v1/forecast/2b", mltest::FakeInference::answer2B);
  inference.build("/v1/embed/items", [](const mltest::J&) { return mltest::J{{"pca_version", 1}, {"items", mltest::J::array()}}; });
  // The sample rate of 1 matters because a successful request would otherwise be exported only for
  // some trace ids. The delay of 100 ms makes span batches leave well inside the ten seconds that
  // waitFor allows.
  world().startServer({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                       {"OTEL_TRACE_SUCCESS_SAMPLE_RATE", "1"},
                       {"OTEL_BSP_SCHEDULE_DELAY", "100"},
                       {"ML_INFERENCE_URL", inference.url()}});
  ASSERT_TRUE(world().serverReady()) << world().serverOutput();
  auto t = world().tenant({87});
  world().exec("INSERT INTO `{s}`.items (fbID, name) VALUES (?, 'Beans')", t.fb);
  auto r = world().client(t.staff).get(fmt::format("/api/{}/forecasts/strategic", t.fb));
  ASSERT_EQ(r.status, 200) << r.body;

  // The span of that name (and, for an inference call, of that path).
  auto find = [](const otlptest::FakeCollector& c, const std::string& name,
                 const std::string& path = {}) -> std::optional<otlptest::ReceivedSpan> {
    for (const auto& s : c.spans()) {
      // Looked up with find because spans of other kinds need not have this attribute, and at()
      // would throw on them.
      auto p = s.attrs.find("ml.inference.path");
      if (s.name == name && (path.empty() || (p != s.attrs.end() && p->second == path))) return s;
    }
    return std::nullopt;
  };
  // Spans can arrive in separate batches, and the request's span ends after the work inside it, so
  // the wait names all three.
  ASSERT_TRUE(collector.waitFor([&](const auto& c) {
    return find(c, "mlInference.post", "/v1/forecast/2b") && find(c, "ml.gather2BItemLevelRequest") &&
           find(c, "GET /api/:fbID/forecasts/strategic");
  })) << world().serverOutput();
  const auto post = *find(collector, "mlInference.post", "/v1/forecast/2b");
  // Not part of the wait above: the test relies on this child of the gathering span having arrived
  // by the time its parent has.
  const auto embed = find(collector, "mlInference.post", "/v1/embed/items");
  ASSERT_TRUE(embed);
  EXPECT_EQ(embed->parentSpanID, find(collector, "ml.gather2BItemLevelRequest")->spanID);  // asked while gathering
  const auto gather = *find(collector, "ml.gather2BItemLevelRequest");
  const auto request = *find(collector, "GET /api/:fbID/forecasts/strategic");
  EXPECT_EQ(post.scope, "foodbank-server");
  EXPECT_EQ(post.attrs.at("ml.inference.path"), "/v1/forecast/2b");
  EXPECT_EQ(post.attrs.at("ml.inference.status"), "200");
  // The first answer was good, so the call was not repeated.
  EXPECT_EQ(post.attrs.at("ml.inference.attempts"), "1");
  EXPECT_EQ(post.traceID, request.traceID);
  EXPECT_EQ(gather.attrs.at("foodbank.id"), std::to_string(t.fb));
  // The request names no horizon, so 6 is the server's own choice.
  EXPECT_EQ(gather.attrs.at("ml.horizon_months"), "6");
  EXPECT_EQ(gather.traceID, request.traceID);
  // Stopped here while the collector and the fake inference service, both locals of this test,
  // still exist.
  world().stopServer();
}

}  // namespace
