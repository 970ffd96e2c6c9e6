// The key operations against the real local Redis: the single node and the cluster, through the
// process-wide client built from the environment as in production.
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "support/process_redis.h"

namespace {

using testsupport::EnvGuard;
using testsupport::EnvValue;
using testsupport::kRedisEnv;
using testsupport::RandomHex;

using namespace std::chrono_literals;

// The defaulted comparison covers all three members, so Rec{} doubles as the zero value that the
// failure cases compare against.
struct Rec {
  int a = 0;
  int b = 0;
  std::string name;
  friend bool operator==(const Rec&, const Rec&) = default;
};
// Written by hand: the library's macro serves only the key-sorting JSON type.
void to_json(nlohmann::ordered_json& j, const Rec& r) { j = {{"a", r.a}, {"b", r.b}, {"name", r.name}}; }
// Members are filled straight into r in this order, and at() and get_to() throw on a missing key
// or a wrong type. A failure therefore leaves the earlier members set; GetObjectDecodesStoredText
// relies on that order.
void from_json(const nlohmann::ordered_json& j, Rec& r) {
  j.at("a").get_to(r.a);
  j.at("b").get_to(r.b);
  j.at("name").get_to(r.name);
}

// The parameter, "single" or "cluster", selects the server for a whole test. SetUp rebuilds the
// process-wide client for it, and TearDown undoes both the keys and the environment.
class KeyOpsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Created before the first setenv or unsetenv below and released last in TearDown, so the
    // guard spans every change this fixture makes to the environment.
    env_ = std::make_unique<EnvGuard>(kRedisEnv);
    if (GetParam() == "single") {
      auto addr = EnvValue("redisAddr");
      if (!addr || addr->empty()) GTEST_SKIP() << "redisAddr not set";
      // The presence of redisClusterAddrs decides the client's mode, so a value inherited from the
      // shell has to go before the single-node run; the IsCluster assertion below confirms the
      // outcome.
      unsetenv("redisClusterAddrs");
    } else {
      auto addrs = EnvValue("FB_TEST_REDIS_CLUSTER_ADDRS");
      if (!addrs || addrs->empty()) GTEST_SKIP() << "FB_TEST_REDIS_CLUSTER_ADDRS not set";
      setenv("redisClusterAddrs", addrs->c_str(), 1);
    }
    setenv("skipTLS", "true", 1);
    unsetenv("redisUser");
    unsetenv("redisPass");
    // The client is built from the environment and then shared, so the reset belongs after the
    // variables are set and before GetRedis; otherwise a client from an earlier test could be
    // handed back.
    core::ResetRedisForTest();
    client_ = core::GetRedis();
    ASSERT_NE(client_, nullptr);
    ASSERT_EQ(client_->IsCluster(), GetParam() == "cluster");
    // The random part keeps concurrent runs on one server apart and lets TearDown find this test's
    // keys by pattern. It carries no braces, so on a cluster the keys spread over slots unless a
    // test adds a hash tag itself.
    prefix_ = "foodbank:test:" + RandomHex() + ":";
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp as well, and client_ is still null then.
    if (client_) {
      auto keys = core::RedisGetKeysMatchingPattern(prefix_ + "*", logging::Context::Background());
      // One DEL per key, because a cluster refuses a single DEL whose keys lie in different slots.
      for (const auto& k : keys.value) (void)client_->Del({k});
    }
    // The client goes before the environment is restored, so the next GetRedis builds one from the
    // restored variables.
    core::ResetRedisForTest();
    env_.reset();
  }

  int64_t PTTL(const std::string& key) {
    // A script runs on the key's master: on a cluster a replica may lag the write just made.
    auto r = client_->Eval("return redis.call('PTTL', KEYS[1])", {key}, {});
    EXPECT_TRUE(r) << r.error().message;
    // Redis itself answers -1 for a key without expiry and -2 for a missing key; -100 matches
    // neither, so a failed call cannot pass for the "no expiry" result.
    return r ? r->integer : -100;
  }

  // Stores the text as given, with no JSON encoding, which lets tests plant malformed values. A
  // ttl of 0 means no expiry. A failed ASSERT here ends this helper alone: the test is marked
  // failed, but its body goes on.
  void SetRaw(const std::string& key, const std::string& value, std::chrono::seconds ttl = 0s) {
    core::RedisSetOptions o;
    o.ttl = ttl;
    auto r = client_->Set(key, value, o);
    ASSERT_TRUE(r) << r.error().message;
  }

  std::unique_ptr<EnvGuard> env_;
  std::shared_ptr<core::RedisClient> client_;
  std::string prefix_;
  logging::Context ctx_ = logging::Context::Background();
};

