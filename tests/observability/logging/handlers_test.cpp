/*
 * Checks handlers that wrap other handlers: one adds request IDs from the context, one adds trace
 * and span IDs, and the fan-out passes a record to several members. The tests put the wrapper
 * around RecordingHandlers, send records or level questions through it, and look at what reached
 * the inner side. There, attributes bound with WithAttrs show up in pre, and those travelling with
 * the single record in record.attrs.
 */
#include <gtest/gtest.h>

#include "support/log_test_env.h"

namespace {

using logging::Attr;
using logging::Attrs;
using logging::Context;
using logging::Level;
using logtest::keysOf;
using logtest::RecordingHandler;

// Time and message are fixed, so records differ only in attributes and level. The attributes come
// in by value, which lets a const test case pass its list and keep it.
logging::Record recordWith(Attrs attrs, Level level = Level::Info) {
  logging::Record r;
  r.time = logtest::kFixedTime;
  r.level = level;
  r.message = "m";
  r.attrs = std::move(attrs);
  return r;
}

TEST(ContextEnrichHandler, AddsTheRequestIDsUnlessTheCallerGaveThem) {
  struct Case {
    const char* name;
    Context ctx;
    Attrs attrs;
    std::vector<std::string> wantKeys;
    std::vector<int64_t> wantInts;  // values of the keys in order, for the int-valued ones
  };
  const Context both = logtest::requestContext(3, 9);
  const Context foodbankOnly = logging::ContextWithFoodbankID(Context::Background(), 3);
  // Missing IDs go after the caller's attributes, food bank before volunteer. An ID is skipped
  // when the context has none or the record already has that key: with context IDs 3 and 9, a
  // record carrying foodbank_id 42 comes out as 42, 9.
  const std::vector<Case> cases = {
      {"both ids", both, {}, {"foodbank_id", "volunteer_id"}, {3, 9}},
      {"background", Context::Background(), {{"a", int64_t{1}}}, {"a"}, {1}},
      {"food bank only", foodbankOnly, {}, {"foodbank_id"}, {3}},
      {"caller's foodbank_id wins",
       both,
       {{"foodbank_id", int64_t{42}}},
       {"foodbank_id", "volunteer_id"},
       {42, 9}},
      {"caller gave both",
       both,
       {{"volunteer_id", int64_t{7}}, {"foodbank_id", int64_t{8}}},
       {"volunteer_id", "foodbank_id"},
       {7, 8}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordingHandler>();
    ASSERT_TRUE(logging::NewContextEnrichHandler(rec)->Handle(c.ctx, recordWith(c.attrs)));
    auto seen = rec->SeenRecords();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const auto& attrs = seen[0].record.attrs;
    EXPECT_EQ(keysOf(attrs), c.wantKeys) << c.name;
    std::vector<int64_t> ints;
    // std::get throws if the value holds another type, so every attribute in the cases above has
    // to be an int64_t.
    for (const auto& a : attrs) ints.push_back(std::get<int64_t>(a.value));
    EXPECT_EQ(ints, c.wantInts) << c.name;
  }
}

// Only the record's own attributes count as given by the caller. A foodbank_id bound through
// WithAttrs lands in pre, is not consulted, and the context's ID is still added to the record.
TEST(ContextEnrichHandler, AttributesFromWithAttrsDoNotCancelTheContextID) {
  auto rec = std::make_shared<RecordingHandler>();
  auto h = logging::NewContextEnrichHandler(rec)->WithAttrs({{"foodbank_id", int64_t{1}}});
  ASSERT_TRUE(h->Handle(logtest::requestContext(3, 9), recordWith({})));
  auto seen = rec->SeenRecords();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(keysOf(seen[0].pre), std::vector<std::string>{"foodbank_id"});
  EXPECT_EQ(keysOf(seen[0].record.attrs),
            (std::vector<std::string>{"foodbank_id", "volunteer_id"}));
}

// The IDs follow the caller's attributes as lowercase hex, 32 digits for the trace and 16 for the
// span. The context's food bank and volunteer IDs are not this handler's business and stay out.
TEST(TraceHandler, AddsTraceAndSpanIDsOnlyWithASpan) {
  auto rec = std::make_shared<RecordingHandler>();
  auto h = logging::NewTraceHandler(rec);
  ASSERT_TRUE(h->Handle(logtest::requestContext(3, 9), recordWith({{"a", true}})));
  ASSERT_TRUE(h->Handle(Context::Background(), recordWith({{"a", true}})));
  auto seen = rec->SeenRecords();
  ASSERT_EQ(seen.size(), 2u);
  const auto& withSpan = seen[0].record.attrs;
  ASSERT_EQ(keysOf(withSpan), (std::vector<std::string>{"a", "trace_id", "span_id"}));
  EXPECT_EQ(std::get<std::string>(withSpan[1].value), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(std::get<std::string>(withSpan[2].value), "1011121314151617");
  EXPECT_EQ(keysOf(seen[1].record.attrs), std::vector<std::string>{"a"});
}

// The Warn threshold sits only in the innermost handler, so the answer has to come through both
// wrappers, and also through the handler that WithAttrs returns.
TEST(EnrichAndTraceHandlers, AskTheInnerHandlerWhetherEnabled) {
  auto rec = std::make_shared<RecordingHandler>(Level::Warn);
  auto chain = logging::NewContextEnrichHandler(logging::NewTraceHandler(rec));
  EXPECT_FALSE(chain->Enabled(Context::Background(), Level::Info));
  EXPECT_TRUE(chain->Enabled(Context::Background(), Level::Warn));
  EXPECT_FALSE(chain->WithAttrs({{"k", true}})->Enabled(Context::Background(), Level::Info));
}

// diskFull fails first, yet the members after it still get the record. The messages are joined by
// a newline in member order, and warnOnly is passed over because Info is below its level.
TEST(FanoutHandler, DeliversToEveryEnabledMemberAndJoinsTheErrors) {
  auto diskFull = std::make_shared<RecordingHandler>(Level::Debug, "disk full");
  auto ok = std::make_shared<RecordingHandler>();
  auto closed = std::make_shared<RecordingHandler>(Level::Debug, "connection closed");
  auto warnOnly = std::make_shared<RecordingHandler>(Level::Warn);
  auto fan = logging::newFanoutHandler({diskFull, ok, closed, warnOnly});

  auto st = fan->Handle(Context::Background(), recordWith({}, Level::Info));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full\nconnection closed");
  EXPECT_EQ(diskFull->SeenRecords().size(), 1u);
  EXPECT_EQ(ok->SeenRecords().size(), 1u);
  EXPECT_EQ(closed->SeenRecords().size(), 1u);
  EXPECT_TRUE(warnOnly->SeenRecords().empty());

  // A member skipped for its level is not an error.
  EXPECT_TRUE(
      logging::newFanoutHandler({ok, warnOnly})->Handle(Context::Background(), recordWith({})));
}

TEST(FanoutHandler, EnabledWhenAnyMemberIs) {
  auto info = std::make_shared<RecordingHandler>(Level::Info);
  auto error = std::make_shared<RecordingHandler>(Level::Error);
  auto fan = logging::newFanoutHandler({error, info});
  EXPECT_FALSE(fan->Enabled(Context::Background(), Level::Debug));
  EXPECT_TRUE(fan->Enabled(Context::Background(), Level::Info));
  // With no members nobody can say yes, so even Error is disabled.
  EXPECT_FALSE(logging::newFanoutHandler({})->Enabled(Context::Background(), Level::Error));
}

TEST(FanoutHandler, WithAttrsReachesEveryMember) {
  auto a = std::make_shared<RecordingHandler>();
  auto b = std::make_shared<RecordingHandler>();
  auto fan = logging::newFanoutHandler({a, b})->WithAttrs({{"build_version", std::string("7")}});
  ASSERT_TRUE(fan->Handle(Context::Background(), recordWith({})));
  // The records are read through the original a and b, so the handlers derived by WithAttrs must
  // record into the same store as these.
  for (const auto& h : {a, b}) {
    auto seen = h->SeenRecords();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(keysOf(seen[0].pre), std::vector<std::string>{"build_version"});
  }
}

}  // namespace
