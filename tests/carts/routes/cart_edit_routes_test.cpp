// Reading and editing carts through the real binary: the list and one cart, replacing lines and
// the weight override; refusals with their bodies and nothing written on refusal.
#include <gtest/gtest.h>

#include "carts/routes/cart_world.h"

namespace {

using cartfixture::RouteWorld;
using cartfixture::ordered_json;
using cartfixture::patchCart;
using cartfixture::storedCart;

// Sends cart requests to the server over HTTP and checks both the answer and what is stored
// afterwards. A test typically creates a member, opens a cart through RouteWorld, brings the cart
// into the wanted state and then calls the route. That state is arranged directly in Redis with
// patchCart and raw commands, or in the database with world().exec, so it does not depend on other
// routes. Refusals are proved by comparing the whole stored cart before and after the call, which
// also catches a stray stamp.
class CartEditRoutes : public fixture::WorldTest<"cart_edit_routes", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Built only once the base SetUp has succeeded, because it needs a ready world(); hence the
    // pointer rather than a plain member. The listed permissions are those the default staff
    // caller works with.
    carts_ = std::make_unique<RouteWorld>(
        world(), std::initializer_list<int64_t>{cartfixture::kCreate, cartfixture::kGet, cartfixture::kUpdate,
                                                cartfixture::kWeight});
  }
  RouteWorld& c() { return *carts_; }
  std::unique_ptr<RouteWorld> carts_;
};

TEST_F(CartEditRoutes, ListLeavesOutLimitsWhileOneCartShowsThemWithItsHousehold) {
  const int64_t limited = c().item("LIM-1");
  // The limit has to exist before the carts are opened, as the limits are stored with the cart.
  world().exec("INSERT INTO `{s}`.SpecialItems (itemID, MaxPerMonth) VALUES (?, 3)", limited);
  const auto a = c().member(), b = c().member();
  const std::string ga = c().openCart(a.id), gb = c().openCart(b.id);

  auto list = c().call("GET", "/cart/all");
  ASSERT_EQ(list.status, 200) << list.body;
  auto carts = fixture::json(list);
  ASSERT_TRUE(carts.is_array());
  // A set, because the order of the list does not matter. A cart without a GUID would add an empty
  // string and fail the comparison.
  std::set<std::string> guids;
  for (const auto& cart : carts) {
    guids.insert(cart.value("cartGUID", ""));
    EXPECT_FALSE(cart.contains("effectiveLimits")) << cart.dump();
  }
  EXPECT_EQ(guids, (std::set<std::string>{ga, gb}));
  // The stored cart keeps its limits; only the list leaves them out.
  EXPECT_TRUE(storedCart(c().fb(), ga).contains("effectiveLimits"));

  auto one = c().call("GET", "/cart/" + ga);
  ASSERT_EQ(one.status, 200) << one.body;
  auto cart = fixture::json(one);
  // JSON object keys are strings, so the numeric item id is converted for the lookup.
  EXPECT_EQ(cart["effectiveLimits"][std::to_string(limited)]["limit"], 3) << one.body;
  EXPECT_EQ(cart["member"]["id"], a.id);
  EXPECT_EQ(cart["member"]["Family"]["id"], a.family);

  // The id does not have the form of a GUID and is answered with 400.
  EXPECT_EQ(c().call("GET", "/cart/no-such-cart").status, 400);
  // A member deleted since the cart was opened cannot be shown.
  world().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", b.id);
  EXPECT_EQ(c().call("GET", "/cart/" + gb).status, 500);
}