TEST_P(KeyOpsTest, CheckRedisConnection) {
  auto st = core::CheckRedisConnection();
  EXPECT_TRUE(st) << st.error().message;
}

// A missing key is reported as an error that IsNil recognises, while value still holds the type's
// zero: Rec{} for a struct, 0 for an integer. Callers can thus tell "absent" from a stored zero by
// err.
TEST_P(KeyOpsTest, GetObjectOfMissingKeyIsNilErrorAndZeroValue) {
  auto rec = core::RedisGetObject<Rec>(prefix_ + "missing", ctx_, client_);
  ASSERT_TRUE(rec.err);
  EXPECT_TRUE(core::IsNil(*rec.err));
  EXPECT_EQ(rec.err->message, "redis: nil");
  EXPECT_EQ(rec.value, Rec{});

  auto n = core::RedisGetObject<int64_t>(prefix_ + "missing-int", ctx_, client_);
  ASSERT_TRUE(n.err);
  EXPECT_TRUE(core::IsNil(*n.err));
  EXPECT_EQ(n.value, 0);
}

TEST_P(KeyOpsTest, GetObjectDecodesStoredText) {
  struct Case {
    std::string stored;
    bool decodes;
    Rec want;  // what comes back, partly filled when decoding stops
  };
  // The second text fails in parsing, so nothing is filled in. In the third, a is read as 7, then
  // "seven" fails to convert to int; b stays 0 and name is never reached, giving {7, 0, ""}.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2,"name":"x"})", true, {1, 2, "x"}},
      {"not json", false, {}},
      {R"({"a":7,"b":"seven","name":"y"})", false, {7, 0, ""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.stored);
    std::string key = prefix_ + "obj" + std::to_string(i);
    SetRaw(key, c.stored);
    auto got = core::RedisGetObject<Rec>(key, ctx_, client_);
    EXPECT_EQ(got.ok(), c.decodes);
    if (!c.decodes) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->kind, "json");
    }
    EXPECT_EQ(got.value, c.want);
  }
}

TEST_P(KeyOpsTest, InsertObjectRoundTripsAndSetsExpiryInOneCommand) {
  struct Case {
    std::chrono::milliseconds ttl;
    int64_t minPTTL, maxPTTL;  // -1: no expiry
  };
  // Time passing can only lower the remaining life, so the upper bounds are the exact ttl and the
  // slack lies below: 90 s may read as little as 85,000 ms on a slow run.
  const std::vector<Case> cases = {
      {0ms, -1, -1},
      {90s, 85'000, 90'000},
      {1500ms, 1'000, 1'500},  // not whole seconds: millisecond precision, not 1 or 2 s
  };
  std::mutex mu;
  std::vector<std::string> commands;
  // The observer records the name of every command it is told of, including the script and the
  // read that check the result further down. The mutex guards the list in case events arrive on
  // another thread.
  core::SetRedisCommandObserver([&](const core::RedisCommandEvent& ev) {
    std::lock_guard lk(mu);
    commands.emplace_back(ev.name);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.ttl.count());
    std::string key = prefix_ + "ins" + std::to_string(i);
    Rec want{static_cast<int>(i), 42, "rec"};
    {
      std::lock_guard lk(mu);
      // Drops what the previous round's PTTL and RedisGetObject calls recorded, so that the
      // comparison after the insert sees that insert's commands alone.
      commands.clear();
    }
    auto st = core::RedisInsertObject(key, ctx_, client_, want, c.ttl);
    ASSERT_TRUE(st) << st.error().message;
    {
      std::lock_guard lk(mu);
      // Value and expiry go in one SET, so no success leaves the key without its expiry.
      EXPECT_EQ(commands, std::vector<std::string>{"set"});
    }
    int64_t pttl = PTTL(key);
    EXPECT_GE(pttl, c.minPTTL);
    EXPECT_LE(pttl, c.maxPTTL);
    auto got = core::RedisGetObject<Rec>(key, ctx_, client_);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.value, want);
  }
  core::SetRedisCommandObserver(nullptr);
}

