// Cart recovery through the real binary: the shopper's goods against the order the cart became,
// the recovery cart, its audit entries, and the refusals.
#include <gtest/gtest.h>

#include <ctime>

#include "carts/routes/cart_world.h"

namespace {

using cartfixture::RouteWorld;
using cartfixture::ordered_json;
using cartfixture::storedCart;

// Each test writes an order for a member under an old cart GUID, posts the goods the shopper holds
// to the recover route, and compares the reply with the difference between the two. order() puts
// the charged side straight into the database and recover() sends the side in hand, both through
// the RouteWorld that SetUp builds. The tests then read the stored cart, the open set and the
// audit log as well, so a correct reply with a wrong or missing write still fails.
class CartRecovery : public fixture::WorldTest<"cart_recovery", fixture::Server::suite> {
 protected:
  // The base set-up can skip or fail without leaving this function, so its outcome is checked
  // before world() is used. In that case carts_ stays null, which c() does not check.
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    carts_ = std::make_unique<RouteWorld>(world(), std::initializer_list<int64_t>{cartfixture::kCreate, cartfixture::kGet});
  }
  RouteWorld& c() { return *carts_; }
  // An order of the member with the cart's GUID and these given lines.
  int64_t order(const cartfixture::Member& m, const std::string& guid, std::vector<std::pair<int64_t, int64_t>> lines) {
    // The new row's id ties the lines below to this order, and is what the route must answer as
    // originalOrderID. The counter is raised before it is subtracted, so a test's first order lies
    // one second before firstOrderAt_ and its second two seconds before.
    const int64_t id = world().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, time, memberID, volunteerID, cartUUID, pointsSpent) "
        "VALUES (?, ?, ?, ?, ?, 3)",
        m.family, firstOrderAt_ - ++orders_, m.id, c().staff().id, guid);
    for (auto [item, qty] : lines) {
      world().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", item, id, qty);
    }
    return id;
  }
  // Takes a fixture::Body rather than JSON so that a test can also send text that does not parse.
  testsupport::HttpResponse recover(const std::string& guid, const fixture::Body& body) {
    return c().call("POST", "/cart/" + guid + "/recover", body);
  }
  // JSON arrays compare by position, so lines used as an expected value must stand in the order
  // the route answers them.
  static ordered_json lines(std::vector<std::pair<int64_t, int64_t>> l) {
    ordered_json out = ordered_json::array();
    for (auto [item, qty] : l) out.push_back({{"itemID", item}, {"qty", qty}});
    return out;
  }

  std::unique_ptr<RouteWorld> carts_;
  // GoogleTest makes a new fixture object for each test, so the count starts again at 0.
  int orders_ = 0;
  // Each order a second before the one made before it, counted from one instant: a household has one
  // order a second, and seconds read off the clock at each insert can meet on a slow machine.
  const int64_t firstOrderAt_ = std::time(nullptr);
};

