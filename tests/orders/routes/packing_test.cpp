// Packing online orders and staff reorders through the real binary: the cart gate ahead of each
// permission, starting, reading, recording and abandoning a packing list, and the packing checkout
// (packed lines given, cart lines requested, the mirror linked, the cart at status 3), with the
// lists that check out otherwise and those refused before anything is written, and the partner-hold
// guard of a checkout that waited while a hold was placed.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "carts/cart.h"
#include "core/redis.h"
#include "database/database.h"
#include "orders/routes/internal_site.h"
#include "support/fixture.h"
#include "support/race.h"

namespace {

using nlohmann::ordered_json;

TEST_F(Packing, TheCartGateAnswersBeforeThePermission) {
  // An in-person cart, a GUID nobody knows, and the online order, for a volunteer of the food bank
  // without any packing permission and for the packer.
  carts::Cart inPerson;
  inPerson.MemberID = member_;
  inPerson.Status = carts::CartStatusSubmitted;
  inPerson.Created = inPerson.LastUpdated = base::Now();
  auto desk = inPerson.SaveToRedis(fb_);
  ASSERT_TRUE(desk);
  const fixture::Volunteer nobody = staff({});
  struct Route {
    std::string method, suffix;
  };
  const std::vector<Route> routes = {{"GET", "/new"}, {"GET", ""}, {"PUT", ""}, {"DELETE", ""}, {"GET", "/checkout"}};
  for (const Route& r : routes) {
    const std::string name = r.method + " " + r.suffix;
    EXPECT_EQ(packing(r.method, *desk + r.suffix, ordered_json::object(), &nobody).status, 400) << name;
    EXPECT_EQ(packing(r.method, *desk + r.suffix, ordered_json::object()).status, 400) << name;
    EXPECT_EQ(packing(r.method, "no-such-cart" + r.suffix, ordered_json::object(), &nobody).status, 404) << name;
    auto refused = packing(r.method, guid_ + r.suffix, ordered_json::object(), &nobody);
    EXPECT_EQ(refused.status, 403) << name;
    EXPECT_EQ(refused.body, "") << name;
  }
  EXPECT_EQ(stored(guid_)["status"], 1);
  EXPECT_FALSE(core::GetRedis()->Get(fmt::format("foodbank:packingList:{}:{}", fb_, guid_)));
}

TEST_F(Packing, StartingReadingAndAbandoningMoveTheCartBetweenOneAndTwo) {
  EXPECT_EQ(packing("GET", guid_).status, 404);
  auto res = start(guid_);
  ASSERT_EQ(res.status, 200) << res.body;
  auto list = ordered_json::parse(res.body);
  EXPECT_EQ(list["cartGUID"], guid_);
  EXPECT_EQ(list["itemsPacked"], ordered_json::array());
  EXPECT_FALSE(list.contains("packerID"));
  EXPECT_EQ(list["cart"]["status"], 2);
  EXPECT_EQ(stored(guid_)["status"], 2);
  EXPECT_EQ(mirrorRows(guid_, "status = 2 AND packing_started_at IS NOT NULL"), 1);

  // Started again: the same list, nothing saved.
  res = start(guid_);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(ordered_json::parse(res.body)["lastUpdate"], list["lastUpdate"]);
  res = packing("GET", guid_);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(ordered_json::parse(res.body)["cart"]["items"].size(), 2u);

  // Abandoned: back to 1 at once, the list gone half a second later; a second abandon changes nothing.
  EXPECT_EQ(packing("DELETE", guid_).status, 204);
  EXPECT_EQ(stored(guid_)["status"], 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(packing("GET", guid_).status, 404);
  EXPECT_EQ(packing("DELETE", guid_).status, 204);
  EXPECT_EQ(stored(guid_)["status"], 1);

  // A cart at 2 whose list expired, and one still shopping, cannot start.
  ASSERT_EQ(start(guid_).status, 200);
  (void)core::GetRedis()->Del({fmt::format("foodbank:packingList:{}:{}", fb_, guid_)});
  res = start(guid_);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"Cart State:":2})");
  member_ = member(family_);
  const std::string shopping = create();
  res = start(shopping);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"Cart State:":0})");
}

