// The cart indexes against the real local Redis, on the single node and on the 3-master cluster:
// the sets and their lives, the legacy JSON-array conversions, and no call for an empty list.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "carts/cart_index.h"
#include "core/redis.h"
#include "support/log_capture.h"
#include "support/process_redis.h"

namespace {

using namespace std::chrono_literals;

// Drives the cart index functions against a live Redis, once on a single node and once on a
// cluster, as the bool parameter says. The helpers look at a key's type, life and members
// directly, so a test can check what a call left behind and not only what it returned. A capturing
// log handler takes the process's place for the length of a test, because conversions of old
// values show only in the log. The parsing test at the end uses plain reply values and needs no
// server.
class CartIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!redis_.Use(GetParam())) GTEST_SKIP() << "test Redis not configured";
    // The client is fetched after Use has chosen the node or the cluster. If Use fails, the skip
    // returns first and client_ stays null.
    client_ = core::GetRedis();
    // Far from other runs' food banks: the test Redis is shared.
    fb_ = 900'000'000 + static_cast<int64_t>(std::random_device{}() % 90'000'000);
    // The old handler is saved before it is replaced, so that TearDown can put it back.
    previous_ = logging::DefaultHandler();
    capture_ = std::make_shared<testutil::CapturingHandler>();
    logging::SetDefaultHandler(capture_);
  }
  void TearDown() override {
    if (previous_) logging::SetDefaultHandler(previous_);
    // TearDown runs after a skipped SetUp as well, when there is neither a client nor a saved
    // handler.
    if (client_) {
      (void)client_->Del({carts::activeCartIndexKey(fb_), carts::deletedCartIndexKey(fb_)});
      (void)client_->Del({carts::memberCartIndexKey(fb_, 7)});
    }
  }
  // PTTL answers in milliseconds, with -1 for a key that does not expire and -2 for a missing key.
  // The -100 of a failed call is therefore neither.
  int64_t pttl(const std::string& key) {
    auto r = client_->Eval("return redis.call('PTTL', KEYS[1])", {key}, {});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->integer : -100;
  }
  std::string type(const std::string& key) {
    // TYPE gives a status reply, which a script sees as a table with the text under ok. A missing
    // key reads as "none".
    auto r = client_->Eval("return redis.call('TYPE', KEYS[1]).ok", {key}, {});
    return r ? r->str : "?";
  }
  std::set<std::string> read(const std::string& key) {
    // This read is not passive: it turns a legacy value into a set. A test that wants to see the
    // key as it was must call type() or pttl() first.
    auto ids = carts::readCartIndex(fb_, key);
    EXPECT_TRUE(ids) << ids.error().message;
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }
  std::vector<testutil::CapturingHandler::Line> conversionLines() {
    std::vector<testutil::CapturingHandler::Line> out;
    for (auto& l : capture_->Lines()) {
      if (l.message.starts_with("cart index")) out.push_back(l);
    }
    return out;
  }

  testsupport::ProcessRedis redis_;
  std::shared_ptr<core::RedisClient> client_;
  int64_t fb_ = 0;
  std::shared_ptr<logging::Handler> previous_;
  std::shared_ptr<testutil::CapturingHandler> capture_;
};

TEST_P(CartIndexTest, KeysShareTheFoodbanksSlot) {
  EXPECT_EQ(carts::activeCartIndexKey(12), "foodbank:{carts:12}:list");
  EXPECT_EQ(carts::deletedCartIndexKey(12), "foodbank:{carts:12}:deleted");
  EXPECT_EQ(carts::memberCartIndexKey(12, 34), "foodbank:{carts:12}:member:34");
  // Redis Cluster hashes only the text between the braces, here carts:12 for all three keys, so
  // one script or one multi-key command may use them together.
  EXPECT_EQ(core::RedisKeySlot(carts::activeCartIndexKey(12)), core::RedisKeySlot(carts::memberCartIndexKey(12, 34)));
}

