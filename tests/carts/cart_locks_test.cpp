// The cart edit lock against the real local Redis: four tries 30 ms apart, the holder reported,
// compare-and-delete, not re-entrant; and the first-item stamp.
#include <chrono>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "carts/cart.h"
#include "carts/cart_locks.h"
#include "core/redis.h"
#include "support/process_redis.h"

namespace {

using namespace std::chrono_literals;

class CartLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.Use(false)) GTEST_SKIP() << "test Redis not configured";
    client_ = core::GetRedis();
    guid_ = "lock-test-" + testsupport::RandomHex();
  }
  void TearDown() override {
    if (client_) (void)client_->Del({carts::cartLockKey(guid_)});
  }
  std::string stored() { return client_->Get(carts::cartLockKey(guid_)).value_or("<none>"); }

  testsupport::ProcessRedis redis_;
  std::shared_ptr<core::RedisClient> client_;
  std::string guid_;
};

TEST_F(CartLockTest, HeldLockReportsItsHolderAfterFourTries) {
  struct Case {
    int64_t holder;
  };
  for (int64_t holder : {int64_t{17}, carts::CART_LOCK_SYSTEM_HOLDER, int64_t{42}}) {
    SCOPED_TRACE(holder);
    (void)client_->Del({carts::cartLockKey(guid_)});
    auto first = carts::tryAcquireCartLock(guid_, holder, 5s);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->acquired);
    EXPECT_EQ(first->holder, holder);
    EXPECT_EQ(stored(), std::to_string(holder));

    // Another caller, and the same holder again (not re-entrant), wait about 90 ms and fail.
    for (int64_t other : {int64_t{99}, holder}) {
      const auto started = std::chrono::steady_clock::now();
      auto second = carts::tryAcquireCartLock(guid_, other, 5s);
      const auto waited = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(second) << second.error().message;
      EXPECT_FALSE(second->acquired);
      EXPECT_EQ(second->holder, holder);
      EXPECT_GE(waited, 90ms);
      EXPECT_LT(waited, 1s);
    }
  }
}

TEST_F(CartLockTest, ReleaseAndRenewOnlyForTheHolder) {
  ASSERT_TRUE(carts::tryAcquireCartLock(guid_, 17, 5s)->acquired);
  // Someone else's release leaves the lock alone.
  ASSERT_TRUE(carts::releaseCartLock(guid_, 18));
  EXPECT_EQ(stored(), "17");
  EXPECT_FALSE(carts::renewCartLock(guid_, 18, 10s).value_or(true));
  EXPECT_TRUE(carts::renewCartLock(guid_, 17, 10s).value_or(false));
  auto pttl = client_->Do({"PTTL", carts::cartLockKey(guid_)});
  ASSERT_TRUE(pttl);
  EXPECT_GT(pttl->integer, 5'000);
  {
    carts::CartLockRelease release(guid_, 17);
  }
  EXPECT_EQ(stored(), "<none>");
  EXPECT_FALSE(carts::renewCartLock(guid_, 17, 10s).value_or(true));

  // A lock holding "0" reads as holder 0.
  ASSERT_TRUE(client_->Set(carts::cartLockKey(guid_), "0", {.ttl = 5s}));
  auto zero = carts::tryAcquireCartLock(guid_, 17, 5s);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->acquired);
  EXPECT_EQ(zero->holder, 0);
}

TEST_F(CartLockTest, LockedStateOfACart) {
  carts::Cart c;
  auto unset = c.CheckIfLockedInRedis();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message, "Cart GUID Not Set");
  c.CartGUID = guid_;
  EXPECT_FALSE(c.CheckIfLockedInRedis().value_or(true));
  ASSERT_TRUE(carts::tryAcquireCartLock(guid_, 3, 5s)->acquired);
  EXPECT_TRUE(c.CheckIfLockedInRedis().value_or(false));
}

TEST(FirstItemStamp, SetOnceWhenTheCartFirstHoldsALine) {
  carts::markFirstItemAdded(nullptr, 3);
  carts::Cart c;
  carts::markFirstItemAdded(&c, 0);
  EXPECT_FALSE(c.FirstItemAddedAt);
  carts::markFirstItemAdded(&c, 2);
  ASSERT_TRUE(c.FirstItemAddedAt);
  const auto first = *c.FirstItemAddedAt;
  carts::markFirstItemAdded(&c, 5);
  EXPECT_EQ(*c.FirstItemAddedAt, first);
  carts::markFirstItemAdded(&c, 0);
  EXPECT_EQ(*c.FirstItemAddedAt, first);
}

}  // namespace