TEST_F(Packing, RecordingTakesOnlyThePackedLinesAndRefusesBadOnes) {
  ASSERT_EQ(start(guid_).status, 200);
  struct Case {
    std::string name;
    fixture::Body body;
    int status;
  };
  const std::vector<Case> refused = {
      {"not JSON", "{", 400},
      {"not an object", "[]", 400},
      {"lines not a list", ordered_json{{"itemsPacked", "rice"}}, 400},
      {"a negative quantity", ordered_json{{"itemsPacked", {{{"itemID", rice_}, {"qty", 2}}, {{"itemID", beans_}, {"qty", -1}}}}}, 400},
  };
  for (const Case& k : refused) {
    auto res = packing("PUT", guid_, k.body);
    EXPECT_EQ(res.status, k.status) << k.name << ": " << res.body;
    EXPECT_EQ(ordered_json::parse(packing("GET", guid_).body)["itemsPacked"], ordered_json::array()) << k.name;
  }

  // Other keys of the body are ignored; the volunteer who records becomes the packer.
  auto res = record(guid_, {{"cartGUID", "elsewhere"},
                            {"packerID", 1},
                            {"cart", {{"status", 5}}},
                            {"itemsPacked", {{{"itemID", rice_}, {"qty", 3}}}}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto list = ordered_json::parse(res.body);
  EXPECT_EQ(list["cartGUID"], guid_);
  EXPECT_EQ(list["packerID"], packer_.id);
  EXPECT_EQ(list["itemsPacked"][0]["qty"], 3);
  EXPECT_EQ(stored(guid_)["status"], 2);
  const fixture::Volunteer second = staff({63});
  res = record(guid_, {{"itemsPacked", {{{"itemID", rice_}, {"qty", 4}}}}}, &second);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(ordered_json::parse(res.body)["packerID"], second.id);

  // Without the key the packed lines are null.
  res = record(guid_, ordered_json::object());
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(ordered_json::parse(res.body)["itemsPacked"].is_null());
}

TEST_F(Packing, TheCheckoutGivesThePackedLinesAndRequestsTheCartsOnce) {
  ASSERT_EQ(start(guid_).status, 200);
  // Recorded by a second volunteer, checked out by the packer: the order is the recorder's.
  const fixture::Volunteer recorder = staff({63});
  ASSERT_EQ(record(guid_, {{"itemsPacked", {{{"itemID", rice_}, {"qty", 3}}}}}, &recorder).status, 200);
  auto res = checkout(guid_);
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(res.body, "");

  EXPECT_EQ(orders(guid_), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ? AND orderType = 1 AND "
                          "volunteerID = ? AND pointsSpent = 6 AND fulfillment = 'pickup'",
                          guid_, recorder.id),
            1);
  EXPECT_EQ(given(guid_), "rice:3");
  EXPECT_EQ(requested(guid_), "rice:2 beans:1");
  EXPECT_EQ(packedRows(guid_), "rice:3");
  EXPECT_EQ(points(), 94);
  EXPECT_EQ(stock(), 47);
  EXPECT_EQ(stored(guid_)["status"], 3);
  EXPECT_EQ(mirrorRows(guid_, "status = 3 AND packed_at IS NOT NULL AND pointHistoryID = (SELECT id FROM "
                              "`{s}`.pointHistory WHERE cartUUID = online_orders.cart_guid)"),
            1);

  // A second checkout finds the cart packed and makes nothing.
  res = checkout(guid_);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"Cart State:":3})");
  EXPECT_EQ(orders(guid_), 1);
  EXPECT_EQ(points(), 94);
  EXPECT_FALSE(core::GetRedis()->Get("foodbank:packingListLocks:" + guid_));
  EXPECT_FALSE(core::GetRedis()->Get("foodbank:cartLocks:" + guid_));
}

// What each stored list makes of the order, or why it makes none.
TEST_F(Packing, EachStoredListChecksOutAsItSaysOrNotAtAll) {
  const int64_t foreign =
      world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Far', 1)", world().foodbank());
  struct Case {
    std::string name;
    ordered_json packed;
    int status;
    std::string given, requested, packedRows;
    int64_t spent;
  };
  const std::vector<Case> cases = {
      {"nothing packed", ordered_json::array(), 204, "", "rice:2 beans:1", "", 0},
      {"left out: the cart's lines", nullptr, 204, "rice:2 beans:1", "", "", 5},
      {"more than asked", {{{"itemID", rice_}, {"qty", 5}}, {{"itemID", beans_}, {"qty", 1}}}, 204, "rice:5 beans:1",
       "rice:2 beans:1", "rice:5 beans:1", 11},
      {"a negative quantity", {{{"itemID", rice_}, {"qty", -2}}}, 400, "", "", "", 0},
      {"an empty line", {nullptr}, 500, "", "", "", 0},
      {"another food bank's item", {{{"itemID", foreign}, {"qty", 1}}}, 500, "", "", "", 0},
  };
  for (const Case& k : cases) {
    const std::string guid = submitted();
    ASSERT_EQ(start(guid).status, 200) << k.name;
    storeList(guid, k.packed);
    const int64_t before = points();
    auto res = checkout(guid);
    EXPECT_EQ(res.status, k.status) << k.name << ": " << res.body;
    EXPECT_EQ(orders(guid), k.status == 204 ? 1 : 0) << k.name;
    EXPECT_EQ(given(guid), k.given) << k.name;
    EXPECT_EQ(requested(guid), k.requested) << k.name;
    EXPECT_EQ(packedRows(guid), k.packedRows) << k.name;
    EXPECT_EQ(before - points(), k.spent) << k.name;
    EXPECT_EQ(stored(guid)["status"], k.status == 204 ? 3 : 2) << k.name;
    EXPECT_FALSE(core::GetRedis()->Get("foodbank:cartLocks:" + guid)) << k.name;
  }
}