TEST_P(CartIndexTest, OpenSetAddsRemovesAndNeverExpires) {
  // A food bank without a key gives an empty list and not an error.
  auto none = carts::GetCartIDsForFoodbank(fb_);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(carts::AddCartIDToFoodbank(fb_, "g1"));
  ASSERT_TRUE(carts::AddCartIDToFoodbank(fb_, "g2"));
  ASSERT_TRUE(carts::AddCartIDToFoodbank(fb_, "g3"));
  EXPECT_EQ(read(carts::activeCartIndexKey(fb_)), (std::set<std::string>{"g1", "g2", "g3"}));
  EXPECT_EQ(pttl(carts::activeCartIndexKey(fb_)), -1);

  ASSERT_TRUE(carts::RemoveCartIDFromFoodbank(fb_, "g2"));
  EXPECT_EQ(read(carts::activeCartIndexKey(fb_)), (std::set<std::string>{"g1", "g3"}));
  ASSERT_TRUE(carts::RemoveCartIDsFromFoodbank(fb_, {"g1", "g3"}));
  // Removing the last GUID leaves no key behind.
  EXPECT_EQ(type(carts::activeCartIndexKey(fb_)), "none");
  EXPECT_TRUE(read(carts::activeCartIndexKey(fb_)).empty());
  // Indexes that began as sets have nothing to convert, so none of the calls above may log a
  // conversion.
  EXPECT_TRUE(conversionLines().empty());
}

