// Deleting, listing and restoring carts through the real binary, and the cart cleaner of two
// instances starting at once.
#include <gtest/gtest.h>

#include <thread>

#include "carts/routes/checkout_fixture.h"
#include "database/database.h"
#include "support/mail_services.h"
#include "support/process_redis.h"
#include "support/server_process.h"

namespace {

using namespace cartstest;
using testsupport::ServerProcess;

class CartDeleteE2E : public fixture::WorldTest<"e2e_cart_delete", fixture::Server::shared> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t_ = world().tenant({43, 44}, {.first = "Dana", .last = "Leter"});
    other_ = world().volunteer({.first = "Otto", .last = "Shopper"});
  }
  testsupport::HttpResponse del(const std::string& guid, std::string_view query = "") const {
    return world().client(t_.staff).call("DELETE", fmt::format("/api/{}/cart/{}{}", t_.fb, guid, query));
  }
  testsupport::HttpResponse restore(const std::string& guid) const {
    return world().client(t_.staff).call("POST", fmt::format("/api/{}/cart/{}/restore", t_.fb, guid));
  }
  nlohmann::ordered_json deletedList() const {
    auto r = world().client(t_.staff).get(fmt::format("/api/{}/cart/deleted", t_.fb));
    EXPECT_EQ(r.status, 200) << r.body;
    return fixture::json(r);
  }

  CartWorld carts_{world()};
  fixture::Tenant t_;
  fixture::Volunteer other_;
};

// A cart with three lines: deleted (audited, CartDeleted, in the deleted set with its life kept),
// listed with names and expiry, deleted again, restored into the open set.
TEST_F(CartDeleteE2E, DeleteListAndRestore) {
  auto h = carts_.household(t_.fb, 10);
  const int64_t putFrom = base::NowUnix();
  const std::string guid = carts_.put(t_.fb, h, {.lines = {{1, 1}, {2, 2}, {3, 1}}, .ttl = 3600s});
  const int64_t putUntil = base::NowUnix();
  ASSERT_EQ(del(guid).status, 204);
  EXPECT_FALSE(carts_.isOpen(t_.fb, guid));
  EXPECT_TRUE(carts_.isDeleted(t_.fb, guid));
  EXPECT_LE(carts_.pttl(t_.fb, guid), 3600 * 1000);  // the delete keeps the key's life
  EXPECT_EQ(carts_.stored(t_.fb, guid)["deletedByVolunteerID"], t_.staff.id);
  EXPECT_EQ(world().auditCount(t_.fb, "CART_DELETE", fmt::format("Deleted cart {} for member {}: 3 item(s)", guid, h.member)),
            1);

  auto list = deletedList();
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["cartGUID"], guid);
  EXPECT_EQ(list[0]["memberID"], h.member);
  EXPECT_EQ(list[0]["memberName"], "Mia Shopper");
  EXPECT_EQ(list[0]["itemCount"], 3);
  EXPECT_EQ(list[0]["deletedByVolunteerID"], t_.staff.id);
  EXPECT_EQ(list[0]["deletedByName"], "Dana Leter");
  // The key's end, an hour after it was stored, to the second (the clock and the time to live are
  // each cut to whole seconds before they are added).
  EXPECT_GE(list[0]["expiresAt"].get<int64_t>(), putFrom + 3600 - 2);
  EXPECT_LE(list[0]["expiresAt"].get<int64_t>(), putUntil + 3600 + 1);

  EXPECT_EQ(del(guid).status, 204);  // still there, marked again
  EXPECT_EQ(world().auditCount(t_.fb, "CART_DELETE", fmt::format("Deleted cart {} for member {}: 3 item(s)", guid, h.member)),
            2);

  ASSERT_EQ(restore(guid).status, 204);
  EXPECT_TRUE(carts_.isOpen(t_.fb, guid));
  EXPECT_FALSE(carts_.isDeleted(t_.fb, guid));
  EXPECT_FALSE(carts_.stored(t_.fb, guid).contains("deletedAt"));
  EXPECT_EQ(restore(guid).status, 204);  // a live cart: nothing changes
  EXPECT_EQ(deletedList(), nlohmann::ordered_json::array());
  EXPECT_EQ(restore(newGUID()).status, 404);
  EXPECT_EQ(del(newGUID()).status, 204);

  // An empty cart is deleted without an audit entry.
  const std::string empty = carts_.put(t_.fb, carts_.household(t_.fb, 0), {});
  ASSERT_EQ(del(empty).status, 204);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'CART_DELETE' AND message LIKE ?",
                          fmt::format("Deleted cart {}%", empty)),
            0);
}

