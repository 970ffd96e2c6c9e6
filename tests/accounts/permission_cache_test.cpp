// The permission cache on the real Redis (single node and cluster): fill, answers from the cache,
// busts, and the 60-second life of a hash measured on the process clock.
#include <atomic>
#include <random>

#include "accounts/permission_check.h"
#include "accounts/permission_setup.h"
#include "accounts/records/volunteer.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "support/unique_name.h"
#include "base/clock.h"
#include "core/redis.h"
#include "support/process_redis.h"
#include "support/recording_writer.h"

namespace {

using namespace std::chrono_literals;
using accounts::PERMISSION_ID;
using testsupport::mustExec;

using testsupport::uniqueName;

// Food-bank ids far from other test binaries' keys on the shared Redis.
int64_t addFoodbankWithFreshID() {
  // The generator is seeded once per process and then reused, giving ids from 1,000,000,000 to
  // 1,999,999,999.
  static std::mt19937_64 rng{std::random_device{}()};
  int64_t id = 1'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
  mustExec("INSERT INTO foodbank (id, Name) VALUES (?, ?)", id, uniqueName("Cache"));
  return id;
}

// Runs each test twice through its bool parameter: false on a single node, true on a cluster.
// SetUp makes a food bank with two default rows, put() and field() touch the cached hash directly,
// and check() sends a request through the real middleware, so a test can set the cache and the
// database against each other.
class PermissionCache : public fixture::WorldTest<"accounts">, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // looked for here before more is built on it.
    if (IsSkipped() || HasFatalFailure()) return;
    redis_.emplace();
    if (!redis_->Use(GetParam())) GTEST_SKIP() << "Redis test server not configured";
    client_ = core::GetRedis();
    ASSERT_TRUE(accounts::CreateNewPermissions());
    fb_ = addFoodbankWithFreshID();
    // Type 3 is allowed by default, 4 denied.
    mustExec("INSERT INTO permissions (permissionType, value, foodbankID) VALUES (3, 1, ?), (4, -1, ?)", fb_, fb_);
  }
  void TearDown() override {
    // The clock offset is shared by the whole process, so it goes back to zero first, whatever
    // point the test reached.
    base::SetOffsetForTest(0s);
    if (client_) {
      // Finds the hashes of all volunteers at this food bank, so tests need not list what they
      // wrote. Each key gets a DEL of its own, which a cluster accepts whichever slots the keys
      // fall in.
      auto keys = core::RedisGetKeysMatchingPattern(fmt::format("foodbank:{}:permissions:vol:*", fb_),
                                                    logging::Context::Background());
      for (const auto& k : keys.value) (void)client_->Del({k});
    }
    client_.reset();
    redis_.reset();
  }

  int64_t member(std::optional<int64_t> group = std::nullopt) {
    int64_t id = world().volunteer({.userName = uniqueName("cached")}).id;
    world().membership(id, fb_, {.group = group});
    return id;
  }
  // A missing field and a failed command both come back as nullopt; a stored "0" comes back as a
  // value.
  std::optional<std::string> field(int64_t vol, PERMISSION_ID perm) {
    auto r = client_->Do({"HGET", accounts::permissionCacheKey(fb_, vol), std::to_string(perm)});
    if (!r || r->IsNil()) return std::nullopt;
    return r->str;
  }
  // Redis itself answers -2 for a missing key and -1 for a key without expiry, so -100 marks a
  // failed command apart from both.
  int64_t ttl(int64_t vol) {
    auto r = client_->Do({"TTL", accounts::permissionCacheKey(fb_, vol)});
    return r ? r->integer : -100;
  }
  void put(int64_t vol, PERMISSION_ID perm, bool allowed) {
    accounts::writePermissionCache(logging::Context::Background(), *client_, accounts::permissionCacheKey(fb_, vol),
                                   perm, allowed);
  }
  // Builds a small engine for each call: the first handler stores the volunteer and the food bank,
  // CheckPermission decides, and the last handler answers 200 only if the request gets that far.
  // Any other status therefore comes from the check.
  int check(int64_t vol, PERMISSION_ID perm) {
    auto v = std::make_shared<accounts::Volunteer>();
    v->ID = vol;
    auto engine = http::Engine::New();
    // A local copy lets the lambda capture the id by value; naming the member there would capture
    // this instead.
    int64_t fb = fb_;
    engine->GET(
        "/x",
        [v, fb](http::Context& c) {
          c.Set("volunteer", v);
          c.Set("foodbankID", fb);
        },
        [perm](http::Context& c) { accounts::CheckPermission(c, perm); },
        [](http::Context& c) { c.String(200, "ok"); });
    return testsupport::ServeAnswer(*engine, "GET", "/x").status;
  }

  std::optional<testsupport::ProcessRedis> redis_;
  std::shared_ptr<core::RedisClient> client_;
  int64_t fb_ = 0;
};

