#pragma once
// The world of the online-order suites: the mirror's hooks installed as at start-up, and per test a
// food bank with a household, its member and an item. In-process code reads the schema the
// process's pool serves: the one world of this binary.
#include <gtest/gtest.h>

#include "base/random.h"
#include "carts/cart_index.h"
#include "core/redis.h"
#include "orders/lists/online_mirror.h"
#include "support/fixture.h"

namespace onlinetest {

class OnlineOrdersWorld : public fixture::WorldTest<"online_orders"> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(base::OpenRandomSource("/dev/urandom"));
    orders::InstallOnlineOrderHooks();
  }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fb_ = world().foodbank();
    family_ = world().household(fb_);
    member_ = world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", family_);
    rice_ = world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Rice', 2)", fb_);
  }
  void TearDown() override {
    if (fb_ != 0) (void)core::GetRedis()->Del({carts::activeCartIndexKey(fb_)});
  }

  int64_t fb_ = 0, family_ = 0, member_ = 0, rice_ = 0;
};

}  // namespace onlinetest
