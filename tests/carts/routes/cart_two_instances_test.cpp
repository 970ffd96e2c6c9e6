// One cart shopped from two devices on two instances of the server: every scan answered 200 is in
// the cart, every other answer is 409, nothing fails; scans racing a checkout of the cart land in
// the order or nowhere; and cart events raised on one instance reach the streams opened on the
// other, only those of volunteers who may see carts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "carts/routes/cart_world.h"
#include "database/database.h"
#include "support/event_stream.h"
#include "support/server_process.h"

namespace {

using cartfixture::RouteWorld;
using cartfixture::ordered_json;
using cartfixture::storedCart;

class CartTwoInstances : public fixture::WorldTest<"cart_two_instances", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() {
    WorldTest::SetUpTestSuite();
    second_ = std::make_unique<testsupport::ServerProcess>(world().serverOptions());
  }
  static void TearDownTestSuite() {
    second_.reset();
    WorldTest::TearDownTestSuite();
  }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(second_ && second_->ready());
    carts_ = std::make_unique<RouteWorld>(world(), std::initializer_list<int64_t>{cartfixture::kCreate, cartfixture::kGet,
                                                                                 cartfixture::kUpdate,
                                                                                 cartfixture::kCheckout});
  }
  RouteWorld& c() { return *carts_; }
  testsupport::HttpResponse on(uint16_t port, std::string_view method, const std::string& path, const fixture::Body& b) {
    return fixture::Client(port, c().staff().session).call(method, fmt::format("/api/{}{}", c().fb(), path), b);
  }
  static inline std::unique_ptr<testsupport::ServerProcess> second_;
  std::unique_ptr<RouteWorld> carts_;
};

int64_t qtyOf(const ordered_json& cart, int64_t item) {
  for (const auto& l : cart["items"]) {
    if (l["itemID"] == item) return l["qty"].get<int64_t>();
  }
  return 0;
}

TEST_F(CartTwoInstances, ScansAndUpdatesOnOneCartNeverLoseAScan) {
  const int64_t x = c().item("TWO-X");
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  constexpr int kScans = 40, kPuts = 8;

  // Device 1 scans on the first instance; device 2 scans and replaces the lines on the second,
  // each replacement setting the item to a thousand mark of its own. Each 200 scan answers the
  // quantity it left, so a lost scan shows as a repeated or missing step after some mark.
  std::mutex mu;
  std::vector<int64_t> scanned;
  std::map<int, int> statuses;
  auto device = [&](uint16_t port, bool puts) {
    for (int i = 0; i < kScans; ++i) {
      auto r = on(port, "POST", "/cart/" + g + "/scan", ordered_json{{"barcode", "TWO-X"}});
      std::lock_guard lock(mu);
      ++statuses[r.status];
      if (r.status == 200) scanned.push_back(qtyOf(fixture::json(r)["updatedCart"], x));
      if (puts && i % (kScans / kPuts) == 0) {
        const int64_t mark = 1000 * (i / (kScans / kPuts) + 1);
        auto p = on(port, "PUT", "/cart/" + g, ordered_json{{"items", {{{"itemID", x}, {"qty", mark}}}}});
        ++statuses[p.status == 204 ? 200 : p.status];
      }
    }
  };
  auto one = std::async(std::launch::async, device, world().port(), false);
  auto two = std::async(std::launch::async, device, second_->publicPort(), true);
  one.get();
  two.get();

  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 200 || status == 409) << status << " x" << n;
  ASSERT_FALSE(scanned.empty());
  std::map<int64_t, std::vector<int64_t>> byMark;
  for (int64_t q : scanned) byMark[q / 1000].push_back(q % 1000);
  for (auto& [mark, steps] : byMark) {
    std::sort(steps.begin(), steps.end());
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i], static_cast<int64_t>(i + 1)) << "after mark " << mark * 1000 << ": a scan was lost or doubled";
    }
  }
  const int64_t final = qtyOf(storedCart(c().fb(), g), x);
  const int64_t lastMark = final / 1000;
  EXPECT_EQ(final % 1000, byMark.contains(lastMark) ? static_cast<int64_t>(byMark[lastMark].size()) : 0)
      << "every scan after the last replacement is in the cart";
}