TEST_P(PermissionCache, MissFillsTheHashAndLaterChecksReadIt) {
  int64_t vol = member();
  EXPECT_EQ(check(vol, 3), 200);
  EXPECT_EQ(check(vol, 4), 403);
  EXPECT_EQ(field(vol, 3), "1");
  EXPECT_EQ(field(vol, 4), "0");
  // The life is a range because seconds may pass between the write and the TTL call: a fresh hash
  // starts at 60.
  EXPECT_GT(ttl(vol), 55);
  EXPECT_LE(ttl(vol), 60);

  // The cache now decides, whatever the database says.
  mustExec("UPDATE permissions SET value = -1 WHERE foodbankID = ? AND permissionType = 3", fb_);
  EXPECT_EQ(check(vol, 3), 200);
  // The direct call reads the same hash: the row now says -1, yet the answer is still true.
  EXPECT_TRUE(*accounts::CheckVolunteerPermission(vol, fb_, 3));
  mustExec("UPDATE permissions SET value = 1 WHERE foodbankID = ? AND permissionType = 3", fb_);

  // A cached "0" refuses and a cached "1" passes without any database row at all.
  int64_t stranger = world().volunteer({.userName = uniqueName("stranger")}).id;
  put(stranger, 3, false);
  // This volunteer has no membership, so without the cached field the check would end in 500, as
  // the next test shows for type 3.
  put(stranger, 99, true);
  EXPECT_EQ(check(stranger, 3), 403);
  EXPECT_EQ(check(stranger, 99), 200);
  // Anything but "1" reads as not held.
  (void)client_->Do({"HSET", accounts::permissionCacheKey(fb_, stranger), "98", "yes"});
  EXPECT_EQ(check(stranger, 98), 403);
}

TEST_P(PermissionCache, AFailedDatabaseAnswerIsNotCached) {
  int64_t vol = member();
  EXPECT_EQ(check(vol, 5), 403);  // no row for the type
  EXPECT_EQ(field(vol, 5), std::nullopt);
  int64_t stranger = world().volunteer({.userName = uniqueName("nomember")}).id;
  // No membership is an error rather than a refusal, hence 500 instead of 403; neither outcome may
  // leave a field that later checks would take for an answer.
  EXPECT_EQ(check(stranger, 3), 500);
  EXPECT_EQ(field(stranger, 3), std::nullopt);
}