TEST_F(CartEditRoutes, PutItemsReplacesTheLinesAndStampsTheShopper) {
  const int64_t x = c().item("PUT-X"), y = c().item("PUT-Y");
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  // The baseline for the stamp checked below: opening a cart does not set it, the first line does.
  EXPECT_FALSE(storedCart(c().fb(), g).contains("firstItemAddedAt"));

  // The bags and status are sent along to show that they are ignored.
  auto r = c().call("PUT", "/cart/" + g,
                    ordered_json{{"items", {{{"itemID", x}, {"qty", 2}}, {{"itemID", y}, {"qty", 1}}}},
                                 {"bags", 9}, {"status", 5}});
  ASSERT_EQ(r.status, 204) << r.body;
  auto stored = storedCart(c().fb(), g);
  ASSERT_EQ(stored["items"].size(), 2u);
  EXPECT_EQ(stored["items"][0]["itemID"], x);
  EXPECT_EQ(stored["items"][0]["qty"], 2);
  EXPECT_EQ(stored["volunteerID"], c().staff().id);
  EXPECT_EQ(stored["bags"], 0) << "only the lines of the body are used";
  EXPECT_EQ(stored["status"], 0);
  // Copied out now, because stored is overwritten after the second request.
  const auto firstItem = stored["firstItemAddedAt"];
  ASSERT_TRUE(firstItem.is_string());
  // In milliseconds: a full day is 86,400,000, so the updated cart must have about 24 hours left,
  // with 400 seconds of slack for a slow run.
  EXPECT_GT(cartfixture::pttl(cartfixture::cartKey(c().fb(), g)), 86'000'000);

  // Emptying the cart keeps the moment it first held a line.
  ASSERT_EQ(c().call("PUT", "/cart/" + g, ordered_json{{"items", ordered_json::array()}}).status, 204);
  stored = storedCart(c().fb(), g);
  EXPECT_TRUE(stored["items"].empty());
  EXPECT_EQ(stored["firstItemAddedAt"], firstItem);
}

