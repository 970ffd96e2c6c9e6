// Checkout through the real binary: one order per cart, the cart retired before the answer, the
// receipt read back from the SMTP sink, the guards' refusals with their bodies and nothing written
// on refusal, partner holds, and two instances checking out one cart.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "carts/routes/checkout_fixture.h"
#include "database/database.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace {

using namespace cartstest;
using namespace fixture::fakes;
using testsupport::ServerProcess;

class CheckoutE2E : public fixture::WorldTest<"e2e_cart_checkout"> {
 protected:
  static SMTPSink& sink() {
    static SMTPSink s;
    return s;
  }
  static fixture::ServerEnv env() {
    return {{"UseAmazonSES", "false"},
            {"OstrevanSMTPHost", "localhost"},
            {"OstrevanSMTPPort", std::to_string(sink().port())},
            {"OstrevanSMTPUsername", kSMTPUser},
            {"OstrevanSMTPPassword", kSMTPPassword},
            {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
            {"OstrevanSMTPCAFile", sink().certFile()}};
  }
  static void SetUpTestSuite() {
    if (world().schema().empty() || !nodeModulesPresent() || !sink().ok()) return;
    world().startServer(env());
  }
  void SetUp() override {
    if (!nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sink().ok()) << sink().log();
    t_ = world().tenant({31, 43, 44});
    other_ = world().volunteer({.first = "Otto", .last = "Shopper"});
  }
  std::string checkoutPath(const std::string& guid, std::string_view query = "") const {
    return fmt::format("/api/{}/cart/checkout/{}{}", t_.fb, guid, query);
  }
  testsupport::HttpResponse checkout(const std::string& guid, std::string_view query = "") const {
    return world().client(t_.staff).get(checkoutPath(guid, query));
  }
  int64_t audits(std::string_view action) const {
    return world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = ?", t_.fb, action);
  }
  std::optional<nlohmann::ordered_json> mailTo(const std::string& address, int waitMs = 60000) const {
    for (int waited = 0; waited <= waitMs; waited += 100) {
      if (auto m = sink().lastTo(address)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  CartWorld carts_{world()};
  fixture::Tenant t_;
  fixture::Volunteer other_;
};

// The main path: one order, balance and stock moved, the cart submitted, retired from the open set
// with at most 120 s to live before 202 arrives; the receipt goes out; the cart then answers 208,
// and once its key is gone 410 with the order.
TEST_F(CheckoutE2E, WritesOneOrderAndRetiresTheCartBeforeAnswering) {
  auto h = carts_.household(t_.fb, 20);
  const int64_t rice = carts_.item(t_.fb, "Rice", 2, 5, true);
  const int64_t soap = carts_.item(t_.fb, "Soap", 1, 0, false);
  const std::string guid = carts_.put(t_.fb, h, {.lines = {{rice, 2}, {soap, 1}}, .shopper = t_.staff.id});
  core::GetRedis()->Set(carts::memberCartIndexKey(t_.fb, h.member), guid);

  auto r = checkout(guid);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(r.body.empty());
  const auto stored = carts_.stored(t_.fb, guid);
  EXPECT_EQ(stored["status"], 3);
  EXPECT_EQ(stored["submitted"], true);
  EXPECT_EQ(stored["volunteerID"], t_.staff.id);
  const int64_t pttl = carts_.pttl(t_.fb, guid);
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 120000);
  EXPECT_FALSE(carts_.isOpen(t_.fb, guid));
  EXPECT_FALSE(core::GetRedis()->Get(carts::memberCartIndexKey(t_.fb, h.member)));

  EXPECT_EQ(carts_.orders(guid), 1);
  const int64_t order = world().count("SELECT id FROM `{s}`.pointHistory WHERE cartUUID = ?", guid);
  EXPECT_EQ(world().count("SELECT CAST(pointsSpent AS SIGNED) FROM `{s}`.pointHistory WHERE id = ?", order), 5);
  EXPECT_EQ(world().count("SELECT volunteerID FROM `{s}`.pointHistory WHERE id = ?", order), t_.staff.id);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.transaction_history WHERE pointHistoryID = ?", order), 2);
  EXPECT_EQ(carts_.balance(h.family), 15);
  EXPECT_EQ(carts_.stock(rice), 3);
  EXPECT_EQ(carts_.stock(soap), 0);
  EXPECT_EQ(audits("THIRD_PARTY_CHECKOUT"), 0);  // the shopper checked out

  auto mail = mailTo(h.email);
  ASSERT_TRUE(mail) << sink().log();
  EXPECT_EQ((*mail)["subject"].get<std::string>().rfind("Foodbank Receipt ", 0), 0u) << (*mail)["subject"];
  EXPECT_NE((*mail)["html"].get<std::string>().find("Rice"), std::string::npos) << (*mail)["html"];

  auto again = checkout(guid);
  ASSERT_EQ(again.status, 208);
  const auto body = fixture::json(again);
  EXPECT_EQ(body["reason"], "checked_out");
  EXPECT_EQ(body["orderID"], order);
  EXPECT_EQ(body["checkedOutByVolunteerID"], t_.staff.id);
  EXPECT_TRUE(body.contains("checkedOutAt"));
  EXPECT_EQ(carts_.orders(guid), 1);

  core::GetRedis()->Del({carts::cartKey(t_.fb, guid)});
  auto gone = checkout(guid);
  ASSERT_EQ(gone.status, 410);
  EXPECT_EQ(fixture::json(gone),
            (nlohmann::ordered_json{{"reason", "checked_out"},
                                    {"checkedOutByVolunteerID", t_.staff.id},
                                    {"orderID", order},
                                    {"checkedOutAt", world().count("SELECT time FROM `{s}`.pointHistory WHERE id = ?", order)}}));
  auto never = checkout(newGUID());
  ASSERT_EQ(never.status, 410);
  EXPECT_EQ(fixture::json(never), (nlohmann::ordered_json{{"reason", "gone"}}));
}

// Refusals before the transaction: the answer and body of each, and nothing written (no order, the
// cart as it was, still open with its life).
TEST_F(CheckoutE2E, RefusalsWriteNothing) {
  auto h = carts_.household(t_.fb, 20);
  const int64_t rice = carts_.item(t_.fb, "Rice", 2, 5, true);
  const int64_t foreign = carts_.item(world().foodbank(), "Elsewhere", 1, 5, true);
  auto stranger = carts_.household(world().foodbank(), 20);
  const struct {
    const char* name;
    Household who;
    CartWorld::CartSpec spec;
    int status;
    nlohmann::ordered_json body;  // null: no body
  } cases[] = {
      {"negative quantity", h, {.lines = {{rice, -2}}, .shopper = t_.staff.id}, 400, nullptr},
      {"staff reorder", h, {.lines = {{rice, 1}}, .reorder = true}, 400, nullptr},
      {"member of another food bank", stranger, {.lines = {{rice, 1}}}, 403, nullptr},
      {"item of another food bank", h, {.lines = {{foreign, 1}}}, 403, nullptr},
      {"online cart being packed", h, {.lines = {{rice, 1}}, .online = true, .status = 3}, 409, nullptr},
      {"shopped by another volunteer 2 minutes ago",
       h,
       {.lines = {{rice, 1}}, .shopper = other_.id, .ago = 120s},
       409,
       {{"reason", "actively_shopping"}, {"lastUpdatedByVolunteerID", other_.id}, {"secondsSinceUpdate", 120}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guid = carts_.put(t_.fb, c.who, c.spec);
    const auto before = carts_.stored(t_.fb, guid);
    const int64_t from = carts_.secondsSinceScan(t_.fb, guid, base::Now());
    auto r = checkout(guid);
    const int64_t to = carts_.secondsSinceScan(t_.fb, guid, base::Now());
    EXPECT_EQ(r.status, c.status) << r.body;
    auto got = fixture::json(r);
    auto want = c.body;
    if (want.is_object() && want.contains("secondsSinceUpdate")) {
      // Read off the server's clock during the request: the case's 120 s, and what the request
      // took on top.
      EXPECT_GE(from, want["secondsSinceUpdate"].get<int64_t>());
      const int64_t seconds = got.value("secondsSinceUpdate", int64_t{-1});
      EXPECT_GE(seconds, from);
      EXPECT_LE(seconds, to);
      want["secondsSinceUpdate"] = seconds;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(carts_.orders(guid), 0);
    EXPECT_EQ(carts_.stored(t_.fb, guid), before);
    EXPECT_TRUE(carts_.isOpen(t_.fb, guid));
  }
  EXPECT_EQ(carts_.stock(rice), 5);
  EXPECT_EQ(carts_.balance(h.family), 20);

  // A soft-deleted cart whose member meanwhile shops another: 409 naming that cart, nothing restored.
  auto d = carts_.household(t_.fb, 20);
  const std::string active = carts_.put(t_.fb, d, {.lines = {{rice, 1}}});
  const CartWorld::CartSpec gone{.lines = {{rice, 1}}, .deletedAt = base::NowUnix() - 60, .open = false};
  const std::string deleted = carts_.put(t_.fb, d, gone);
  core::GetRedis()->Do({"SADD", carts::deletedCartIndexKey(t_.fb), deleted});
  auto blocked = checkout(deleted);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(fixture::json(blocked), (nlohmann::ordered_json{{"error", "member already has an active cart"},
                                                            {"activeCartGUID", active},
                                                            {"memberID", d.member}}));
  EXPECT_TRUE(carts_.isDeleted(t_.fb, deleted));
  EXPECT_FALSE(carts_.isOpen(t_.fb, deleted));
  EXPECT_EQ(carts_.orders(deleted), 0);

  // A cart another request holds: 409 without body, the lock left alone.
  const std::string held = carts_.put(t_.fb, h, {.lines = {{rice, 1}}});
  core::GetRedis()->Set("foodbank:cartLocks:" + held, "999", {.ttl = 10s});
  auto locked = checkout(held);
  EXPECT_EQ(locked.status, 409);
  EXPECT_TRUE(locked.body.empty());
  EXPECT_EQ(*core::GetRedis()->Get("foodbank:cartLocks:" + held), "999");
  EXPECT_EQ(carts_.orders(held), 0);
}

// The active-shopping guard at checkout: force=true passes and audits the override; 10 minutes
// after another volunteer's last scan the checkout passes and is audited as third-party.
TEST_F(CheckoutE2E, ActiveShoppingGuardAndThirdPartyCheckout) {
  auto h = carts_.household(t_.fb, 20);
  const int64_t rice = carts_.item(t_.fb, "Rice", 1, 9, true);
  const std::string recent = carts_.put(t_.fb, h, {.lines = {{rice, 1}}, .shopper = other_.id, .ago = 240s});
  EXPECT_EQ(checkout(recent, "?force=TRUE").status, 409);
  auto forced = checkout(recent, "?force=true");
  ASSERT_EQ(forced.status, 202) << forced.body;
  EXPECT_EQ(audits("CART_FORCE_OVERRIDE"), 1);
  EXPECT_EQ(world().count("SELECT volunteerID FROM `{s}`.pointHistory WHERE cartUUID = ?", recent), t_.staff.id);

  auto later = carts_.household(t_.fb, 20);
  const std::string old = carts_.put(t_.fb, later, {.lines = {{rice, 1}, {rice, 2}}, .shopper = other_.id, .ago = 600s});
  // The time since the scan is read off the server's clock during the checkout.
  const int64_t from = carts_.secondsSinceScan(t_.fb, old, base::Now());
  ASSERT_EQ(checkout(old).status, 202);
  const int64_t to = carts_.secondsSinceScan(t_.fb, old, base::Now());
  ASSERT_GE(from, 600);
  int64_t audited = 0;
  for (int64_t s = from; s <= to + 1; ++s) {  // rounded to the second
    audited += world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                             "'THIRD_PARTY_CHECKOUT' AND message = ?",
                             t_.fb,
                             fmt::format("Checked out cart {} for member {}, shopped by volunteer {}: 2 item(s), last "
                                         "scanned {}m{}s ago",
                                         old, later.member, other_.id, s / 60, s % 60));
  }
  EXPECT_EQ(audited, 1) << "no checkout audited with " << from << " to " << to << " seconds";
}

// The duplicate check: a cart whose GUID already produced an order answers 208 without body,
// writes no order and is retired; an order of the same member 90 s ago with other lines is a
// possible duplicate that still checks out. Both are audited.
TEST_F(CheckoutE2E, DuplicateCarts) {
  auto h = carts_.household(t_.fb, 20);
  const int64_t rice = carts_.item(t_.fb, "Rice", 1, 9, true);
  const std::string guid = carts_.put(t_.fb, h, {.lines = {{rice, 1}}});
  const int64_t prior = world().exec(
      "INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, memberID, cartUUID) VALUES (?, ?, 1, ?, ?)",
      h.family, base::NowUnix() - 3600, h.member, guid);
  auto r = checkout(guid);
  EXPECT_EQ(r.status, 208);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(carts_.orders(guid), 1);
  EXPECT_EQ(carts_.stored(t_.fb, guid)["submitted"], true);
  EXPECT_LE(carts_.pttl(t_.fb, guid), 120000);
  EXPECT_FALSE(carts_.isOpen(t_.fb, guid));
  EXPECT_EQ(world().auditCount(t_.fb, "DUPLICATE_CART",
                               fmt::format("Second checkout for member {} (family {}): ConfirmedDuplicate of prior "
                                           "order {}",
                                           h.member, h.family, prior)),
            1);
  EXPECT_EQ(carts_.stock(rice), 9);

  auto h2 = carts_.household(t_.fb, 20);
  const int64_t recent = world().exec(
      "INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, memberID) VALUES (?, ?, 3, ?)", h2.family,
      base::NowUnix() - 90, h2.member);
  const std::string possible = carts_.put(t_.fb, h2, {.lines = {{rice, 2}}});
  ASSERT_EQ(checkout(possible).status, 202);
  EXPECT_EQ(carts_.orders(possible), 1);
  EXPECT_EQ(world().auditCount(t_.fb, "DUPLICATE_CART",
                               fmt::format("Second checkout for member {} (family {}): PossibleDuplicate of prior "
                                           "order {}",
                                           h2.member, h2.family, recent)),
            1);
}

// A checkout whose transaction fails leaves the cart open with a fresh day to live and the
// checking-out volunteer on it; no order, balance and stock as they were.
TEST_F(CheckoutE2E, FailedTransactionLeavesTheCartOpen) {
  auto h = carts_.household(t_.fb, 20);
  const int64_t rice = carts_.item(t_.fb, "Rice", 1, 9, true);
  // The household already has a row at every second the order could take: the insert fails.
  for (int64_t t = base::NowUnix() - 5; t <= base::NowUnix() + 15; ++t) {
    world().exec("INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent) VALUES (?, ?, 0)", h.family, t);
  }
  const std::string guid =
      carts_.put(t_.fb, h, {.lines = {{rice, 1}}, .shopper = other_.id, .ago = 900s, .ttl = 3600s});
  auto r = checkout(guid);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(carts_.orders(guid), 0);
  EXPECT_TRUE(carts_.isOpen(t_.fb, guid));
  const auto stored = carts_.stored(t_.fb, guid);
  EXPECT_FALSE(stored.contains("submitted"));
  EXPECT_EQ(stored["volunteerID"], t_.staff.id);
  EXPECT_GT(carts_.pttl(t_.fb, guid), 23 * 3600 * 1000);
  EXPECT_EQ(carts_.stock(rice), 9);
  EXPECT_EQ(carts_.balance(h.family), 20);
}

// Partner holds that the checkout's stock change leaves uncovered: 409 with the warnings (an item
// on two lines twice) and nothing stored; TRUE in capitals is no confirmation; "true" stores the
// order and cuts the newest hold first.
TEST_F(CheckoutE2E, PartnerHoldsNeedConfirmation) {
  world().exec("INSERT IGNORE INTO `{s}`.prefrence_types (id, name, description, defaultValue, scope) "
               "VALUES (8, 'Include active pool', '', 0, '')");
  world().exec("INSERT INTO `{s}`.prefrence_overrides (prefrenceType, foodbankID, override) VALUES (8, ?, 1)", t_.fb);
  auto h = carts_.household(t_.fb, 20);
  const int64_t beans = carts_.item(t_.fb, "Beans", 1, 5, true);
  const int64_t older = world().exec(
      "INSERT INTO `{s}`.community_partner_reservation (foodbank_id, request_id, item_id, qty, allocated_qty, "
      "created_at) VALUES (?, 7, ?, 1, 1, 100)",
      t_.fb, beans);
  const int64_t newer = world().exec(
      "INSERT INTO `{s}`.community_partner_reservation (foodbank_id, request_id, item_id, qty, allocated_qty, "
      "created_at) VALUES (?, 8, ?, 3, 3, 200)",
      t_.fb, beans);
  const std::string guid = carts_.put(t_.fb, h, {.lines = {{beans, 2}, {beans, 1}}});
  // 5 - 3 = 2 left against 4 held: a shortfall of 2, found once per line.
  const nlohmann::ordered_json warning{
      {"item_id", beans},
      {"pack_definition_id", nullptr},
      {"shortfall_qty", 2},
      {"affected_holds",
       {{{"reservation_id", newer}, {"request_id", 8}, {"demoted_by", 2}, {"remaining_allocated_qty", 1}}}}};
  for (const char* query : {"", "?confirm_partner_demotion=TRUE"}) {
    SCOPED_TRACE(query);
    auto r = checkout(guid, query);
    ASSERT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(fixture::json(r),
              (nlohmann::ordered_json{{"error",
                                       "internal outflow would demote 2 active hold(s) totalling 4 unit(s); resubmit "
                                       "with confirm=true to proceed"},
                                      {"warnings", {warning, warning}}}));
    EXPECT_EQ(carts_.orders(guid), 0);
    EXPECT_EQ(carts_.stock(beans), 5);
    EXPECT_EQ(world().count("SELECT allocated_qty FROM `{s}`.community_partner_reservation WHERE id = ?", newer), 3);
    EXPECT_TRUE(carts_.isOpen(t_.fb, guid));
  }
  auto ok = checkout(guid, "?confirm_partner_demotion=true");
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(carts_.orders(guid), 1);
  EXPECT_EQ(carts_.stock(beans), 2);
  EXPECT_EQ(world().count("SELECT allocated_qty FROM `{s}`.community_partner_reservation WHERE id = ?", newer), 1);
  EXPECT_EQ(world().count("SELECT allocated_qty FROM `{s}`.community_partner_reservation WHERE id = ?", older), 1);

  // Without the preference the holds never stand in the way and stay as they are.
  world().exec("UPDATE `{s}`.prefrence_overrides SET override = 0 WHERE foodbankID = ?", t_.fb);
  auto h2 = carts_.household(t_.fb, 20);
  const std::string free = carts_.put(t_.fb, h2, {.lines = {{beans, 2}}});
  ASSERT_EQ(checkout(free).status, 202);
  EXPECT_EQ(world().count("SELECT allocated_qty FROM `{s}`.community_partner_reservation WHERE id = ?", newer), 1);
}

// A weight override survives checkout only while the food bank allows it ("weightOverrideEnabled"
// exactly 1): otherwise the order is written without it and the retired cart no longer holds it.
TEST_F(CheckoutE2E, AWeightOverrideIsDroppedUnlessTheFeatureIsOn) {
  const int64_t rice = carts_.item(t_.fb, "Rice", 1, 50, true);
  const struct {
    const char* name;
    std::optional<int64_t> flag;  // none: no row
    bool kept;
  } cases[] = {{"no flag", std::nullopt, false}, {"flag 0", 0, false}, {"flag 2", 2, false}, {"flag 1", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world().exec("DELETE FROM `{s}`.featureFlags WHERE foodbankID = ? AND name = 'weightOverrideEnabled'", t_.fb);
    if (c.flag) {
      world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'weightOverrideEnabled', ?)",
                   t_.fb, *c.flag);
    }
    auto h = carts_.household(t_.fb, 20);
    const CartWorld::CartSpec spec{.lines = {{rice, 1}}, .shopper = t_.staff.id};
    carts::Cart cart = carts_.cart(h, spec);
    cart.WeightOverrideKG = 12.5;
    const std::string guid = carts_.put(t_.fb, cart, spec);
    ASSERT_EQ(carts_.stored(t_.fb, guid)["weightOverrideKG"], 12.5);
    auto r = checkout(guid);
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(carts_.orders(guid), 1);
    const auto stored = carts_.stored(t_.fb, guid);
    EXPECT_EQ(stored["status"], 3);
    if (c.kept) {
      EXPECT_EQ(stored["weightOverrideKG"], 12.5);
      EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ? AND weightOverrideKG = 12.5",
                              guid),
                1);
    } else {
      EXPECT_FALSE(stored.contains("weightOverrideKG")) << stored;
      EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ? AND weightOverrideKG IS NULL",
                              guid),
                1);
    }
  }
}

