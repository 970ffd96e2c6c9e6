// The family-tag push into open carts against the real Redis and MariaDB: which carts it rewrites,
// that an unchanged snapshot writes nothing, that households resolve through their members, and
// that a cart another holder keeps locked is left as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <random>

#include "carts/cart.h"
#include "carts/cartFamilyTagPush.h"
#include "carts/cart_index.h"
#include "carts/cart_locks.h"
#include "core/redis.h"
#include "families/family.h"
#include "base/random.h"
#include "support/fixture.h"

namespace {

using json = nlohmann::ordered_json;
// In-process code reads the schema the process's pool serves: the "carts" world of this binary.
class CartTagPush : public fixture::WorldTest<"carts"> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(base::OpenRandomSource("/dev/urandom")); }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The Redis shared by all test binaries: a food bank of this run's own.
    fb_ = 800'000'000 + static_cast<int64_t>(std::random_device{}() % 90'000'000);
  }
  void TearDown() override {
    if (fb_ != 0) (void)core::GetRedis()->Del({carts::activeCartIndexKey(fb_)});
  }
  // A household of the food bank with one member.
  std::pair<int64_t, int64_t> household() {
    const int64_t family = world().household(fb_);
    const int64_t member = world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", family);
    return {family, member};
  }
  // An open cart of the member carrying a tag the household no longer has; with storeFamily the
  // stored member names its household, as a cart created by staff does.
  std::string staleCart(int64_t memberID, int64_t familyID, bool storeFamily = true) {
    carts::Cart c;
    c.MemberID = memberID;
    if (storeFamily) {
      c.Member = std::make_shared<families::Member>();
      c.Member->ID = memberID;
      c.Member->FamilyID = familyID;
    }
    c.Created = c.LastUpdated = base::Now() - std::chrono::minutes(3);
    auto guid = c.SaveToRedis(fb_);
    EXPECT_TRUE(guid) << guid.error().message;
    json j = stored(*guid);
    j["familyTags"] = json::array({{{"tagID", 1}, {"name", "Gone"}, {"color", "#000"}}});
    (void)core::GetRedis()->Do({"SET", carts::cartKey(fb_, *guid), j.dump(), "KEEPTTL"});
    return *guid;
  }
  json stored(const std::string& guid) {
    auto v = core::GetRedis()->Get(carts::cartKey(fb_, guid));
    return v ? json::parse(*v) : json();
  }
  int64_t pttl(const std::string& guid) { return core::GetRedis()->Do({"PTTL", carts::cartKey(fb_, guid)})->integer; }

  int64_t fb_ = 0;
};

TEST_F(CartTagPush, RewritesTheHouseholdsCartsOnceAndLeavesTheRest) {
  auto [family, member] = household();
  auto [otherFamily, otherMember] = household();
  const std::string a = staleCart(member, family), b = staleCart(member, family);
  const std::string other = staleCart(otherMember, otherFamily);
  const std::map<std::string, json> before{{a, stored(a)}, {b, stored(b)}};

  carts::refreshFamilyTagsOnOpenCarts(logging::Context::Background(), fb_, {0, -3});
  EXPECT_EQ(stored(a), before.at(a)) << "ids of 0 and below are ignored";

  carts::refreshFamilyTagsOnOpenCarts(logging::Context::Background(), fb_, {family, family});
  for (const auto& g : {a, b}) {
    const json j = stored(g);
    EXPECT_FALSE(j.contains("familyTags")) << j.dump();
    EXPECT_EQ(j["lastUpdated"], before.at(g)["lastUpdated"]) << "a push is not shopping";
    EXPECT_FALSE(j.contains("volunteerID"));
  }
  EXPECT_TRUE(stored(other).contains("familyTags")) << "another household's cart is not touched";

  // The same snapshot again: nothing is written, so the shortened life stays short.
  (void)core::GetRedis()->Do({"EXPIRE", carts::cartKey(fb_, a), "1000"});
  carts::refreshFamilyTagsOnOpenCarts(logging::Context::Background(), fb_, {family});
  EXPECT_LE(pttl(a), 1'000'000);
  EXPECT_GT(pttl(a), 0);
}