TEST_P(CartIndexTest, DeletedSetLivesTwentyFiveHoursFromEachAdd) {
  ASSERT_TRUE(carts::addDeletedCartIDForFoodbank(fb_, "d1"));
  // The life is cut to 10 seconds so that a renewal by the next add shows; otherwise the first
  // add's own 25 hours would pass the check.
  ASSERT_TRUE(client_->Expire(carts::deletedCartIndexKey(fb_), 10s));
  ASSERT_TRUE(carts::addDeletedCartIDForFoodbank(fb_, "d2"));
  const int64_t left = pttl(carts::deletedCartIndexKey(fb_));
  // 25 hours are 90,000 seconds or 90,000,000 ms; the 5,000 ms below that leave room for a slow
  // run.
  EXPECT_GT(left, 90'000'000 - 5'000);
  EXPECT_LE(left, 90'000'000);
  // Removals do not renew it.
  ASSERT_TRUE(client_->Expire(carts::deletedCartIndexKey(fb_), 10s));
  ASSERT_TRUE(carts::removeDeletedCartIDs(fb_, {"d1"}));
  // Had the removal renewed the life, this would read close to 90,000,000.
  EXPECT_LE(pttl(carts::deletedCartIndexKey(fb_)), 10'000);
  auto ids = carts::getDeletedCartIDsForFoodbank(fb_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"d2"});
}

TEST_P(CartIndexTest, EmptyListsMakeNoRedisCall) {
  std::atomic<int> commands{0};
  core::SetRedisCommandObserver([&](const core::RedisCommandEvent&) { ++commands; });
  EXPECT_TRUE(carts::RemoveCartIDsFromFoodbank(fb_, {}));
  EXPECT_TRUE(carts::removeDeletedCartIDs(fb_, {}));
  EXPECT_TRUE(carts::addToCartIndex(fb_, carts::deletedCartIndexKey(fb_), carts::deletedCartIndexTTL, {}));
  // The observer holds a reference to the local counter, so it has to be gone before the test
  // returns.
  core::SetRedisCommandObserver(nullptr);
  EXPECT_EQ(commands.load(), 0);
}

// Every script converts a legacy string value first; the outcome is logged once per conversion.
TEST_P(CartIndexTest, LegacyJSONArraysBecomeSetsInPlace) {
  enum class Op { read, add, remove };
  struct Case {
    const char* name;
    std::string legacy;
    std::chrono::seconds ttl;
    Op op;
    std::set<std::string> want;
    std::optional<logging::Level> level;  // the conversion's log line, none when nothing is logged
    // Restored counts the array's entries, not the set's members: ["g1","g1"] restores 2 and
    // leaves one member.
    int64_t restored = 0, skipped = 0;
    bool failed = false;
  };
  // In the first row "" and 7 are skipped and two GUIDs restored, which makes the line a warning.
  // Text that is not JSON, or a bare number, is an error, while null and an object pass as empty
  // without a line.
  const Case cases[] = {
      {"mixed entries", R"(["g1", "", 7, "g2"])", 60s, Op::read, {"g1", "g2"}, logging::Level::Warn, 2, 2},
      {"clean array", R"(["g1","g2"])", 0s, Op::read, {"g1", "g2"}, logging::Level::Info, 2, 0},
      {"null is empty", "null", 60s, Op::read, {}, std::nullopt},
      {"not JSON", "not json", 60s, Op::read, {}, logging::Level::Error, 0, 0, true},
      {"a number", "7", 0s, Op::read, {}, logging::Level::Error, 0, 0, true},
      {"an object", R"({"a":"g1"})", 0s, Op::read, {}, std::nullopt},
      {"twice the same", R"(["g1","g1"])", 0s, Op::read, {"g1"}, logging::Level::Info, 2, 0},
      {"add after conversion", R"(["g1"])", 60s, Op::add, {"g1", "new"}, logging::Level::Info, 1, 0},
      {"remove after conversion", R"(["g1","g2"])", 60s, Op::remove, {"g2"}, logging::Level::Info, 2, 0},
  };
  const std::string key = carts::activeCartIndexKey(fb_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)client_->Del({key});
    core::RedisSetOptions o;
    o.ttl = c.ttl;
    ASSERT_TRUE(client_->Set(key, c.legacy, o));
    // The handler keeps the lines of all rows, so only the growth since here belongs to this one.
    const size_t before = conversionLines().size();
    switch (c.op) {
      case Op::read: break;
      case Op::add: ASSERT_TRUE(carts::AddCartIDToFoodbank(fb_, "new")); break;
      case Op::remove: ASSERT_TRUE(carts::RemoveCartIDFromFoodbank(fb_, "g1")); break;
    }
    // In the read rows this call does the conversion, so it has to come before the lines are
    // counted. In the add and remove rows it is a second access, and the single line expected
    // shows that it found a set already.
    EXPECT_EQ(read(key), c.want);
    const auto lines = conversionLines();
    ASSERT_EQ(lines.size() - before, c.level ? 1u : 0u);
    if (c.level) {
      const auto& l = lines.back();
      EXPECT_EQ(l.level, *c.level);
      EXPECT_EQ(l.Int("ids_restored"), c.restored);
      if (*c.level != logging::Level::Info) {
        EXPECT_EQ(l.Int("ids_skipped"), c.skipped);
      }
      EXPECT_EQ(l.Text("index_key"), key);
      // Only the field's presence is checked: it appears on a failed conversion and is absent
      // otherwise.
      EXPECT_EQ(l.Find("conversion_failed") != nullptr, c.failed);
    }
    // This covers the failed rows too: a value that could not be converted is gone afterwards, so
    // the next read does not meet it again.
    if (c.want.empty()) {
      EXPECT_EQ(type(key), "none");
    } else {
      EXPECT_EQ(type(key), "set");
      // The legacy value's life is kept (none stays none).
      const int64_t left = pttl(key);
      if (c.ttl > 0s) {
        EXPECT_GT(left, 55'000);
        EXPECT_LE(left, 60'000);
      } else {
        EXPECT_EQ(left, -1);
      }
    }
  }
}

TEST_P(CartIndexTest, AddingToALegacyDeletedSetSetsItsOwnLife) {
  const std::string key = carts::deletedCartIndexKey(fb_);
  core::RedisSetOptions o;
  o.ttl = 60s;
  ASSERT_TRUE(client_->Set(key, R"(["d1"])", o));
  ASSERT_TRUE(carts::addDeletedCartIDForFoodbank(fb_, "d2"));
  EXPECT_EQ(read(key), (std::set<std::string>{"d1", "d2"}));
  // Conversion alone would have kept the 60 seconds, as for the open carts; the add then sets the
  // full 25 hours on the converted set.
  EXPECT_GT(pttl(key), 90'000'000 - 5'000);
}

TEST_P(CartIndexTest, MemberHintIsOnlyAHint) {
  const std::string key = carts::memberCartIndexKey(fb_, 7);
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 7), "");
  // An empty GUID writes nothing, so no key appears that would only say "no cart".
  carts::setActiveCartForMember(fb_, 7, "");
  EXPECT_EQ(type(key), "none");
  carts::setActiveCartForMember(fb_, 7, "g9");
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 7), "g9");
  const int64_t left = pttl(key);
  // A hint lives one day, 86,400 seconds or 86,400,000 ms.
  EXPECT_GT(left, 86'400'000 - 5'000);
  EXPECT_LE(left, 86'400'000);
  carts::clearActiveCartForMember(fb_, 7);
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 7), "");
  // Clearing a hint that is already gone passes quietly.
  carts::clearActiveCartForMember(fb_, 7);
  // A set key that is no string: the read fails, is logged, and reads as no hint.
  ASSERT_TRUE(client_->Do({"SADD", key, "x"}));
  // Redis refuses a string read on a set, and the caller gets the same empty answer as for a
  // missing hint; the log line looked for below is what tells the two apart.
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 7), "");
  bool warned = false;
  for (const auto& l : capture_->Lines()) {
    warned |= l.message == "Failed to read member cart index; falling back to a full scan";
  }
  EXPECT_TRUE(warned);
  // The hint write replaces whatever was there and never fails its caller.
  carts::setActiveCartForMember(fb_, 7, "g10");
  EXPECT_EQ(carts::getActiveCartHintForMember(fb_, 7), "g10");
}