// Refusals: a cart another request holds (the edit lock), an online cart past packing, a cart
// another volunteer shops (force passes and audits), a restore while the member shops another cart.
TEST_F(CartDeleteE2E, Refusals) {
  auto h = carts_.household(t_.fb, 10);
  const std::string held = carts_.put(t_.fb, h, {.lines = {{1, 1}}});
  core::GetRedis()->Set("foodbank:cartLocks:" + held, "999", {.ttl = 10s});
  EXPECT_EQ(del(held).status, 409);
  EXPECT_TRUE(carts_.isOpen(t_.fb, held));
  EXPECT_FALSE(carts_.stored(t_.fb, held).contains("deletedAt"));

  const std::string online = carts_.put(t_.fb, h, {.lines = {{1, 1}}, .online = true, .status = 4});
  auto r = del(online);
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(carts_.isOpen(t_.fb, online));

  auto h2 = carts_.household(t_.fb, 10);
  const std::string shopped = carts_.put(t_.fb, h2, {.lines = {{1, 1}}, .shopper = other_.id, .ago = 120s});
  auto blocked = del(shopped);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(fixture::json(blocked)["reason"], "actively_shopping");
  EXPECT_TRUE(carts_.isOpen(t_.fb, shopped));
  // The seconds since the last scan are read off the server's clock during the request.
  const int64_t from = carts_.secondsSinceScan(t_.fb, shopped, base::Now());
  ASSERT_EQ(del(shopped, "?force=true").status, 204);
  const int64_t to = carts_.secondsSinceScan(t_.fb, shopped, base::Now());
  EXPECT_TRUE(carts_.isDeleted(t_.fb, shopped));
  ASSERT_GE(from, 120);
  int64_t audited = 0;
  for (int64_t s = from; s <= to; ++s) {
    audited += world().auditCount(t_.fb, "CART_FORCE_OVERRIDE",
                                  fmt::format("Overrode the active-shopping warning to delete cart {} for member {}: last "
                                              "scanned by volunteer {} {} second(s) earlier, 1 item(s)",
                                              shopped, h2.member, other_.id, s));
  }
  EXPECT_EQ(audited, 1) << "no override audited with " << from << " to " << to << " seconds";

  // The member now shops another cart: the restore is refused and nothing changes.
  const std::string active = carts_.put(t_.fb, h2, {.lines = {{2, 1}}});
  auto refused = restore(shopped);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(fixture::json(refused), (nlohmann::ordered_json{{"error", "member already has an active cart"},
                                                            {"activeCartGUID", active},
                                                            {"memberID", h2.member}}));
  EXPECT_TRUE(carts_.isDeleted(t_.fb, shopped));
  EXPECT_FALSE(carts_.isOpen(t_.fb, shopped));
}