TEST_F(CartTagPush, CartsWithoutAStoredHouseholdResolveThroughTheirMember) {
  auto [family, member] = household();
  const std::string resolved = staleCart(member, family, /*storeFamily=*/false);
  const std::string orphan = staleCart(member + 1'000'000, 0, /*storeFamily=*/false);
  carts::refreshFamilyTagsOnOpenCartsForFoodbank(logging::Context::Background(), fb_);
  EXPECT_FALSE(stored(resolved).contains("familyTags"));
  EXPECT_TRUE(stored(orphan).contains("familyTags")) << "a member that does not exist leaves its cart out";
}

TEST_F(CartTagPush, ACartLockedByAVolunteerKeepsItsTagsAndItsLock) {
  auto [family, member] = household();
  const std::string g = staleCart(member, family);
  const std::string lock = "foodbank:cartLocks:" + g;
  (void)core::GetRedis()->Do({"SET", lock, "17", "EX", "5"});
  const auto start = std::chrono::steady_clock::now();
  carts::refreshFamilyTagsOnOpenCarts(logging::Context::Background(), fb_, {family});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "eleven tries, 100 ms apart";
  EXPECT_TRUE(stored(g).contains("familyTags"));
  EXPECT_EQ(core::GetRedis()->Get(lock).value_or(""), "17");
  (void)core::GetRedis()->Del({lock});

  // Free again, the next push brings the cart up to date and leaves no lock behind.
  carts::refreshFamilyTagsOnOpenCarts(logging::Context::Background(), fb_, {family});
  EXPECT_FALSE(stored(g).contains("familyTags"));
  auto left = core::GetRedis()->Get(lock);
  EXPECT_TRUE(!left && core::IsNil(left.error()));
}

// A volunteer's lock that is released between the push's set and its read-back leaves nothing to
// read: that try failed and the push tries again, it is no Redis error.
TEST_F(CartTagPush, ALockVanishingBetweenSetAndReadBackIsAFailedTry) {
  const std::string guid = "push-lock-" + std::to_string(fb_);
  const std::string key = "foodbank:cartLocks:" + guid;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    auto other = core::NewRedisClient(core::GetRedis()->Options());
    while (!stop) {
      (void)other->Set(key, "17", {.ttl = std::chrono::seconds(5)});
      (void)other->Del({key});
    }
  });
  int errors = 0, taken = 0;
  for (int i = 0; i < 20; ++i) {
    auto lock = carts::acquireCartLockForPush(guid);
    if (!lock) {
      ++errors;
      ADD_FAILURE() << lock.error().message;
      continue;
    }
    if (lock->taken) {
      ++taken;
      EXPECT_EQ(lock->holder, carts::CART_LOCK_SYSTEM_HOLDER);
      (void)carts::releaseCartLock(guid, carts::CART_LOCK_SYSTEM_HOLDER);
    } else {
      EXPECT_TRUE(lock->holder == 17 || lock->holder == 0) << lock->holder;
    }
  }
  stop = true;
  churn.join();
  (void)core::GetRedis()->Del({key});
  EXPECT_EQ(errors, 0);
  EXPECT_GT(taken, 0);
}

TEST(CartTagsCompare, ByPositionWithValuesAbsentOrEqual) {
  using tags::CartFamilyTag;
  const CartFamilyTag a{.TagID = 1, .Name = "A", .Color = "#1"}, b{.TagID = 2, .Name = "B", .Color = "#2"};
  CartFamilyTag aValued = a;
  aValued.Value = "x";
  struct Case {
    std::vector<CartFamilyTag> left, right;
    bool same;
  };
  const Case cases[] = {
      {{}, {}, true},       {{a, b}, {a, b}, true},        {{a, b}, {b, a}, false},
      {{a}, {aValued}, false}, {{aValued}, {aValued}, true}, {{a}, {a, b}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(carts::sameCartFamilyTags(c.left, c.right), c.same);
}

}  // namespace