TEST_P(PermissionCache, BustsDropOnlyTheirHashes) {
  int64_t group = mustExec("INSERT INTO permissionGroups (foodbankID, name, description) VALUES (?, 'Crew', '')", fb_);
  // Volunteers a and b share the group, c and d have none, so each bust below has both hashes to
  // drop and hashes to leave.
  int64_t a = member(group), b = member(group), c = member(), d = member();
  int64_t otherFb = addFoodbankWithFreshID();
  // Same volunteer, other food bank: the key is made from both ids, so this hash must outlive even
  // the bust of the whole food bank.
  auto otherKey = accounts::permissionCacheKey(otherFb, a);
  for (int64_t v : {a, b, c, d}) put(v, 3, true);
  (void)client_->Do({"HSET", otherKey, "3", "1"});

  accounts::bustVolunteerPermissionCache(fb_, c);
  EXPECT_EQ(field(c, 3), std::nullopt);
  EXPECT_EQ(field(d, 3), "1");

  accounts::bustVolunteersInPermissionGroup(fb_, group);
  EXPECT_EQ(field(a, 3), std::nullopt);
  EXPECT_EQ(field(b, 3), std::nullopt);
  EXPECT_EQ(field(d, 3), "1");

  // Only the dropped hashes are filled again; d still holds its first value, which no bust has
  // touched so far.
  for (int64_t v : {a, b, c}) put(v, 3, true);
  accounts::bustPermissionCacheForVolunteers(fb_, {a, c});
  EXPECT_EQ(field(a, 3), std::nullopt);
  EXPECT_EQ(field(c, 3), std::nullopt);
  EXPECT_EQ(field(b, 3), "1");
  accounts::bustPermissionCacheForVolunteers(fb_, {});

  accounts::bustAllFoodbankPermissionCache(logging::Context::Background(), fb_);
  for (int64_t v : {a, b, c, d}) EXPECT_EQ(field(v, 3), std::nullopt) << v;
  auto other = client_->Do({"HGET", otherKey, "3"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->str, "1");
  (void)client_->Del({otherKey});
}

TEST_P(PermissionCache, AHashLivesSixtySecondsFromItsFirstWrite) {
  int64_t vol = member();
  // The hash is created 55 s "ago"; a field written 50 s after that keeps the first expiry.
  base::SetOffsetForTest(-55s);
  // Written at -55 s with a life of 60 s, the hash expires 5 s from now. Had the second write, at
  // -5 s, renewed the expiry, the TTL would be near 55 instead of at most 5.
  put(vol, 3, true);
  base::SetOffsetForTest(-5s);
  put(vol, 4, false);
  EXPECT_LE(ttl(vol), 5);
  EXPECT_GE(ttl(vol), 1);

  // Created more than 60 s ago: gone, and the next check goes to the database and writes anew.
  accounts::bustVolunteerPermissionCache(fb_, vol);
  base::SetOffsetForTest(-61s);
  put(vol, 3, false);
  // Created at -61 s, the hash was due to expire a second ago, so Redis no longer returns it.
  EXPECT_EQ(field(vol, 3), std::nullopt);
  base::SetOffsetForTest(0s);
  // The expired hash said "0" while the default row says +1, so 200 and a stored "1" can only come
  // from a new read of the database.
  EXPECT_EQ(check(vol, 3), 200);
  EXPECT_EQ(field(vol, 3), "1");
}

INSTANTIATE_TEST_SUITE_P(Redis, PermissionCache, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cluster" : "single"; });

class NoRedis : public fixture::WorldTest<"accounts"> {};

TEST_F(NoRedis, ChecksAnswerFromTheDatabase) {
  testsupport::ProcessRedis redis;
  ASSERT_TRUE(redis.Use(std::nullopt));
  setenv("redisAddr", "127.0.0.1:1", 1);  // nothing listens there
  // The reset has to follow setenv, so that the next GetRedis works from the dead address rather
  // than from an earlier client.
  core::ResetRedisForTest();
  // A client object exists even though nothing answers, so the checks below meet failing commands,
  // not a null client.
  ASSERT_NE(core::GetRedis(), nullptr);
  ASSERT_TRUE(accounts::CreateNewPermissions());
  int64_t fb = world().foodbank({.name = uniqueName("NoRedis")});
  mustExec("INSERT INTO permissions (permissionType, value, foodbankID) VALUES (3, 1, ?), (4, -1, ?)", fb, fb);
  int64_t vol = world().volunteer({.userName = uniqueName("noredis")}).id;
  world().membership(vol, fb);
  EXPECT_TRUE(*accounts::CheckVolunteerPermission(vol, fb, 3));
  EXPECT_FALSE(*accounts::CheckVolunteerPermission(vol, fb, 4));
}

}  // namespace
