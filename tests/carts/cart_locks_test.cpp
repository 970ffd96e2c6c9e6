// The cart edit lock against the real local Redis: four tries 30 ms apart, the holder reported,
// compare-and-delete, not re-entrant; and the first-item stamp.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "carts/cart.h"
#include "carts/cart_locks.h"
#include "core/redis.h"
#include "support/process_redis.h"
#include "support/redis_monitor.h"

namespace {

using namespace std::chrono_literals;

// Each test works on a lock key with a random suffix, so a lock left by another run cannot block
// it.
class CartLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.Use(false)) GTEST_SKIP() << "test Redis not configured";
    client_ = core::GetRedis();
    guid_ = "lock-test-" + testsupport::RandomHex();
  }
  void TearDown() override {
    // client_ is null when SetUp skipped the test, and TearDown still runs then.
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
    // The 5 s life has to outlast both rounds of four tries below. If the lock expired midway, a
    // later try would take it.
    auto first = carts::tryAcquireCartLock(guid_, holder, 5s);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->acquired);
    EXPECT_EQ(first->holder, holder);
    EXPECT_EQ(stored(), std::to_string(holder));

    // Another caller, and the same holder again (not re-entrant), try four times, each try at
    // least 30 ms after the one before (as the node saw them), and fail.
    for (int64_t other : {int64_t{99}, holder}) {
      // The monitor must be watching before the tries start, or the first SET would be missed and
      // the count would fall short of four.
      testsupport::RedisMonitor monitor;
      ASSERT_TRUE(monitor.ok());
      auto second = carts::tryAcquireCartLock(guid_, other, 5s);
      ASSERT_TRUE(second) << second.error().message;
      EXPECT_FALSE(second->acquired);
      EXPECT_EQ(second->holder, holder);
      const auto tries = monitor.Until(*client_, "SET", carts::cartLockKey(guid_));
      ASSERT_EQ(tries.size(), 4u);
      for (size_t i = 0; i < tries.size(); ++i) {
        // args holds the command name, the key and then the value, so index 2 is the holder that
        // the try wanted to write.
        ASSERT_GE(tries[i].args.size(), 3u);
        EXPECT_EQ(tries[i].args[2], std::to_string(other));
        if (i > 0) {
          // The times are in microseconds, so 30'000 is 30 ms. The first try has no predecessor to
          // measure from.
          EXPECT_GE(tries[i].atMicros - tries[i - 1].atMicros, 30'000) << "before try " << i + 1;
        }
      }
    }
  }
}

TEST_F(CartLockTest, ReleaseAndRenewOnlyForTheHolder) {
  ASSERT_TRUE(carts::tryAcquireCartLock(guid_, 17, 5s)->acquired);
  // Someone else's release leaves the lock alone.
  ASSERT_TRUE(carts::releaseCartLock(guid_, 18));
  EXPECT_EQ(stored(), "17");
  // The fallback is the opposite of the expected answer, so a Redis error fails the check and
  // cannot pass for a refusal.
  EXPECT_FALSE(carts::renewCartLock(guid_, 18, 10s).value_or(true));
  EXPECT_TRUE(carts::renewCartLock(guid_, 17, 10s).value_or(false));
  auto pttl = client_->Do({"PTTL", carts::cartLockKey(guid_)});
  ASSERT_TRUE(pttl);
  // The lock was taken for 5 s, so more than 5'000 ms left can only come from the holder's renewal
  // to 10 s.
  EXPECT_GT(pttl->integer, 5'000);
  {
    // The guard releases the lock when the block ends.
    carts::CartLockRelease release(guid_, 17);
  }
  EXPECT_EQ(stored(), "<none>");
  // Renewing after the release fails and does not create the lock again.
  EXPECT_FALSE(carts::renewCartLock(guid_, 17, 10s).value_or(true));

  // A lock holding "0" reads as holder 0.
  ASSERT_TRUE(client_->Set(carts::cartLockKey(guid_), "0", {.ttl = 5s}));
  auto zero = carts::tryAcquireCartLock(guid_, 17, 5s);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->acquired);
  EXPECT_EQ(zero->holder, 0);
}

// A holder that releases between our set and our read-back leaves nothing to read: that try
// failed, it is not a Redis error.
TEST_F(CartLockTest, LockVanishingBetweenSetAndReadBackIsAFailedTry) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // The churn thread has its own client, with the same options, and keeps setting and deleting
    // the lock until told to stop.
    auto other = core::NewRedisClient(client_->Options());
    while (!stop) {
      (void)other->Set(carts::cartLockKey(guid_), "5", {.ttl = 5s});
      (void)other->Del({carts::cartLockKey(guid_)});
    }
  });
  int errors = 0, taken = 0;
  // The loop uses EXPECT and not ASSERT: a fatal failure would return while the thread is still
  // joinable, and destroying such a thread ends the process.
  for (int i = 0; i < 60; ++i) {
    auto r = carts::tryAcquireCartLock(guid_, 17, 5s);
    if (!r) {
      ++errors;
      continue;
    }
    if (r->acquired) {
      ++taken;
      (void)carts::releaseCartLock(guid_, 17);
    } else {
      // Holder 5 was read back from the other client. Holder 0 means that the key was gone by the
      // time of the read.
      EXPECT_TRUE(r->holder == 5 || r->holder == 0) << r->holder;
    }
  }
  // The flag must be set before the join, or the thread would loop on and the join would not
  // return.
  stop = true;
  churn.join();
  EXPECT_EQ(errors, 0);
  EXPECT_GT(taken, 0);
}

TEST_F(CartLockTest, LockedStateOfACart) {
  carts::Cart c;
  auto unset = c.CheckIfLockedInRedis();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message, "Cart GUID Not Set");
  c.CartGUID = guid_;
  // A cart whose lock key does not exist counts as unlocked, not as an error.
  EXPECT_FALSE(c.CheckIfLockedInRedis().value_or(true));
  ASSERT_TRUE(carts::tryAcquireCartLock(guid_, 3, 5s)->acquired);
  EXPECT_TRUE(c.CheckIfLockedInRedis().value_or(false));
}

TEST(FirstItemStamp, SetOnceWhenTheCartFirstHoldsALine) {
  // A null cart is accepted, and a count of 0 sets no stamp.
  carts::markFirstItemAdded(nullptr, 3);
  carts::Cart c;
  carts::markFirstItemAdded(&c, 0);
  EXPECT_FALSE(c.FirstItemAddedAt);
  carts::markFirstItemAdded(&c, 2);
  ASSERT_TRUE(c.FirstItemAddedAt);
  const auto first = *c.FirstItemAddedAt;
  carts::markFirstItemAdded(&c, 5);
  EXPECT_EQ(*c.FirstItemAddedAt, first);
  // The stamp outlives the lines: emptying the cart again does not clear it.
  carts::markFirstItemAdded(&c, 0);
  EXPECT_EQ(*c.FirstItemAddedAt, first);
}

}  // namespace