// A restore while another request holds the cart's edit lock: 409 without body, and the cart stays
// deleted as it was, its lock left to its holder.
TEST_F(CartDeleteE2E, RestoreWhileTheEditLockIsHeldChangesNothing) {
  auto h = carts_.household(t_.fb, 10);
  const std::string guid = carts_.put(t_.fb, h, {.lines = {{1, 1}}, .ttl = 3600s});
  ASSERT_EQ(del(guid).status, 204);
  const auto before = carts_.stored(t_.fb, guid);
  ASSERT_TRUE(before.contains("deletedAt"));
  auto hint = [&] { return core::GetRedis()->Get(carts::memberCartIndexKey(t_.fb, h.member)).value_or(""); };
  const std::string hintBefore = hint();
  const std::string lock = "foodbank:cartLocks:" + guid;
  core::GetRedis()->Set(lock, "999", {.ttl = 10s});
  auto r = restore(guid);
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(r.body.empty()) << r.body;
  EXPECT_EQ(carts_.stored(t_.fb, guid), before);
  EXPECT_TRUE(carts_.isDeleted(t_.fb, guid));
  EXPECT_FALSE(carts_.isOpen(t_.fb, guid));
  EXPECT_EQ(core::GetRedis()->Get(lock).value_or(""), "999");
  EXPECT_EQ(hint(), hintBefore);

  // Released, the same restore goes through.
  (void)core::GetRedis()->Del({lock});
  ASSERT_EQ(restore(guid).status, 204);
  EXPECT_TRUE(carts_.isOpen(t_.fb, guid));
  EXPECT_FALSE(carts_.isDeleted(t_.fb, guid));
}

// The cleaner of two instances starting together: one holds the food bank's cleaner lock (its
// audit write is held up by the test), the other skips the food bank naming the first; the
// submitted cart and the abandoned confirmed duplicate expire within 5 s and the duplicate is
// audited once; the others are left alone. On the single node and on the 3-master cluster, where
// the cleaner's lock and the food bank's cart keys lie in different slots and its key walk scans
// every master.
class CartCleanerE2E : public fixture::WorldTest<"e2e_cart_cleaner">, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!GetParam()) return;
    clusterAddrs_ = testsupport::EnvValue("FB_TEST_REDIS_CLUSTER_ADDRS").value_or("");
    if (clusterAddrs_.empty()) GTEST_SKIP() << "FB_TEST_REDIS_CLUSTER_ADDRS not set";
    ASSERT_TRUE(redis_.Use(true));
  }
  // The instances' Redis: the test's own.
  fixture::ServerEnv redisEnv() const {
    if (!GetParam()) return {};
    return {{"redisAddr", std::nullopt}, {"redisClusterAddrs", clusterAddrs_}, {"skipTLS", "true"}};
  }

  testsupport::ProcessRedis redis_;
  std::string clusterAddrs_;
};