// A plain SET clears an existing expiry, which would make PTTL return -1 here. The rewritten value
// must instead keep what is left of the 100 s, and a key that did not exist before is created
// without any expiry.
TEST_P(KeyOpsTest, InsertObjectKeepTTLKeepsTheExpiry) {
  std::string withTTL = prefix_ + "keep";
  SetRaw(withTTL, R"({"a":1,"b":1,"name":"old"})", 100s);
  ASSERT_TRUE(core::RedisInsertObjectKeepTTL(withTTL, ctx_, client_, Rec{2, 2, "new"}));
  EXPECT_EQ(core::RedisGetObject<Rec>(withTTL, ctx_, client_).value, (Rec{2, 2, "new"}));
  int64_t pttl = PTTL(withTTL);
  EXPECT_GT(pttl, 95'000);
  EXPECT_LE(pttl, 100'000);

  std::string fresh = prefix_ + "keep-new";
  ASSERT_TRUE(core::RedisInsertObjectKeepTTL(fresh, ctx_, client_, Rec{3, 3, "n"}));
  EXPECT_EQ(PTTL(fresh), -1);
}

// Sets the expiry unconditionally, here from 300 s to 40 s and then to 2,500 ms. The last bounds
// catch rounding to whole seconds: 2 s fails the lower one and 3 s the upper one.
TEST_P(KeyOpsTest, ChangeExpireTime) {
  std::string key = prefix_ + "exp";
  SetRaw(key, "1", 300s);
  ASSERT_TRUE(core::RedisChangeExpireTime(key, 40s));
  EXPECT_GT(PTTL(key), 35'000);
  EXPECT_LE(PTTL(key), 40'000);
  ASSERT_TRUE(core::RedisChangeExpireTime(key, 2500ms));
  EXPECT_GT(PTTL(key), 2'000);
  EXPECT_LE(PTTL(key), 2'500);
}

TEST_P(KeyOpsTest, ChangeExpireTimeOnlyMovesTheExpiryNearer) {
  struct Case {
    std::string name;
    std::chrono::seconds initial;  // 0: no expiry
    std::chrono::seconds target;
    int64_t minPTTL, maxPTTL;
  };
  // With 30 s left, a 60 s target would lengthen the key's life, so the remaining time stays at or
  // below 30,000 ms. A key without expiry counts as living forever, so 60 s is nearer and gets
  // applied.
  const std::vector<Case> cases = {
      {"300s left, 60s target: set", 300s, 60s, 55'000, 60'000},
      {"30s left, 60s target: unchanged", 30s, 60s, 25'000, 30'000},
      {"no expiry: gets the target", 0s, 60s, 55'000, 60'000},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string key = prefix_ + "lt" + std::to_string(i);
    SetRaw(key, "v", c.initial);
    auto st = core::RedisChangeExpireTimeIfGreaterThenTarget(key, c.target);
    // Leaving the expiry alone is a success too: the 30 s case must return no error although
    // nothing changes.
    ASSERT_TRUE(st) << st.error().message;
    int64_t pttl = PTTL(key);
    EXPECT_GE(pttl, c.minPTTL);
    EXPECT_LE(pttl, c.maxPTTL);
  }
}

TEST_P(KeyOpsTest, DeleteKeys) {
  // Keys sharing a hash tag lie in one slot: one DEL works everywhere.
  std::vector<std::string> same = {prefix_ + "{grp}a", prefix_ + "{grp}b"};
  for (const auto& k : same) SetRaw(k, "1");
  ASSERT_TRUE(core::RedisDeleteKeys(same));
  for (const auto& k : same) EXPECT_FALSE(*core::RedisCheckIfKeyExists(k));

  std::vector<std::string> spread = {prefix_ + "x1", prefix_ + "y2"};
  // Slots depend on the random prefix. If both keys shared one, the cluster would accept the DEL
  // and the branch below would show nothing, so the precondition is checked first.
  ASSERT_NE(core::RedisKeySlot(spread[0]), core::RedisKeySlot(spread[1]));
  for (const auto& k : spread) SetRaw(k, "1");
  auto st = core::RedisDeleteKeys(spread);
  if (client_->IsCluster()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, "redis");
    EXPECT_TRUE(st.error().message.starts_with("CROSSSLOT")) << st.error().message;
    // The cluster rejects the command as a whole, so both keys survive: there is no partial
    // deletion to clean up after.
    for (const auto& k : spread) EXPECT_TRUE(*core::RedisCheckIfKeyExists(k));
  } else {
    ASSERT_TRUE(st) << st.error().message;
    for (const auto& k : spread) EXPECT_FALSE(*core::RedisCheckIfKeyExists(k));
  }
}

// Absence is an ordinary answer, a successful result holding false, and not the nil error that
// RedisGetObject gives for a missing key.
TEST_P(KeyOpsTest, CheckIfKeyExists) {
  SetRaw(prefix_ + "present", "1");
  for (const auto& [suffix, want] : std::vector<std::pair<std::string, bool>>{{"present", true}, {"absent", false}}) {
    auto r = core::RedisCheckIfKeyExists(prefix_ + suffix);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, want) << suffix;
  }
}

// The counter works as a fixed window: the increment that finds no expiry sets one, and later
// increments leave it alone.
TEST_P(KeyOpsTest, IncrementAndGetKeyExpiresFromTheFirstIncrement) {
  std::string key = prefix_ + "ctr";
  auto first = core::RedisIncrementAndGetKey(key, 100s);
  ASSERT_TRUE(first.ok()) << first.err->message;
  EXPECT_EQ(first.value, 1);
  EXPECT_GT(PTTL(key), 95'000);

  // A later increment never extends the window.
  ASSERT_TRUE(client_->Expire(key, 50s));
  // The expiry was just cut to 50 s by hand. Had this call set 100 s again, PTTL would read close
  // to 100,000 and fail the 50,000 bound below.
  auto second = core::RedisIncrementAndGetKey(key, 100s);
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second.value, 2);
  EXPECT_LE(PTTL(key), 50'000);

  // A counter made by a plain INCR elsewhere gets the expiry.
  std::string plain = prefix_ + "ctr-plain";
  ASSERT_TRUE(client_->Incr(plain));
  // The plain INCR left the counter at 1 with no expiry, so this call returns 2 and still adds the
  // 100 s. The rule thus hangs on the missing expiry, not on the count being 1.
  auto added = core::RedisIncrementAndGetKey(plain, 100s);
  EXPECT_EQ(added.value, 2);
  EXPECT_GT(PTTL(plain), 95'000);

  // A window of 0 s means no expiry at all: the key is counted and kept, not expired at once.
  std::string noTTL = prefix_ + "ctr-nottl";
  EXPECT_EQ(core::RedisIncrementAndGetKey(noTTL, 0s).value, 1);
  EXPECT_EQ(PTTL(noTTL), -1);

  std::string text = prefix_ + "ctr-text";
  SetRaw(text, "abc");
  // INCR on text that is no integer fails in Redis; the error is passed on and value stays 0, a
  // number that no successful first increment returns.
  auto failed = core::RedisIncrementAndGetKey(text, 100s);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->kind, "redis");
  EXPECT_EQ(failed.value, 0);
}

TEST_P(KeyOpsTest, GetKeysMatchingPatternListsEachKeyOnce) {
  constexpr int kKeys = 450;  // several SCAN rounds on every node
  std::set<std::string> want;
  // The keys are written through a pipeline, which saves a round trip for each of the 450 SETs.
  auto pipe = client_->Pipeline();
  for (int i = 0; i < kKeys; ++i) {
    std::string key = prefix_ + "scan:" + std::to_string(i);
    want.insert(key);
    pipe.Add({"SET", key, "1"});
  }
  auto replies = pipe.Exec();
  ASSERT_TRUE(replies) << replies.error().message;
  // Shares the prefix but not the "scan:" part, so it would show up as an extra key if the pattern
  // were applied too loosely.
  SetRaw(prefix_ + "other", "1");

  auto got = core::RedisGetKeysMatchingPattern(prefix_ + "scan:*", ctx_);
  ASSERT_TRUE(got.ok()) << got.err->message;
  // SCAN may return a key more than once. Turning the result into a set hides repeats, so the
  // sizes are compared first, on the raw list.
  EXPECT_EQ(got.value.size(), want.size());  // no duplicates
  EXPECT_EQ(std::set<std::string>(got.value.begin(), got.value.end()), want);

  auto none = core::RedisGetKeysMatchingPattern(prefix_ + "nothing:*", ctx_);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

TEST_P(KeyOpsTest, AddElementToListTrims) {
  struct Case {
    std::string name;
    bool front;
    int64_t limit;
    std::vector<int> want;  // Rec::a of the list, in order, after pushing 1..5
  };
  // The limit keeps the head of the list in both directions. Pushing 4 to the front of 3,2,1
  // leaves 4,3,2, and 5 then gives 5,4,3. Pushed to the back of 1,2,3, the 4 is itself past the
  // limit and goes. A limit of 0 turns trimming off.
  const std::vector<Case> cases = {
      {"front, limit 3: the oldest drop", true, 3, {5, 4, 3}},
      {"back, limit 3: new elements drop at once", false, 3, {1, 2, 3}},
      {"front, no limit", true, 0, {5, 4, 3, 2, 1}},
      {"back, no limit", false, 0, {1, 2, 3, 4, 5}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string key = prefix_ + "list" + std::to_string(i);
    for (int v = 1; v <= 5; ++v) {
      auto st = core::RedisAddElementToList(key, Rec{v, 0, "n"}, c.front, c.limit);
      ASSERT_TRUE(st) << st.error().message;
    }
    auto got = core::RedisGetAllElementsInList<Rec>(key);
    ASSERT_TRUE(got.ok()) << got.err->message;
    std::vector<int> as;
    for (const auto& r : got.value) as.push_back(r.a);
    EXPECT_EQ(as, c.want);
  }
}

TEST_P(KeyOpsTest, GetAllElementsInListStopsAtTheFirstBadElement) {
  std::string key = prefix_ + "badlist";
  // RPUSH keeps the order, so a good element stands on each side of the bad one. The result holds
  // just the first, which shows that reading stops at "oops" instead of skipping it.
  for (const char* e : {R"({"a":1,"b":0,"name":"x"})", "oops", R"({"a":3,"b":0,"name":"z"})"}) {
    ASSERT_TRUE(client_->Do({"RPUSH", key, e}));
  }
  auto got = core::RedisGetAllElementsInList<Rec>(key);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->kind, "json");
  EXPECT_EQ(got.value, (std::vector<Rec>{{1, 0, "x"}}));

  // Redis treats a missing list as an empty one, so this is a success with no elements, whereas a
  // key of another type is an error.
  auto missing = core::RedisGetAllElementsInList<Rec>(prefix_ + "nolist");
  EXPECT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value.empty());

  SetRaw(prefix_ + "notalist", "v");
  auto wrongType = core::RedisGetAllElementsInList<Rec>(prefix_ + "notalist");
  ASSERT_TRUE(wrongType.err);
  EXPECT_TRUE(wrongType.err->message.starts_with("WRONGTYPE")) << wrongType.err->message;
}

INSTANTIATE_TEST_SUITE_P(Nodes, KeyOpsTest, ::testing::Values("single", "cluster"),
                         [](const auto& info) { return info.param; });

}  // namespace
