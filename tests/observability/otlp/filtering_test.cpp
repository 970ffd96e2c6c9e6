// The export filter: HTTP failures always kept, everything else by the trace-id rule.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "observability/tracing/filtering_exporter.h"

namespace {

using otlp::SpanData;

// Stands in for the real exporter behind the filter and records what gets through: the number of
// batches and the span names in arrival order. The fields are public so that a test can read them
// through a raw pointer once the filter owns the object.
class CountingExporter : public otlp::SpanExporter {
 public:
  base::Status ExportSpans(otlp::Deadline, const std::vector<otlp::SpanRef>& spans) override {
    ++calls;
    for (const auto& s : spans) names.push_back(s->name);
    return {};
  }
  base::Status Shutdown(otlp::Deadline) override { return {}; }
  int calls = 0;
  std::vector<std::string> names;
};

// A trace id whose bytes 8..15 are `low` (big-endian); the high half is never read.
otlp::TraceID traceWithLow(uint64_t low) {
  otlp::TraceID id{};
  // A non-zero byte in the high half keeps the id from being all zero when low is 0, so the v = 0
  // cases below differ from the zero-trace case.
  id[0] = 0xAB;
  // The least significant byte lands in id[15] and the top one in id[8]: low = 5 gives id[15] = 5
  // and zeros in id[8] to id[14].
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

SpanData span(std::string name, otlp::TraceID trace, otlp::Attributes attrs = {}) {
  SpanData s;
  s.name = std::move(name);
  s.traceID = trace;
  s.attributes = std::move(attrs);
  return s;
}

TEST(SuccessSampleRate, ReadsANumberInTheUnitRangeOrFallsBack) {
  struct Case {
    const char* value;  // nullptr: unset
    double want;
  };
  // Text that gives no number, NaN or a number outside 0 to 1 yields 0.05. Both ends of the range
  // are accepted, and a leading number is enough, so "0.5xyz" reads as 0.5.
  const Case cases[] = {{nullptr, 0.05}, {"", 0.05},     {"abc", 0.05},  {"-0.1", 0.05}, {"1.5", 0.05},
                        {"nan", 0.05},   {"0", 0.0},     {"1", 1.0},     {"0.25", 0.25}, {"0.5xyz", 0.5},
                        {" 0.3", 0.3}};
  // The environment belongs to the whole process, so each case sets or unsets the variable before
  // it calls the function.
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE");
    } else {
      ::setenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE", c.value, 1);
    }
    EXPECT_DOUBLE_EQ(tracing::getSuccessSampleRate(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("OTEL_TRACE_SUCCESS_SAMPLE_RATE");
}

TEST(HTTPStatus, FirstIntegerOrDecimalTextOfEitherKey) {
  struct Case {
    otlp::Attributes attrs;
    std::optional<int64_t> want;
  };
  // A value of an unusable type does not end the search: the bool under http.status_code is passed
  // over for the 201 that follows under the same key. A double is not accepted, even when it is
  // whole, as 404.0 is.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"http.response.status_code", int64_t{404}}}, 404},
      {{{"http.status_code", "503"}}, 503},
      {{{"http.status_code", "abc"}, {"http.response.status_code", int64_t{200}}}, 200},  // text skipped
      {{{"http.status_code", true}, {"http.status_code", int64_t{201}}}, 201},           // bool skipped
      {{{"http.status_code", 404.0}}, std::nullopt},
      {{{"db.system", "mysql"}}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(tracing::httpStatus(span("s", traceWithLow(1), cases[i].attrs)), cases[i].want) << "case " << i;
  }
}

TEST(FilteringExporter, KeepsFailedRequestsAndSamplesTheRestByTraceID) {
  const auto zeroLow = traceWithLow(0);                   // v = 0
  const auto fullLow = traceWithLow(~uint64_t{0});        // v rounds to 1.0
  const auto halfLow = traceWithLow(uint64_t{1} << 63);   // v = 0.5
  struct Case {
    double rate;
    SpanData span;
    bool keep;
  };
  // The first rows use rate 0, so only the status can keep a span. Rate 1 keeps even v = 1.0,
  // which the strict comparison alone would drop. The all-zero trace is dropped at 0.5 although
  // its low half is 0, and a NaN rate drops a span that 0.01 keeps.
  const Case cases[] = {
      {0, span("404", fullLow, {{"http.response.status_code", int64_t{404}}}), true},
      {0, span("text 404", fullLow, {{"http.response.status_code", "404"}}), true},
      {0, span("399", zeroLow, {{"http.response.status_code", int64_t{399}}}), false},
      {0, span("db", zeroLow), false},
      {1, span("db", fullLow), true},
      {0.01, span("v=0", zeroLow), true},
      {0.999, span("v=1", fullLow), false},
      {0.5, span("v=0.5", halfLow), false},  // kept only when the rate is strictly above v
      {0.51, span("v=0.5", halfLow), true},
      {0.5, span("zero trace", otlp::TraceID{}), false},
      {std::nan(""), span("nan rate", zeroLow), false},
  };
  for (const auto& c : cases) {
    // The rate is given at construction, so each case builds its own filter.
    tracing::FilteringExporter f(std::make_unique<CountingExporter>(), c.rate);
    EXPECT_EQ(f.shouldExport(c.span), c.keep) << c.span.name << " at rate " << c.rate;
  }
}

TEST(FilteringExporter, PassesKeptSpansInOrderAndSkipsEmptyBatches) {
  auto counting = std::make_unique<CountingExporter>();
  // Taken before the move, because counting is empty afterwards. The pointer is good for as long
  // as f lives, since f then owns the exporter.
  CountingExporter* seen = counting.get();
  tracing::FilteringExporter f(std::move(counting), 0);
  auto ref = [](SpanData s) { return std::make_shared<const SpanData>(std::move(s)); };

  // Neither span has a status and the rate is 0, so the filtered batch is empty.
  ASSERT_TRUE(f.ExportSpans({}, {ref(span("ok", traceWithLow(5))), ref(span("db", traceWithLow(6)))}));
  EXPECT_EQ(seen->calls, 0) << "nothing kept: no call to the collector";

  // The middle span is dropped, so the order of the kept ones is checked across a gap. "400" is
  // the lowest status that counts as a failure, since 399 was dropped above.
  ASSERT_TRUE(f.ExportSpans({}, {ref(span("a", traceWithLow(1), {{"http.response.status_code", int64_t{500}}})),
                                 ref(span("b", traceWithLow(1))),
                                 ref(span("c", traceWithLow(1), {{"http.status_code", "400"}}))}));
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f.MarshalLog(), (nlohmann::ordered_json{{"Type", "FilteringExporter"}, {"SuccessSampleRate", 0.0}}));
}

}  // namespace