TEST(CartIndexReply, ConversionOutcomeParsing) {
  using core::Reply;
  const auto integer = [](int64_t v) { return Reply{.type = Reply::Type::Integer, .integer = v}; };
  const auto array = [](std::vector<Reply> e) { return Reply{.type = Reply::Type::Array, .elements = std::move(e)}; };
  struct Case {
    const char* name;
    Reply reply;
    bool failed;
    int64_t skipped, restored;
    bool occurred;
  };
  // The elements are failed, skipped and restored, in that order. A reply of another shape counts
  // as no conversion, even [1, 2] with its leading 1. In the last row 2 is not the failure mark
  // and the text "4" counts as 0, so only the restored 1 is left.
  const Case cases[] = {
      {"all zero", array({integer(0), integer(0), integer(0)}), false, 0, 0, false},
      {"failed", array({integer(1), integer(0), integer(0)}), true, 0, 0, true},
      {"counts", array({integer(0), integer(2), integer(3)}), false, 2, 3, true},
      {"two elements", array({integer(1), integer(2)}), false, 0, 0, false},
      {"not an array", integer(1), false, 0, 0, false},
      {"failed only when 1", array({integer(2), Reply{.type = Reply::Type::String, .str = "4"}, integer(1)}), false, 0,
       1, true},
  };
  for (const auto& c : cases) {
    const auto got = carts::parseIndexConversion(c.reply);
    EXPECT_EQ(got.Failed, c.failed) << c.name;
    EXPECT_EQ(got.Skipped, c.skipped) << c.name;
    EXPECT_EQ(got.Restored, c.restored) << c.name;
    EXPECT_EQ(got.occurred(), c.occurred) << c.name;
  }
}

// The parameter's name ends each test's name, so a failure tells which kind of Redis it ran on.
INSTANTIATE_TEST_SUITE_P(Nodes, CartIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cluster" : "single"; });

}  // namespace