TEST_P(CartCleanerE2E, TwoInstancesCleanEachFoodbankOnce) {
  const auto& w = world();
  CartWorld carts(w);
  const int64_t fb = w.foodbank();
  w.exec("UPDATE `{s}`.foodbank SET active = 0 WHERE id <> ?", fb);
  (void)core::GetRedis()->Del({fmt::format("foodbank:cartLock:{}", fb)});
  auto h = carts.household(fb, 10);
  // One clock reading for both orders below: read twice across a second's turn, their times
  // would meet on the household's one-order-a-second key.
  const int64_t now = base::NowUnix();
  const std::string submitted = carts.put(fb, h, {.lines = {{1, 1}}, .submitted = true, .ttl = 90s});
  // Its GUID produced an order two hours ago: a confirmed duplicate, abandoned 45 minutes ago.
  const auto dupSpec = CartWorld::CartSpec{.lines = {{1, 1}}, .ago = 2700s};
  const carts::Cart dupCart = carts.cart(h, dupSpec);
  w.exec("INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, memberID, cartUUID) VALUES (?, ?, 1, ?, ?)",
         h.family, now - 7200, h.member, dupCart.CartGUID);
  const std::string duplicate = carts.put(fb, dupCart, dupSpec);
  // Left alone: the same duplicate only 20 minutes idle, a recovery cart, an online cart at status
  // 5, a soft-deleted cart.
  const auto freshSpec = CartWorld::CartSpec{.lines = {{1, 1}}, .ago = 1200s};
  const carts::Cart freshCart = carts.cart(h, freshSpec);
  w.exec("INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, memberID, cartUUID) VALUES (?, ?, 1, ?, ?)",
         h.family, now - 7201, h.member, freshCart.CartGUID);
  const std::string fresh = carts.put(fb, freshCart, freshSpec);
  const std::string recovery = carts.put(fb, h, {.lines = {{1, 1}}, .ago = 2700s, .recoveredFrom = 5});
  const std::string online = carts.put(fb, h, {.lines = {{1, 1}}, .ago = 2700s, .online = true, .status = 5,
                                               .submitted = true});
  const std::string deleted = carts.put(fb, h, {.lines = {{1, 1}}, .submitted = true, .deletedAt = 1});

  // The audit table is locked by the test: the first pass waits there holding the food bank's lock.
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Query(fmt::format("SELECT id FROM `{}`.auditLog FOR UPDATE", w.schema())));
  // Neither waits for readiness: the startup pass is what is watched. Both start at once, so that
  // the one that skips reaches the food bank while the other still waits there: its held audit
  // write waits until the test commits (the database time limit is raised past anything a slow
  // start takes), however slowly each process starts.
  auto env = redisEnv();
  env["FB_TEST_DB_WAIT_LIMIT_SECONDS"] = "600";
  auto options = w.serverOptions(env);
  options.waitUntilReady = false;
  ServerProcess a(options), b(options);
  // The plain-text lines, on the console or in all.log.
  auto allLog = [](const ServerProcess& p) {
    return p.stdoutText() + fixture::fakes::readFile(p.workDir() + "/logs/all.log");
  };
  const std::string found = fmt::format("Found 7 carts to clean for fb {}", fb);
  const std::string skipped = fmt::format("is cleaning carts for foodbank {}", fb);
  const ServerProcess* first = nullptr;
  const ServerProcess* second = nullptr;
  for (auto until = std::chrono::steady_clock::now() + 300s; second == nullptr && std::chrono::steady_clock::now() < until;) {
    const std::string la = allLog(a), lb = allLog(b);
    if (la.find(found) != std::string::npos && lb.find(skipped) != std::string::npos) first = &a, second = &b;
    if (lb.find(found) != std::string::npos && la.find(skipped) != std::string::npos) first = &b, second = &a;
    if (second == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(second, nullptr) << "one instance should clean and the other skip the food bank\n"
                             << allLog(a) << "\n----\n"
                             << allLog(b);
  ASSERT_TRUE(tx->Commit());
  auto waitFor = [&](const ServerProcess& p, const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      if (allLog(p).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(waitFor(*first, fmt::format("Done cleaning carts for FB: {}, Cleaned 2 carts in", fb))) << allLog(*first);
  EXPECT_TRUE(waitFor(*second, "Done cleaning all carts for 1 foodbanks. Cleaned a total of 0 carts in"))
      << allLog(*second);

  for (const auto& g : {submitted, duplicate}) {
    const int64_t left = carts.pttl(fb, g);
    EXPECT_TRUE(left == -2 || (left > 0 && left <= 5000)) << g << " " << left;
  }
  for (const auto& g : {fresh, recovery, online, deleted}) EXPECT_GT(carts.pttl(fb, g), 3600 * 1000) << g;
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = 'CART_CLEANUP' AND "
                    "message LIKE ?",
                    fb, fmt::format("Cleaned abandoned duplicate cart for member {}: 1 item(s) in cart, 45m%", h.member)),
            1);
  EXPECT_NE(allLog(*first).find("Error getting cart, skipping"), std::string::npos);  // the open set
}

INSTANTIATE_TEST_SUITE_P(Nodes, CartCleanerE2E, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cluster" : "single"; });

}  // namespace
