// W3C trace context: parsing and formatting of traceparent and tracestate, and propagation in and
// out of a request context while export is off.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "observability/tracing/span.h"

namespace {

constexpr const char* kContextTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpan = "00f067aa0ba902b7";

TEST(TraceParent, ParsesOnlyWellFormedHeaders) {
  struct Case {
    std::string header;
    bool valid;
    uint8_t flags;
  };
  const std::string ok = std::string(kContextTrace) + "-" + kSpan;
  const Case cases[] = {
      {"00-" + ok + "-01", true, 1},
      {"00-" + ok + "-00", true, 0},
      {"00-" + ok + "-03", true, 1},              // unknown flag bits are dropped
      {"  00-" + ok + "-01 ", true, 1},            // optional whitespace around the value
      {"01-" + ok + "-01-extra", true, 1},         // a later version may carry more fields
      {"01-" + ok + "-01", true, 1},
      {"00-" + ok + "-01-extra", false, 0},        // version 00 has exactly four fields
      {"01-" + ok + "-01extra", false, 0},
      {"ff-" + ok + "-01", false, 0},              // forbidden version
      {"00-" + std::string(32, '0') + "-" + kSpan + "-01", false, 0},  // zero trace id
      {"00-" + std::string(kContextTrace) + "-" + std::string(16, '0') + "-01", false, 0},  // zero span id
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kSpan) + "-01", false, 0},  // upper case
      {"00-" + ok + "-0g", false, 0},
      {"00-" + ok.substr(1) + "-01", false, 0},   // short trace id
      {"00_" + ok + "-01", false, 0},
      {"", false, 0},
      {"garbage", false, 0},
  };
  for (const auto& c : cases) {
    auto sc = tracing::ParseTraceParent(c.header);
    ASSERT_EQ(sc.has_value(), c.valid) << c.header;
    if (!sc) continue;
    EXPECT_EQ(sc->flags, c.flags) << c.header;
    EXPECT_TRUE(sc->remote);
    EXPECT_EQ(tracing::FormatTraceParent(*sc), "00-" + ok + (c.flags ? "-01" : "-00")) << c.header;
  }
}

TEST(TraceState, KeepsValidListsAndDropsInvalidOnes) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"rojo=00f067aa0ba902b7, congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"tenant1@vendor=x", "tenant1@vendor=x"},
      {"", ""},
      {"Upper=x", std::nullopt},
      {"novalue", std::nullopt},
      {"a=1,a=2", std::nullopt},  // duplicate key
      {"a=b=c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tracing::ParseTraceState(c.header), c.want) << c.header;
}

// With export off the request keeps the incoming span, so its log lines carry that trace, and the
// same context goes out unchanged on outgoing calls.
TEST(Propagation, ExtractThenInjectCarriesTheIncomingContext) {
  std::map<std::string, std::string> in{{"traceparent", std::string("00-") + kContextTrace + "-" + kSpan + "-01"},
                                        {"tracestate", "rojo=1"},
                                        {"baggage", "user=alice;p=1, tier=gold"}};
  auto get = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = in.find(std::string(name));
    if (it == in.end()) return std::nullopt;
    return it->second;
  };
  auto ctx = tracing::Extract(logging::Context::Background(), get);
  EXPECT_EQ(ctx.span.TraceHex(), kContextTrace);
  EXPECT_EQ(ctx.span.SpanHex(), kSpan);
  EXPECT_TRUE(ctx.span.sampled);
  EXPECT_FALSE(tracing::SpanFromContext(ctx).IsRecording());

  std::map<std::string, std::string> out;
  tracing::Inject(ctx, [&](std::string_view k, std::string_view v) { out[std::string(k)] = std::string(v); });
  EXPECT_EQ(out["traceparent"], in["traceparent"]);
  EXPECT_EQ(out["tracestate"], "rojo=1");
  EXPECT_EQ(out["baggage"], "user=alice;p=1,tier=gold");

  // A malformed traceparent leaves the context as it was.
  in = {{"traceparent", "00-bad"}};
  auto plain = tracing::Extract(logging::Context::Background(), get);
  EXPECT_FALSE(plain.span.Valid());
  out.clear();
  tracing::Inject(plain, [&](std::string_view k, std::string_view v) { out[std::string(k)] = std::string(v); });
  EXPECT_TRUE(out.empty());
}

}  // namespace