TEST_F(CartEditRoutes, PutItemsRefusalsWriteNothing) {
  const int64_t x = c().item("REF-X");
  const ordered_json lines{{"items", {{{"itemID", x}, {"qty", 1}}}}};
  struct Case {
    std::string name;
    // Runs on the freshly opened cart, before the snapshot that the result is compared with.
    std::function<void(const std::string& guid)> arrange;
    fixture::Body body;
    int status;
    ordered_json answer;  // null: no body
  };
  // 2^63 is one more than a signed 64-bit integer can hold. It is parsed from text so that it goes
  // out as that exact integer, while 1e308 covers a floating-point number far out of range.
  const std::vector<Case> cases{
      {"negative quantity", [](const std::string&) {}, ordered_json{{"items", {{{"itemID", x}, {"qty", -2}}}}}, 400, {}},
      // numbers past their type: a quantity or item id no 64-bit integer holds
      {"quantity 2^63", [](const std::string&) {},
       ordered_json{{"items", {{{"itemID", x}, {"qty", ordered_json::parse("9223372036854775808")}}}}}, 400, {}},
      {"quantity 1e308", [](const std::string&) {}, ordered_json{{"items", {{{"itemID", x}, {"qty", 1e308}}}}}, 400, {}},
      {"item id 2^63", [](const std::string&) {},
       ordered_json{{"items", {{{"itemID", ordered_json::parse("9223372036854775808")}, {"qty", 1}}}}}, 400, {}},
      {"body not JSON", [](const std::string&) {}, fixture::Body("{not json"), 400, {}},
      {"locked by another holder",
       [](const std::string& g) { cartfixture::redis({"SET", cartfixture::lockKey(g), "999999", "EX", "5"}); }, lines,
       409, {}},
      {"online cart packed",
       [this](const std::string& g) {
         patchCart(c().fb(), g, [](ordered_json& j) {
           j["onlineOrder"] = true;
           j["status"] = 3;
         });
       },
       lines, 409, {}},
      {"checked out",
       [this](const std::string& g) {
         // The volunteer is set together with submitted because the refusal names who checked the
         // cart out, which is compared with the staff id below.
         patchCart(c().fb(), g, [this](ordered_json& j) {
           j["submitted"] = true;
           j["volunteerID"] = c().staff().id;
         });
       },
       lines, 409, ordered_json{{"reason", "checked_out"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new member for each case: a second openCart for the same member could return the cart that
    // the previous case had altered.
    const auto m = c().member();
    const std::string g = c().openCart(m.id);
    tc.arrange(g);
    // Taken after arrange, since some cases change the cart themselves and only the request's own
    // effect is in question.
    const ordered_json before = storedCart(c().fb(), g);
    auto r = c().call("PUT", "/cart/" + g, tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // An empty initialiser in the table makes a null JSON value, which stands for an answer
    // without a body.
    if (tc.answer.is_null()) {
      EXPECT_TRUE(r.body.empty()) << r.body;
    } else {
      auto body = fixture::json(r);
      EXPECT_EQ(body["reason"], tc.answer["reason"]) << r.body;
      EXPECT_EQ(body["checkedOutByVolunteerID"], c().staff().id) << r.body;
    }
    EXPECT_EQ(storedCart(c().fb(), g), before);
    // The packed online cart is also a 409 without a body, so the case name picks out the one
    // where a foreign lock exists. Its value must survive, or the refused request would have
    // released another holder's lock.
    if (tc.status == 409 && tc.answer.is_null() && tc.name.starts_with("locked")) {
      EXPECT_EQ(cartfixture::redis({"GET", cartfixture::lockKey(g)}).str, "999999") << "the lock is not touched";
    }
  }
}

TEST_F(CartEditRoutes, PutItemsOnAGoneCartNamesWhatItBecame) {
  // A well-formed GUID that was never stored: the answer is 410 with a reason, and comparing the
  // whole body rules out further fields.
  auto r = c().call("PUT", "/cart/0b8d7c6e-0000-4000-8000-000000000000", ordered_json{{"items", ordered_json::array()}});
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(fixture::json(r), (ordered_json{{"reason", "gone"}}));
}

TEST_F(CartEditRoutes, PutItemsRestoresADeletedCartUnlessTheMemberShopsAnother) {
  const int64_t x = c().item("DEL-X");
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  // Deleted as the delete route leaves it: marked, out of the open set, in the deleted set.
  patchCart(c().fb(), g, [](ordered_json& j) { j["deletedAt"] = 1700000000; });
  cartfixture::redis({"SREM", cartfixture::openSetKey(c().fb()), g});
  // The doubled braces are fmt escapes: food bank 7 gives foodbank:{carts:7}:deleted. Redis
  // Cluster hashes only the part in braces, so the keys of one food bank share a slot.
  cartfixture::redis({"SADD", fmt::format("foodbank:{{carts:{}}}:deleted", c().fb()), g});
  // With the member's hint gone, openCart makes a new cart instead of returning the old one; the
  // ASSERT_NE below depends on it.
  cartfixture::redis({"DEL", fmt::format("foodbank:{{carts:{}}}:member:{}", c().fb(), m.id)});

  // Meanwhile the member got another cart: the update is refused and the deleted cart stays.
  const std::string other = c().openCart(m.id);
  ASSERT_NE(other, g);
  const ordered_json before = storedCart(c().fb(), g);
  auto r = c().call("PUT", "/cart/" + g, ordered_json{{"items", {{{"itemID", x}, {"qty", 1}}}}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(fixture::json(r),
            (ordered_json{{"error", "member already has an active cart"}, {"activeCartGUID", other}, {"memberID", m.id}}));
  EXPECT_EQ(storedCart(c().fb(), g), before);

  // Once the other cart is gone the update restores the deleted one and applies its lines.
  cartfixture::redis({"DEL", cartfixture::cartKey(c().fb(), other)});
  // The hint is removed along with the cart it names, so nothing ties the member to the other cart
  // any more.
  cartfixture::redis({"DEL", fmt::format("foodbank:{{carts:{}}}:member:{}", c().fb(), m.id)});
  r = c().call("PUT", "/cart/" + g, ordered_json{{"items", {{{"itemID", x}, {"qty", 1}}}}});
  ASSERT_EQ(r.status, 204) << r.body;
  auto stored = storedCart(c().fb(), g);
  EXPECT_FALSE(stored.contains("deletedAt"));
  EXPECT_EQ(stored["items"][0]["qty"], 1);
  EXPECT_TRUE(cartfixture::inOpenSet(c().fb(), g));
}

TEST_F(CartEditRoutes, WeightOverrideFollowsTheFlagAndItsBounds) {
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  auto put = [&](const fixture::Body& b) { return c().call("PUT", "/cart/" + g + "/weightOverride", b).status; };
  const ordered_json five{{"weightOverrideKG", 5}};
  // Without a flag row the override is forbidden, and a value of 2 does not count as on either;
  // the route opens at 1.
  EXPECT_EQ(put(five), 403) << "flag missing";
  world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'weightOverrideEnabled', 2)", c().fb());
  EXPECT_EQ(put(five), 403) << "flag set to 2";
  EXPECT_FALSE(storedCart(c().fb(), g).contains("weightOverrideKG"));
  world().exec("UPDATE `{s}`.featureFlags SET value = 1 WHERE foodbankID = ? AND name = 'weightOverrideEnabled'", c().fb());

  struct Case {
    fixture::Body body;
    int status;
    ordered_json stored;  // weightOverrideKG afterwards; null: absent
  };
  // The cases run in order on one cart, so their order matters: after a refusal the stored value
  // is what the last accepted case left. The 10000 therefore stands through four refusals until
  // 12.5 replaces it. Both bounds, 0 and 10000, are allowed; 0 is stored as an override, while
  // null removes the field.
  const std::vector<Case> cases{
      {ordered_json{{"weightOverrideKG", 0}}, 204, 0},
      {ordered_json{{"weightOverrideKG", 10000}}, 204, 10000},
      {ordered_json{{"weightOverrideKG", 10000.5}}, 400, 10000},
      {ordered_json{{"weightOverrideKG", 1e308}}, 400, 10000},
      {ordered_json{{"weightOverrideKG", -1}}, 400, 10000},
      {ordered_json{{"weightOverrideKG", "heavy"}}, 400, 10000},
      {ordered_json{{"weightOverrideKG", 12.5}}, 204, 12.5},
      {ordered_json{{"weightOverrideKG", nullptr}}, 204, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.text);
    EXPECT_EQ(put(tc.body), tc.status);
    auto stored = storedCart(c().fb(), g);
    if (tc.stored.is_null()) {
      EXPECT_FALSE(stored.contains("weightOverrideKG")) << stored.dump();
    } else {
      EXPECT_EQ(stored["weightOverrideKG"], tc.stored);
    }
    // Unlike replacing the lines, an override must not stamp the caller as the cart's shopper.
    EXPECT_FALSE(stored.contains("volunteerID")) << "the override is not shopping";
  }
}

TEST_F(CartEditRoutes, EveryRouteNeedsItsPermission) {
  const auto m = c().member();
  const std::string g = c().openCart(m.id);
  // A member of the food bank holding none of the cart permissions.
  auto v = world().volunteer();
  // The membership matters: without it a 403 could merely mean that the caller is a stranger to
  // the food bank.
  world().membership(v.id, c().fb());
  world().signIn(v);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/cart/all"},
           {"GET", "/cart/" + g},
           {"PUT", "/cart/" + g},
           {"PUT", "/cart/" + g + "/weightOverride"},
           {"GET", "/cart/" + g + "/status/2"},
           {"POST", "/cart/" + g + "/scan"},
           {"POST", "/cart/" + g + "/recover"}}) {
    SCOPED_TRACE(method + " " + path);
    // One body goes to each route, whether it fits or not, so the permission has to be checked
    // before the body is judged. The session argument replaces the default staff caller.
    EXPECT_EQ(c().call(method, path, ordered_json{{"items", ordered_json::array()}}, v.session).status, 403);
  }
  // The status/2 request would have moved the cart on; the stored 0 shows that it was refused
  // before taking effect.
  EXPECT_EQ(storedCart(c().fb(), g)["status"], 0);
}

}  // namespace