// Two checkouts of one cart on two instances: one order, balance and stock moved once. Then with
// the first held up past the lock's 10 seconds (the household row locked by the test), the second
// still finds the cart locked, and once the first is through it answers 208.
TEST_F(CheckoutE2E, TwoInstancesCheckOutOneCartOnce) {
  ServerProcess second(world().serverOptions(env()));
  ASSERT_TRUE(second.ready()) << second.stdoutText();
  const fixture::Client a = world().client(t_.staff);
  const fixture::Client b(second.publicPort(), t_.staff.session);
  const int64_t rice = carts_.item(t_.fb, "Rice", 1, 50, true);

  auto h = carts_.household(t_.fb, 20);
  const std::string guid = carts_.put(t_.fb, h, {.lines = {{rice, 3}}});
  auto ra = std::async(std::launch::async, [&] { return a.get(checkoutPath(guid)).status; });
  auto rb = std::async(std::launch::async, [&] { return b.get(checkoutPath(guid)).status; });
  std::multiset<int> statuses{ra.get(), rb.get()};
  EXPECT_EQ(statuses.count(202), 1u);
  for (int s : statuses) EXPECT_TRUE(s == 202 || s == 208 || s == 409) << s;
  EXPECT_EQ(carts_.orders(guid), 1);
  EXPECT_EQ(carts_.balance(h.family), 17);
  EXPECT_EQ(carts_.stock(rice), 47);

  // Held up: the household row is locked by the test, and each lock wait of the checkout's
  // transaction ends after 4 s and is retried, so the first checkout runs past its lock's 10 s.
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  const int64_t wait = world().count("SELECT @@GLOBAL.innodb_lock_wait_timeout");
  world().exec("SET GLOBAL innodb_lock_wait_timeout = 4");
  struct Restore {
    const fixture::World& w;
    int64_t wait;
    ~Restore() { w.exec(fmt::format("SET GLOBAL innodb_lock_wait_timeout = {}", wait)); }
  } restore{world(), wait};
  ServerProcess slowA(world().serverOptions(env())), slowB(world().serverOptions(env()));
  ASSERT_TRUE(slowA.ready() && slowB.ready());
  const fixture::Client c2(slowB.publicPort(), t_.staff.session);

  auto h2 = carts_.household(t_.fb, 20);
  const std::string slow = carts_.put(t_.fb, h2, {.lines = {{rice, 2}}});
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  double points = 0;
  ASSERT_TRUE(tx->QueryRow(fmt::format("SELECT PointsAvailable FROM `{}`.family WHERE id = ? FOR UPDATE",
                                       world().schema()),
                           h2.family)
                  .Scan(points));
  const auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] {
    return testsupport::httpDo(slowA.publicPort(),
                               {.target = checkoutPath(slow), .headers = {{"auth", t_.staff.session}}}, 60000)
        .value_or(testsupport::HttpResponse{});
  });
  std::this_thread::sleep_for(std::chrono::seconds(11));
  auto during = c2.get(checkoutPath(slow));
  EXPECT_EQ(during.status, 409) << during.body;
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(first.get().status, 202);
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(c2.get(checkoutPath(slow)).status, 208);
  EXPECT_EQ(carts_.orders(slow), 1);
  EXPECT_EQ(carts_.balance(h2.family), 18);
  EXPECT_EQ(carts_.stock(rice), 45);
}

}  // namespace