// A partner hold placed on a packed item while the packing checkout waits for the item's row, 20
// rounds: the checkout's guard sees the new hold, and a checkout that would leave it uncovered
// waits for the packer's confirmation; with the hold gone the same cart checks out.
TEST_F(Packing, AHoldPlacedWhileTheCheckoutWaitsIsGuarded) {
  world().exec("INSERT IGNORE INTO `{s}`.prefrence_types (id, name, description, defaultValue, scope) "
               "VALUES (8, 'Include active pool', '', 0, '')");
  world().exec("INSERT INTO `{s}`.prefrence_overrides (prefrenceType, foodbankID, override) VALUES (8, ?, 1)", fb_);
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  const std::string schema = world().schema();
  for (int round = 0; round < 20; ++round) {
    // A household of its own each round: one household's orders are a second apart.
    if (round > 0) {
      family_ = world().household(fb_, {.onlineOrders = true});
      householdMode("pickup_only");
    }
    const std::string guid = round == 0 ? guid_ : submitted();
    world().exec("UPDATE `{s}`.family SET PointsAvailable = 100 WHERE id = ?", family_);
    ASSERT_EQ(start(guid).status, 200);
    ASSERT_EQ(record(guid, {{"itemsPacked", {{{"itemID", rice_}, {"qty", 2}}}}}).status, 200);
    world().exec("UPDATE `{s}`.items SET currentInventory = 5 WHERE id = ?", rice_);

    // The hold's placement, as it writes: the item's row locked, then the hold.
    auto place = (*db)->Begin();
    ASSERT_TRUE(place);
    ASSERT_TRUE(place->Query(fmt::format("SELECT currentInventory FROM `{}`.items WHERE id = ? FOR UPDATE", schema), rice_));
    ASSERT_TRUE(place->Exec(fmt::format("INSERT INTO `{}`.community_partner_reservation (foodbank_id, request_id, "
                                        "item_id, qty, allocated_qty, status, created_at) VALUES (?, ?, ?, 4, 4, "
                                        "'ACTIVE', 100)",
                                        schema),
                            fb_, 100 + round, rice_));
    testsupport::HttpResponse res;
    std::thread packer([&] { res = checkout(guid); });
    const bool waited = testsupport::awaitRowLockWait(schema, "items");
    ASSERT_TRUE(place->Commit());
    packer.join();
    ASSERT_TRUE(waited) << "round " << round << ": " << res.status << " " << res.body;
    // 5 - 2 = 3 left against 4 held.
    EXPECT_EQ(res.status, 409) << "round " << round << ": " << res.body;
    EXPECT_EQ(orders(guid), 0) << "round " << round;
    EXPECT_EQ(stock(), 5) << "round " << round;

    world().exec("UPDATE `{s}`.community_partner_reservation SET status = 'RELEASED' WHERE foodbank_id = ?", fb_);
    res = checkout(guid);
    ASSERT_EQ(res.status, 204) << "round " << round << ": " << res.body;
    EXPECT_EQ(stock(), 3) << "round " << round;
  }
}

TEST_F(Packing, AStaffReorderIsFinishedByPackingAlone) {
  world().grant(packer_.id, fb_, {77});
  ASSERT_EQ(start(guid_).status, 200);
  ASSERT_EQ(record(guid_, {{"itemsPacked", {{{"itemID", rice_}, {"qty", 2}}}}}).status, 200);
  ASSERT_EQ(checkout(guid_).status, 204);
  const int64_t source = world().count("SELECT id FROM `{s}`.pointHistory WHERE cartUUID = ?", guid_);
  auto res = fixture::Client(world().port(), packer_.session)
                 .call("POST", fmt::format("/api/{}/orders/{}/reorder", fb_, source));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string reorder = ordered_json::parse(res.body)["cartGUID"];
  ASSERT_EQ(start(reorder).status, 200);
  ASSERT_EQ(record(reorder, {{"itemsPacked", {{{"itemID", beans_}, {"qty", 2}}}}}).status, 200);
  ASSERT_EQ(checkout(reorder).status, 204);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE cartUUID = ? AND orderType = 10", reorder), 1);
  EXPECT_EQ(given(reorder), "beans:2");
  EXPECT_EQ(requested(reorder), "rice:2");
  EXPECT_EQ(mirrorRows(reorder, "status = 3 AND pointHistoryID IS NOT NULL"), 1);
}

}  // namespace