TEST_F(CartRecovery, GoodsInHandGoIntoANewCartAndChargedOnesAreReported) {
  const int64_t a = c().item("RC-A"), b = c().item("RC-B"), x = c().item("RC-C");
  const auto m = c().member();
  // Adding the member id to a twelve-digit number fills the last GUID group exactly and gives each
  // member another GUID. The other tests here start from 2 and 3 instead of 1.
  const std::string old = "6f1c1a55-0000-4000-8000-" + std::to_string(100000000000 + m.id);
  const int64_t o = order(m, old, {{a, 2}, {x, 1}});

  // Charged were a x2 and x x1, in hand are b x1 and a x3. That leaves a 3 - 2 = 1 and b 1 - 0 = 1
  // to add, and x 0 - 1 as charged but not in hand.
  auto r = recover(old, ordered_json{{"items", lines({{b, 1}, {a, 3}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = fixture::json(r);
  const std::string fresh = body.value("newCartGUID", "");
  ASSERT_FALSE(fresh.empty()) << r.body;
  // The request named b before a, but the answer is ordered by item id, hence min and max. The
  // audit text below lists the goods in the same order.
  EXPECT_EQ(body["addedItems"], lines({{std::min(a, b), 1}, {std::max(a, b), 1}}));
  EXPECT_EQ(body["removedItems"], lines({{x, 1}}));
  EXPECT_EQ(body["originalOrderID"], o);
  EXPECT_EQ(body["orderNeedsManualEdit"], true);
  EXPECT_FALSE(body.contains("conflictCartGUID"));

  // The reply alone does not prove the write, so the cart is read back: it must belong to the
  // order's member, name the order it came from, and carry the staff member who asked.
  auto cart = storedCart(c().fb(), fresh);
  EXPECT_EQ(cart["memberID"], m.id);
  EXPECT_EQ(cart["recoveredFromOrderID"], o);
  EXPECT_EQ(cart["volunteerID"], c().staff().id);
  EXPECT_EQ(cart["status"], 0);
  ASSERT_EQ(cart["items"].size(), 2u);
  EXPECT_TRUE(cart["items"][0].contains("item")) << "item details are attached";
  EXPECT_EQ(cart["recoveryRemovedItems"][0]["itemID"], x);
  EXPECT_TRUE(cart["firstItemAddedAt"].is_string());
  EXPECT_TRUE(cartfixture::inOpenSet(c().fb(), fresh));

  const std::string added = fmt::format("item {} x1, item {} x1", std::min(a, b), std::max(a, b));
  EXPECT_EQ(world().auditCount(c().fb(), "CART_RECOVERY",
                               fmt::format("Recovered cart for member {} after order {}: new cart {} with {}", m.id, o,
                                           fresh, added)),
            1);
  EXPECT_EQ(world().auditCount(c().fb(), "CART_RECOVERY",
                               fmt::format("Order {} needs a manual edit after cart recovery for member {}: charged but "
                                           "not in hand: item {} x1",
                                           o, m.id, x)),
            1);

  // Asked again while the recovery cart is open: the deltas, and that cart as the conflict.
  r = recover(old, ordered_json{{"items", lines({{b, 1}, {a, 3}})}});
  // The refusal still carries the differences, so the caller sees them next to the cart that
  // stands in the way.
  EXPECT_EQ(r.status, 409);
  body = fixture::json(r);
  EXPECT_EQ(body["conflictCartGUID"], fresh);
  EXPECT_EQ(body["addedItems"].size(), 2u);
  EXPECT_FALSE(body.contains("newCartGUID"));
  // Still the two entries of the first request: the refused repeat adds none.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'CART_RECOVERY' AND foodbankID = ?",
                          c().fb()),
            2);
}

TEST_F(CartRecovery, MatchingGoodsOrNoGoodsCreateNoCart) {
  const int64_t a = c().item("RM-A");
  const auto m = c().member();
  const std::string old = "6f1c1a55-0000-4000-8000-" + std::to_string(200000000000 + m.id);
  const int64_t o = order(m, old, {{a, 2}});

  // The two lines of one item add up to 1 + 1 = 2, the charged quantity, and the lines with 0 and
  // -4 are left out. Were -4 counted, the sum would be -2 and the goods would no longer match.
  auto r = recover(old, ordered_json{{"items", lines({{a, 1}, {a, 1}, {a, 0}, {a, -4}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Comparing the whole body also proves that no newCartGUID is in it.
  EXPECT_EQ(fixture::json(r), (ordered_json{{"addedItems", ordered_json::array()},
                                            {"removedItems", ordered_json::array()},
                                            {"originalOrderID", o},
                                            {"orderNeedsManualEdit", false}}));
  // A body without items means nothing in hand, so the whole order comes back as removed, still
  // without a cart.
  r = recover(old, ordered_json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fixture::json(r)["removedItems"], lines({{a, 2}}));
  EXPECT_FALSE(fixture::json(r).contains("newCartGUID"));
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'CART_RECOVERY' AND foodbankID = ?",
                          c().fb()),
            1);
}

TEST_F(CartRecovery, Refusals) {
  const int64_t a = c().item("RR-A");
  const int64_t foreign = c().item("RR-F", 1, world().foodbank());
  const auto m = c().member(), other = c().member();
  const std::string live = c().openCart(other.id);
  // An order of this cart's GUID for another member than the cart's.
  order(m, live, {{a, 1}});
  const std::string old = "6f1c1a55-0000-4000-8000-" + std::to_string(300000000000 + m.id);
  order(m, old, {{a, 1}});
  // Taken after the live cart was opened, so the set already holds it and only a cart made by a
  // refused request could change the size.
  const auto before = cartfixture::redis({"SMEMBERS", cartfixture::openSetKey(c().fb())}).elements.size();

  const std::string noOrder = R"({"error":"no order was created from this cart"})";
  EXPECT_EQ(recover("6f1c1a55-0000-4000-8000-999999999999", ordered_json::object()).body, noOrder);
  // An order row with this GUID exists, but for m, while the cart is the other member's. The
  // answer is the same as for a GUID without an order.
  auto r = recover(live, ordered_json::object());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, noOrder);
  r = recover(old, fixture::Body("{\"items\": 3"));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(fixture::json(r).contains("error")) << r.body;
  // Numbers past their type are a body that cannot be read.
  const ordered_json twoTo63 = ordered_json::parse("9223372036854775808");
  for (const ordered_json& line : {ordered_json{{"itemID", a}, {"qty", twoTo63}}, ordered_json{{"itemID", a}, {"qty", 1e308}},
                                   ordered_json{{"itemID", twoTo63}, {"qty", 1}}}) {
    SCOPED_TRACE(line.dump());
    r = recover(old, ordered_json{{"items", ordered_json::array({line})}});
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // An item of another food bank cannot go into the recovery cart.
  r = recover(old, ordered_json{{"items", lines({{foreign, 1}})}});
  // This body reads well, so it is not a 400; the request fails on the item, and the checks below
  // show that neither a cart nor an audit entry stays behind.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(cartfixture::redis({"SMEMBERS", cartfixture::openSetKey(c().fb())}).elements.size(), before);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = 'CART_RECOVERY' AND foodbankID = ?",
                          c().fb()),
            0);
}

}  // namespace
