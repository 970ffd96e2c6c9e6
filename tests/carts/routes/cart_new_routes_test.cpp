// Opening a member's cart through the real binary: a new cart with its life and indexes, reuse of
// the open one, the refusals of its chain, and two instances racing for one member.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "carts/cart.h"
#include "carts/cart_index.h"
#include "core/redis.h"
#include "support/event_stream.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

class CartNewRoutes : public fixture::WorldTest<"carts", fixture::Server::shared> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = world().tenant({42, 43});
    client_ = core::GetRedis();
    ASSERT_NE(client_, nullptr);
  }
  int64_t member(int64_t fb, bool deleted = false) const {
    const int64_t fam = world().household(fb);
    return world().exec(
        "INSERT INTO `{s}`.members (FirstName, FamilyID, deleted_at) VALUES ('Ada', ?, IF(?, UTC_TIMESTAMP(), NULL))",
        fam, deleted ? 1 : 0);
  }
  testsupport::HttpResponse open(int64_t memberID, uint16_t port = 0) const {
    fixture::Client c(port == 0 ? world().port() : port, tenant_.staff.session);
    return c.get(fmt::format("/api/{}/cart/new/{}", tenant_.fb, memberID));
  }
  std::vector<std::string> openCarts() const {
    auto ids = carts::GetCartIDsForFoodbank(tenant_.fb);
    EXPECT_TRUE(ids) << ids.error().message;
    return ids.value_or(std::vector<std::string>{});
  }
  int64_t pttl(const std::string& key) const {
    auto r = client_->Eval("return redis.call('PTTL', KEYS[1])", {key}, {});
    return r ? r->integer : -100;
  }

  fixture::Tenant tenant_;
  std::shared_ptr<core::RedisClient> client_;
};

TEST_F(CartNewRoutes, NewCartThenTheSameOne) {
  const int64_t m = member(tenant_.fb);
  auto first = open(m);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.header("Content-Type").value_or("").starts_with("text/plain"));
  const std::string guid = first.body;
  ASSERT_EQ(guid.size(), 36u);

  auto cart = carts::GetCartByID(tenant_.fb, guid);
  ASSERT_TRUE(cart) << cart.error().message;
  EXPECT_EQ(cart->MemberID, m);
  EXPECT_EQ(cart->Status, carts::CartStatusShopping);
  const int64_t left = pttl(carts::cartKey(tenant_.fb, guid));
  EXPECT_GT(left, 86'400'000 - 10'000);
  EXPECT_LE(left, 86'400'000);
  EXPECT_EQ(openCarts(), std::vector<std::string>{guid});
  EXPECT_EQ(carts::getActiveCartHintForMember(tenant_.fb, m), guid);

  // The member's open cart is reused: the same GUID, nothing added.
  auto second = open(m);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body, guid);
  EXPECT_EQ(openCarts(), std::vector<std::string>{guid});
  // Also when the hint is gone: the listing finds it.
  carts::clearActiveCartForMember(tenant_.fb, m);
  EXPECT_EQ(open(m).body, guid);
}

TEST_F(CartNewRoutes, RefusalsWriteNothing) {
  const fixture::Tenant other = world().tenant({42});
  const fixture::Tenant without = world().tenant({43});
  struct Case {
    const char* name;
    std::string clientID;
    const fixture::Tenant* who;
    int status;
  };
  const Case cases[] = {
      {"not a number", "abc", &tenant_, 400},
      {"deleted member", std::to_string(member(tenant_.fb, true)), &tenant_, 500},
      {"unknown member", "987654321", &tenant_, 500},
      {"another food bank's household", std::to_string(member(other.fb)), &tenant_, 401},
      {"no permission 42", std::to_string(member(without.fb)), &without, 403},
  };
  for (const auto& c : cases) {
    auto r = world().client(c.who->staff).get(fmt::format("/api/{}/cart/new/{}", c.who->fb, c.clientID));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "") << c.name;
  }
  EXPECT_TRUE(openCarts().empty());
  auto theirs = carts::GetCartIDsForFoodbank(other.fb);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->empty());
}

// Two instances asked at once for one member: the lookup runs inside the creation lock, so the
// second finds the first one's cart.
TEST_F(CartNewRoutes, TwoInstancesRacingMakeOneCart) {
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  for (int round = 0; round < 5; ++round) {
    const int64_t m = member(tenant_.fb);
    auto a = std::async(std::launch::async, [&] { return open(m); });
    auto b = std::async(std::launch::async, [&] { return open(m, second.publicPort()); });
    auto ra = a.get(), rb = b.get();
    ASSERT_EQ(ra.status, 200) << ra.body;
    ASSERT_EQ(rb.status, 200) << rb.body;
    EXPECT_EQ(ra.body, rb.body) << "round " << round;
  }
  const auto ids = openCarts();
  EXPECT_EQ(ids.size(), 5u);
}

// "CartCreated" reaches the streams of the other instance whose volunteer holds 43, for a new cart
// only.
TEST_F(CartNewRoutes, CreationEventReachesPermissionHoldersOnTheOtherInstance) {
  testsupport::ServerProcess receiver(world().serverOptions());
  ASSERT_TRUE(receiver.ready()) << receiver.stderrText();
  fixture::Volunteer blind = world().volunteer();
  world().membership(blind.id, tenant_.fb);
  world().grant(blind.id, tenant_.fb, {42});
  world().signIn(blind);
  testsupport::EventStream holder(receiver.publicPort(), tenant_.fb, tenant_.staff.session);
  testsupport::EventStream other(receiver.publicPort(), tenant_.fb, blind.session);
  ASSERT_TRUE(holder.registered(60000)) << holder.text();
  ASSERT_TRUE(other.registered(60000)) << other.text();
  const int64_t m = member(tenant_.fb);
  auto made = open(m);
  ASSERT_EQ(made.status, 200);
  ASSERT_EQ(open(m).body, made.body);  // reused: no second event
  // Another member's new cart afterwards: the relay keeps their order, so once its event has
  // arrived, any the reused cart had sent would have too.
  auto later = open(member(tenant_.fb));
  ASSERT_EQ(later.status, 200);
  ASSERT_TRUE(holder.waitFor(later.body, 60000)) << holder.text();
  const std::string seen = holder.text(), unseen = other.text();
  EXPECT_EQ(holder.count("CartCreated"), 2u) << seen;
  EXPECT_NE(seen.find(made.body), std::string::npos) << seen;
  EXPECT_EQ(unseen.find("CartCreated"), std::string::npos) << unseen;
}

}  // namespace