// Two devices scan one cart through both instances while it is checked out on the first, the
// checkout held up inside its transaction (the household row locked by the test) until a scan has
// met its lock: the order holds exactly the scans answered 200, each scan's unit once;
// every other scan is 409 (the lock held, or the checked-out answer once the order exists), nothing
// fails; balance and stock move once, by the order.
TEST_F(CartTwoInstances, ScansRacingACheckoutLandInTheOrderOrNowhere) {
  const int64_t x = c().item("RACE-X", 2);
  world().exec("UPDATE `{s}`.items SET currentInventory = 500, autoTrackInventory = 1 WHERE id = ?", x);
  const auto m = c().member();
  const std::string g = c().openCart(m.id);  // after the household's monthly reset, which it runs
  world().exec("UPDATE `{s}`.family SET PointsAvailable = 1000 WHERE id = ?", m.family);
  const ordered_json scan{{"barcode", "RACE-X"}};
  ASSERT_EQ(on(world().port(), "POST", "/cart/" + g + "/scan", scan).status, 200);

  std::mutex mu;
  std::vector<int64_t> scanned{1};  // the quantity each 200 scan answered
  std::map<int, int> statuses;
  int lockRefusals = 0, checkedOutAnswers = 0;
  // Each device scans until it has been told the cart is checked out (or, should that never come,
  // gives up after a guard no loaded machine comes near).
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  auto device = [&](uint16_t port) {
    while (std::chrono::steady_clock::now() < guard) {
      auto r = on(port, "POST", "/cart/" + g + "/scan", scan);
      std::lock_guard lock(mu);
      ++statuses[r.status];
      if (r.status == 200) scanned.push_back(qtyOf(fixture::json(r)["updatedCart"], x));
      if (r.status != 409) continue;
      if (r.body.empty()) {
        ++lockRefusals;
        continue;
      }
      EXPECT_EQ(fixture::json(r)["reason"], "checked_out") << r.body;
      ++checkedOutAnswers;
      return;
    }
  };
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  double points = 0;
  ASSERT_TRUE(
      tx->QueryRow(fmt::format("SELECT PointsAvailable FROM `{}`.family WHERE id = ? FOR UPDATE", world().schema()),
                   m.family)
          .Scan(points));
  auto one = std::async(std::launch::async, device, world().port());
  auto two = std::async(std::launch::async, device, second_->publicPort());
  auto scansIn = [&](size_t n) {
    std::lock_guard lock(mu);
    return scanned.size() >= n;
  };
  auto refusals = [&] {
    std::lock_guard lock(mu);
    return lockRefusals;
  };
  while (!scansIn(5) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(scansIn(5));
  // The checkout tries again while a scan holds the cart's lock.
  auto checkout = std::async(std::launch::async, [&] {
    std::map<int, int> seen;
    while (!seen.contains(202) && std::chrono::steady_clock::now() < guard) {
      ++seen[on(world().port(), "GET", "/cart/checkout/" + g, {}).status];
    }
    return seen;
  });
  // The checkout holds the lock once its 10 s life shows (a scan's is 5 s); once a scan has met
  // it, the household row is let go.
  while (cartfixture::pttl(cartfixture::lockKey(g)) <= 5000 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(cartfixture::pttl(cartfixture::lockKey(g)), 5000) << "the checkout never took the cart's lock";
  for (const int before = refusals(); refusals() == before && std::chrono::steady_clock::now() < guard;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(tx->Commit());
  const auto checkouts = checkout.get();
  one.get();
  two.get();

  EXPECT_GT(lockRefusals, 0) << "no scan met the checkout's lock";
  EXPECT_EQ(checkouts.count(202) ? checkouts.at(202) : 0, 1);
  for (const auto& [status, n] : checkouts) EXPECT_TRUE(status == 202 || status == 409) << status << " x" << n;
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 200 || status == 409) << status << " x" << n;
  EXPECT_EQ(checkedOutAnswers, 2) << "each device was told the cart is checked out";
  const int64_t accepted = static_cast<int64_t>(scanned.size());
  std::sort(scanned.begin(), scanned.end());
  for (size_t i = 0; i < scanned.size(); ++i) {
    ASSERT_EQ(scanned[i], static_cast<int64_t>(i + 1)) << "a scan was lost or doubled";
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ?", g), 1);
  EXPECT_EQ(world().count("SELECT CAST(SUM(t.qty) AS SIGNED) FROM `{s}`.transaction_history t JOIN `{s}`.pointHistory p "
                          "ON p.id = t.pointHistoryID WHERE p.cartUUID = ? AND t.itemID = ?",
                          g, x),
            accepted)
      << "the order holds exactly the scans answered 200";
  EXPECT_EQ(world().count("SELECT CAST(PointsAvailable AS SIGNED) FROM `{s}`.family WHERE id = ?", m.family),
            1000 - 2 * accepted);
  EXPECT_EQ(world().count("SELECT currentInventory FROM `{s}`.items WHERE id = ?", x), 500 - accepted);
  const auto stored = storedCart(c().fb(), g);
  EXPECT_EQ(stored["submitted"], true);
  EXPECT_EQ(qtyOf(stored, x), accepted);
}

TEST_F(CartTwoInstances, CartEventsReachOtherInstancesOnlyForThoseWhoMaySeeCarts) {
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  auto other = world().volunteer();
  world().membership(other.id, c().fb());
  world().grant(other.id, c().fb(), {cartfixture::kUpdate});
  world().signIn(other);

  testsupport::EventStream holder(second_->publicPort(), c().fb(), c().staff().session);
  testsupport::EventStream stranger(second_->publicPort(), c().fb(), other.session);
  ASSERT_TRUE(holder.registered(60000)) << holder.text();
  ASSERT_TRUE(stranger.registered(60000)) << stranger.text();
  ASSERT_EQ(c().call("PUT", "/cart/" + g, ordered_json{{"items", ordered_json::array()}}).status, 204);
  // A second cart's update afterwards: the relay keeps their order, so once it has arrived the
  // first cart's has, wherever it was to go.
  const std::string later = c().openCart(c().member().id);
  ASSERT_EQ(c().call("PUT", "/cart/" + later, ordered_json{{"items", ordered_json::array()}}).status, 204);
  ASSERT_TRUE(holder.waitFor(later, 60000)) << holder.text();
  const std::string seen = holder.text(), unseen = stranger.text();
  EXPECT_NE(seen.find("CartUpdate"), std::string::npos) << seen;
  EXPECT_NE(seen.find(g), std::string::npos) << seen;
  EXPECT_EQ(unseen.find("CartUpdate"), std::string::npos) << unseen;
}

}  // namespace
