// The client ordering site's cart API on the internal listener: the shared-secret guard over both of
// the site's groups, every refusal with its body and nothing written, line replacement (merging,
// caps, online visibility), creation and its reuse, withdrawal, the lock against a staff writer, and
// a cart read back after its key expired.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <date/date.h>
#include <date/tz.h>

#include "core/redis.h"
#include "orders/routes/internal_site.h"
#include "orders/routes/submit/online_submit.h"
#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

// Every way of presenting the token, over the site's two groups.
TEST_F(InternalOrder, TheGuardTakesOnlyTheTrimmedSecretAsABearerToken) {
  // One way of sending the token and whether the guard lets it through.
  struct Case {
    std::string header;  // empty: no header
    bool accepted;
  };
  // The scheme matches in any letter case and spaces around the token are dropped. The token
  // itself must match in full: a leading part of it, or the token with one more character, is
  // refused, as is the bare token without a scheme.
  const std::vector<Case> cases = {
      {std::string("Bearer ") + kSiteSecret, true},
      {std::string("bearer ") + kSiteSecret, true},
      {std::string("BeArEr ") + kSiteSecret, true},
      {std::string("Bearer    ") + kSiteSecret + "   ", true},
      {"", false},
      {"Bearer ", false},
      {"Bearer      ", false},
      {std::string("Basic ") + kSiteSecret, false},
      {kSiteSecret, false},
      {std::string("Bearer ") + std::string(kSiteSecret).substr(0, 6), false},
      {std::string("Bearer ") + kSiteSecret + "x", false},
      {std::string("Bearer ") + "site-secret-45", false},
  };
  // One route from each group is enough, because the guard answers before the route does its work.
  for (const auto& [group, path] : std::vector<std::pair<std::string, std::string>>{
           {"/internal/order", "/carts/none" + query()}, {"/internal/appointments", "/config" + query()}}) {
    for (const Case& k : cases) {
      fixture::Headers h;
      // With an empty string the header is not sent at all, which is a different request from one
      // with an empty value.
      if (!k.header.empty()) h.emplace_back("Authorization", k.header);
      auto res = site().call("GET", group + path, {}, h);
      if (k.accepted) {
        // Only the guard is under test here. The cart "none" does not exist, so an accepted
        // request may still end in another error status, and anything but 401 counts as let
        // through.
        EXPECT_NE(res.status, 401) << group << " [" << k.header << "]";
      } else {
        EXPECT_EQ(res.status, 401) << group << " [" << k.header << "]";
        EXPECT_EQ(res.body, "") << group << " [" << k.header << "]";
      }
    }
  }
}

// Runs a table of bad requests against one untouched cart, then checks that the stored cart, the
// mirror and the lock key are as they were before the first of them.
TEST_F(InternalOrder, RefusalsAnswerTheirBodyAndWriteNothing) {
  const std::string guid = create();
  ASSERT_FALSE(guid.empty());
  // The sibling shares the household but not the cart, which shows that access goes by member and
  // not by family.
  const int64_t sibling = member(family_);
  const int64_t otherFB = world().foodbank();
  // This household has online ordering switched on, so the 403 for its member comes from the other
  // food bank and not from the household's settings.
  const int64_t outsider = member(world().household(otherFB, {.onlineOrders = true}));
  ordered_json tooMany = ordered_json::array();
  // One line above the limit. Merged, these would be a single line of 201, well under the quantity
  // cap, so the refusal has to count the lines as sent.
  for (int i = 0; i < 201; ++i) tooMany.push_back({{"itemID", rice_}, {"qty", 1}});
  struct Case {
    std::string name, method, path;
    fixture::Body body;
    int status;
    std::string answer;
  };
  const std::string lines = "/carts/" + guid + "/items";
  // Builds a line-replacement body with its scope. Cases about the lines leave m at 0; the sibling
  // case passes another member to reach the ownership check.
  auto withItems = [&](ordered_json items, int64_t m = 0) {
    ordered_json b = scope(m);
    b["items"] = std::move(items);
    return fixture::Body(b);
  };
  // The status tells the kinds of refusal apart: 400 for a missing scope or bad lines, 403 for a
  // member who may not use the cart, 404 for a cart unknown under that food bank. The 403 and 404
  // answers here have empty bodies. Quantities 0 and 1000 sit just outside the range 1 to 999. An
  // unknown item and one that is not online get the same text, so the answer does not reveal which
  // it was.
  const std::vector<Case> cases = {
      {"create without scope", "POST", "/carts", ordered_json{{"fbID", fb_}}, 400,
       R"({"error":"fbID and memberID are required"})"},
      {"create unparsable", "POST", "/carts", "{", 400, R"({"error":"fbID and memberID are required"})"},
      {"create for another food bank's member", "POST", "/carts", scope(outsider), 403, ""},
      {"read without scope", "GET", "/carts/" + guid + "?fbID=" + std::to_string(fb_), {}, 400,
       R"({"error":"fbID and memberID are required"})"},
      {"read by a household sibling", "GET", "/carts/" + guid + query(sibling), {}, 403, ""},
      {"read under another food bank", "GET", fmt::format("/carts/{}?fbID={}&memberID={}", guid, otherFB, member_), {},
       404, ""},
      {"read unknown", "GET", "/carts/no-such-cart" + query(), {}, 404, ""},
      {"lines unparsable", "PUT", lines, "[", 400, R"({"error":"Invalid cart items payload"})"},
      {"lines without scope", "PUT", lines, ordered_json{{"items", ordered_json::array()}}, 400,
       R"({"error":"fbID and memberID are required"})"},
      {"201 lines", "PUT", lines, withItems(tooMany), 400, R"({"error":"Too many items in this cart"})"},
      {"item id 0", "PUT", lines, withItems({{{"itemID", 0}, {"qty", 1}}}), 400,
       R"({"error":"Every line needs a valid item"})"},
      {"quantity 0", "PUT", lines, withItems({{{"itemID", rice_}, {"qty", 0}}}), 400,
       R"({"error":"Item quantities must be between 1 and 999"})"},
      {"quantity 1000", "PUT", lines, withItems({{{"itemID", rice_}, {"qty", 1000}}}), 400,
       R"({"error":"Item quantities must be between 1 and 999"})"},
      {"unknown item", "PUT", lines, withItems({{{"itemID", 999999999}, {"qty", 1}}}), 400,
       R"({"error":"One of these items is not available"})"},
      {"item not online", "PUT", lines, withItems({{{"itemID", hidden_}, {"qty", 1}}}), 400,
       R"({"error":"One of these items is not available"})"},
      {"lines of a sibling", "PUT", lines, withItems({{{"itemID", rice_}, {"qty", 1}}}, sibling), 403, ""},
      {"delete without scope", "DELETE", "/carts/" + guid, {}, 400, R"({"error":"fbID and memberID are required"})"},
      {"delete by a sibling", "DELETE", "/carts/" + guid + query(sibling), {}, 403, ""},
  };
  // The whole stored cart is kept as text, so a change to any field, a timestamp included, would
  // show in the comparison after the loop.
  const std::string before = stored(guid).dump();
  for (const Case& k : cases) {
    auto res = call(k.method, k.path, k.body);
    EXPECT_EQ(res.status, k.status) << k.name << ": " << res.body;
    EXPECT_EQ(res.body, k.answer) << k.name;
  }
  EXPECT_EQ(stored(guid).dump(), before);
  // Creating a cart writes no mirror row by itself, so 0 here means that neither the creation nor
  // a refused request wrote one.
  EXPECT_EQ(mirrorRows(guid), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.online_orders WHERE foodbankID = ?", otherFB), 0);
  // No lock is left behind by the refused writes.
  EXPECT_FALSE(core::GetRedis()->Get("foodbank:cartLocks:" + guid));
}

TEST_F(InternalOrder, CreateReusesTheOpenCartAndRefusesHouseholdsWithoutOnlineOrdering) {
  const std::string guid = create();
  // A second create by the same member returns the cart that is still open. Tests that need
  // another cart must first withdraw this one or change the member.
  EXPECT_EQ(create(), guid);
  auto j = stored(guid);
  EXPECT_EQ(j["onlineOrder"], true);
  EXPECT_EQ(j["status"], 0);

  const int64_t offline = member(world().household(fb_, {.onlineOrders = false}));
  auto res = call("POST", "/carts", scope(offline));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"error":"Online ordering is not enabled for this household"})");
  // The refusal for the other household leaves the first member's cart readable.
  EXPECT_EQ(call("GET", "/carts/" + guid + query()).status, 200);
}

TEST_F(InternalOrder, LinesAreMergedCappedAndPutASubmittedCartBackToShopping) {
  const std::string guid = create();
  // This item is joined to an item group of the food bank, so the request below also covers a line
  // that reaches the site by way of a group.
  const int64_t grouped = item("Grouped", 1, false);
  const int64_t group = world().exec("INSERT INTO `{s}`.itemGroups (fbID, Name, settings) VALUES (?, 'Online', 1)", fb_);
  world().exec("INSERT INTO `{s}`.item_itemGroups_JoinTable (itemID, itemGroupID) VALUES (?, ?)", grouped, group);

  // Both bean quantities are valid alone. Together they make 1300, which is cut to 999 instead of
  // being refused.
  auto res = put(guid, {{{"itemID", beans_}, {"qty", 600}},
                        {{"itemID", rice_}, {"qty", 1}},
                        {{"itemID", beans_}, {"qty", 700}},
                        {{"itemID", grouped}, {"qty", 2}}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto cart = ordered_json::parse(res.body);
  // Four lines were sent and three come back, in the order in which each item first appeared:
  // beans, rice, grouped.
  ASSERT_EQ(cart["items"].size(), 3u);
  EXPECT_EQ(cart["items"][0]["itemID"], beans_);
  EXPECT_EQ(cart["items"][0]["qty"], 999);
  EXPECT_EQ(cart["items"][1]["itemID"], rice_);
  EXPECT_EQ(cart["items"][2]["itemID"], grouped);
  EXPECT_TRUE(cart.contains("firstItemAddedAt"));
  // Unlike the creation, a line change does write the mirror: one live row, still at status 0.
  EXPECT_EQ(mirrorRows(guid, "status = 0 AND deleted_at IS NULL"), 1);

  // Exactly 200 lines are taken.
  ordered_json many = ordered_json::array();
  // The highest number of lines accepted. They all name rice with quantity 1, so they merge into
  // one line of 200.
  for (int i = 0; i < 200; ++i) many.push_back({{"itemID", rice_}, {"qty", 1}});
  res = put(guid, many);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(ordered_json::parse(res.body)["items"][0]["qty"], 200);

  // A submitted cart goes back to shopping; an empty list empties it.
  auto j = stored(guid);
  // The status is edited straight in the stored JSON, because no submit is involved here. The
  // doubled braces print as single ones in the key, and KEEPTTL matters because a plain SET would
  // remove the cart's expiry.
  j["status"] = 1;
  (void)core::GetRedis()->Do({"SET", fmt::format("foodbank:{{carts:{}}}:{}", fb_, guid), j.dump(), "KEEPTTL"});
  res = put(guid, ordered_json::array());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(ordered_json::parse(res.body)["status"], 0);
  EXPECT_TRUE(ordered_json::parse(res.body)["items"].empty());

  // From packing on the cart is closed to the site.
  j = stored(guid);
  j["status"] = 2;
  (void)core::GetRedis()->Do({"SET", fmt::format("foodbank:{{carts:{}}}:{}", fb_, guid), j.dump(), "KEEPTTL"});
  // Both writing methods are tried: at status 2 replacing the lines and withdrawing the cart
  // answer 423, while the read at the end of the test still gives 200.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, fixture::Body>>{
           {"PUT", "/carts/" + guid + "/items", fixture::Body(ordered_json{{"fbID", fb_}, {"memberID", member_}, {"items", ordered_json::array()}})},
           {"DELETE", "/carts/" + guid + query(), {}}}) {
    res = call(method, path, body);
    EXPECT_EQ(res.status, 423) << method;
    EXPECT_EQ(res.body, R"({"error":"This order can no longer be changed"})") << method;
  }
  // Status 2 must survive. A line change that got through would have put it back to 0, as it did
  // for the submitted cart above.
  EXPECT_EQ(stored(guid)["status"], 2);
  EXPECT_EQ(call("GET", "/carts/" + guid + query()).status, 200);
}

TEST_F(InternalOrder, AStaffHolderOfTheLockTurnsWritesAwayWithConflict) {
  const std::string guid = create();
  (void)core::GetRedis()->Do({"SET", "foodbank:cartLocks:" + guid, "77", "PX", "10000"});
  // A held lock answers 409 with no body, unlike the 423 with a text for a cart in packing: the
  // first can pass on a later try, the second depends on the order's status.
  auto res = put(guid, {{{"itemID", rice_}, {"qty", 1}}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(call("DELETE", "/carts/" + guid + query()).status, 409);
  // The staff holder's lock stays; the cart is unchanged.
  EXPECT_EQ(core::GetRedis()->Get("foodbank:cartLocks:" + guid).value_or(""), "77");
  // A cart that never had lines stores null and not an empty array, so null shows that the refused
  // request wrote nothing.
  EXPECT_TRUE(stored(guid)["items"].is_null());
  (void)core::GetRedis()->Del({"foodbank:cartLocks:" + guid});
  // The same request succeeds once the lock is gone, and it must then release the lock it took
  // itself.
  EXPECT_EQ(put(guid, {{{"itemID", rice_}, {"qty", 1}}}).status, 200);
  EXPECT_FALSE(core::GetRedis()->Get("foodbank:cartLocks:" + guid));
}

// Withdraws a cart that has no mirror row yet and checks that from then on the site can neither
// read it, delete it again nor be handed it by a create.
TEST_F(InternalOrder, WithdrawingMarksTheMirrorAndTheCartIsGoneForTheSite) {
  // Never saved since its creation: the deletion inserts the row already marked deleted.
  const std::string fresh = create();
  auto res = call("DELETE", "/carts/" + fresh + query());
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(mirrorRows(fresh, "deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(call("GET", "/carts/" + fresh + query()).status, 404);
  // A repeated withdrawal answers 404, not a second 204, because the cart is already gone for the
  // site.
  EXPECT_EQ(call("DELETE", "/carts/" + fresh + query()).status, 404);
  // The member gets a new cart next time.
  EXPECT_NE(create(), fresh);
}

TEST_F(InternalOrder, AnExpiredOnlineCartIsReadBackFromTheMirror) {
  const std::string guid = create();
  // This request has to come first: it writes the online_orders row from which the INSERT ...
  // SELECT below takes its id. Without that row the SELECT would find nothing and no line would be
  // stored.
  ASSERT_EQ(put(guid, {{{"itemID", rice_}, {"qty", 3}}}).status, 200);
  // Submitted lines are what a rebuild restores.
  world().exec(
      "INSERT INTO `{s}`.online_order_items (online_order_id, itemID, qty, point_value_at_submit, name_at_submit) "
      "SELECT id, ?, 3, 2, 'Rice' FROM `{s}`.online_orders WHERE cart_guid = ?",
      rice_, guid);
  (void)core::GetRedis()->Del({fmt::format("foodbank:{{carts:{}}}:{}", fb_, guid)});
  auto res = call("GET", "/carts/" + guid + query());
  ASSERT_EQ(res.status, 200) << res.body;
  auto cart = ordered_json::parse(res.body);
  EXPECT_EQ(cart["cartGUID"], guid);
  // The quantity comes from the order line inserted above, as the Redis key has been deleted.
  EXPECT_EQ(cart["items"][0]["qty"], 3);
  // The read also stores the rebuilt cart again, so later requests find it in Redis.
  EXPECT_FALSE(stored(guid).is_null());
}

// ---- Submit ---------------------------------------------------------------------------------------

TEST(OnlineSubmitRules, FulfilmentAsTheHouseholdsModeAllows) {
  struct Case {
    std::string mode, requested, want;  // want: the settled value or the error's text
  };
  // An empty request settles by itself where the mode leaves one choice, and is an error under
  // client_choice. An unknown value such as "boat" is "not allowed" in the single-choice modes but
  // counts as "required" under client_choice. With an empty or unknown mode the result is pickup
  // whatever was asked, even for delivery.
  const std::vector<Case> cases = {
      {"pickup_only", "", "pickup"},          {"pickup_only", "pickup", "pickup"},
      {"pickup_only", "delivery", "fulfillment_not_allowed"}, {"pickup_only", "boat", "fulfillment_not_allowed"},
      {"client_choice", "", "fulfillment_required"},         {"client_choice", "pickup", "pickup"},
      {"client_choice", "delivery", "delivery"},            {"client_choice", "boat", "fulfillment_required"},
      {"delivery_only", "", "delivery"},       {"delivery_only", "pickup", "fulfillment_not_allowed"},
      {"delivery_only", "delivery", "delivery"}, {"delivery_only", "boat", "fulfillment_not_allowed"},
      {"", "delivery", "pickup"},              {"odd", "boat", "pickup"}};
  for (const Case& k : cases) {
    auto got = orders::ResolveFulfillment(k.mode, k.requested);
    // One comparison serves both outcomes, because no settled value has the same text as an error.
    EXPECT_EQ(got ? *got : got.error().message, k.want) << k.mode << "/" << k.requested;
  }
}

TEST(OnlineSubmitRules, TheOrderingGateCountsWholeDaysFromTodayInTheZone) {
  // 23:30 UTC on 10 March is already 11 March in Auckland and still 10 March in Toronto.
  const auto now = date::sys_days(date::year{2027} / 3 / 10) + std::chrono::hours(23) + std::chrono::minutes(30);
  // An empty opens means that ordering is open; otherwise it holds the day on which it opens.
  struct Case {
    const char* zone;
    const char* date;
    std::optional<std::string> opens;
  };
  // The opening day is the appointment's date less 3. In UTC today is 10 March, so the 13th is
  // open and the 14th opens on the 11th. In Auckland it is already the 11th, so the 14th is open
  // too. A past date stays closed although its opening day has gone by: the 9th gives the 6th.
  // Text that is not a date yields no opening day.
  const std::vector<Case> cases = {
      {"UTC", "2027-03-10", std::nullopt},          {"UTC", "2027-03-13", std::nullopt},
      {"UTC", "2027-03-14", "2027-03-11"},          {"UTC", "2027-03-09", "2027-03-06"},
      {"Pacific/Auckland", "2027-03-14", std::nullopt}, {"Pacific/Auckland", "2027-03-10", "2027-03-07"},
      {"America/Toronto", "2027-03-14", "2027-03-11"}, {"UTC", "not a date", std::nullopt}};
  for (const Case& k : cases) {
    EXPECT_EQ(orders::CheckOrderingGate(k.date, now, date::locate_zone(k.zone), 3), k.opens) << k.zone << " " << k.date;
  }
}

// Runs one submit for each combination of household mode and appointment modes, and checks the
// answer, the stored cart and the mirror row against each other.
TEST_F(InternalSubmit, ModesAndFulfilmentDecideWhatASubmitNeeds) {
  struct Case {
    std::string name, household, pickupMode, deliveryMode;
    ordered_json body;
    int status;
    std::string answer;  // the error code, or the settled fulfilment on success
  };
  // A missing appointment is a 409 when the mode is "required", while sending one under "never" is
  // a 400. Under "optional" a submit without one passes.
  const std::vector<Case> cases = {
      {"choice without fulfilment", "client_choice", "never", "never", ordered_json::object(), 400,
       "fulfillment_required"},
      {"pickup only asking delivery", "pickup_only", "never", "never", {{"fulfillment", "delivery"}}, 400,
       "fulfillment_not_allowed"},
      {"delivery only settles", "delivery_only", "never", "never", ordered_json::object(), 200, "delivery"},
      {"required without one", "pickup_only", "required", "never", ordered_json::object(), 409, "appointment_required"},
      {"never with one", "pickup_only", "never", "never", {{"pickup_appointment_id", 1}}, 400, "appointment_not_allowed"},
      {"optional without one", "pickup_only", "optional", "never", ordered_json::object(), 200, "pickup"},
  };
  for (const Case& k : cases) {
    // Mode and settings are set before the cart is made, since the cart carries the household as
    // it was at its creation.
    householdMode(k.household);
    settings(k.pickupMode, k.deliveryMode, 3);
    const std::string guid = filledCart();
    auto res = submit(guid, k.body);
    EXPECT_EQ(res.status, k.status) << k.name << ": " << res.body;
    if (k.status == 200) {
      auto j = ordered_json::parse(res.body);
      EXPECT_EQ(j["cart"]["status"], 1) << k.name;
      EXPECT_EQ(j["cart"]["fulfillment"], k.answer) << k.name;
      // The appointment key is left out of the answer when the submit has none, rather than sent
      // as null.
      EXPECT_FALSE(j.contains("appointment")) << k.name;
      EXPECT_EQ(mirrorRows(guid, fmt::format("status = 1 AND fulfillment = '{}'", k.answer).c_str()), 1) << k.name;
    } else {
      EXPECT_EQ(res.body, ordered_json({{"error", k.answer}}).dump()) << k.name;
      // A refused submit leaves the cart in shopping, so the client can correct the request and
      // send it again.
      EXPECT_EQ(stored(guid)["status"], 0) << k.name;
      EXPECT_EQ(mirrorRows(guid, "status = 1"), 0) << k.name;
    }
    // The next case gets a cart of its own, carrying the household as it is then.
    ASSERT_EQ(call("DELETE", "/carts/" + guid + query()).status, 204);
  }
}

TEST_F(InternalSubmit, AnExistingAppointmentIsLinkedOnceAndTheGateOpensThreeDaysAhead) {
  householdMode("client_choice");
  settings("optional", "optional", 3);
  // The window is 3 days: in3 lies on its edge, in4 one day beyond it and past before today. The
  // delivery lies inside the window, so only its type can be the reason for refusing it.
  const int64_t in3 = appointment(pickupType_, 3), in4 = appointment(pickupType_, 4), past = appointment(pickupType_, -1);
  const int64_t delivery = appointment(deliveryType_, 1);
  // This household belongs to the same food bank, so the 404 comes from the household check alone.
  const int64_t foreign = appointment(pickupType_, 1, world().household(fb_));
  const std::string guid = filledCart();
  struct Case {
    std::string name;
    ordered_json body;
    int status;
    ordered_json answer;
  };
  const std::string today = date::format("%F", std::chrono::floor<date::days>(std::chrono::system_clock::now()));
  const auto plus = [](int d) {
    return date::format("%F", std::chrono::floor<date::days>(std::chrono::system_clock::now()) + date::days(d));
  };
  // With a window of 3 days, an appointment 4 days ahead opens tomorrow, 4 - 3 = 1, and
  // yesterday's gives -1 - 3 = -4. Another household's appointment gets the same answer as one
  // that does not exist, so the site learns nothing about it.
  const std::vector<Case> cases = {
      {"four days ahead", {{"fulfillment", "pickup"}, {"pickup_appointment_id", in4}}, 409,
       {{"error", "ordering_not_open_until"}, {"opens_on", plus(1)}}},
      {"yesterday", {{"fulfillment", "pickup"}, {"pickup_appointment_id", past}}, 409,
       {{"error", "ordering_not_open_until"}, {"opens_on", plus(-4)}}},
      {"a delivery for a pickup", {{"fulfillment", "pickup"}, {"pickup_appointment_id", delivery}}, 400,
       {{"error", "appointment_not_allowed"}}},
      {"another household's", {{"fulfillment", "pickup"}, {"pickup_appointment_id", foreign}}, 404,
       {{"error", "appointment_not_found"}}},
      {"missing", {{"fulfillment", "pickup"}, {"pickup_appointment_id", 999999999}}, 404,
       {{"error", "appointment_not_found"}}},
  };
  // One cart serves the whole table, because a refused submit leaves it as it was.
  for (const Case& k : cases) {
    auto res = submit(guid, k.body);
    EXPECT_EQ(res.status, k.status) << k.name << ": " << res.body;
    EXPECT_EQ(res.body, k.answer.dump()) << k.name;
  }
  EXPECT_EQ(mirrorRows(guid, "status = 1"), 0);
  (void)today;

  // Exactly 3 days ahead is already open, so the limit is inclusive.
  auto res = submit(guid, {{"fulfillment", "pickup"}, {"pickup_appointment_id", in3}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto cart = ordered_json::parse(res.body)["cart"];
  EXPECT_EQ(cart["appointmentID"], in3);
  EXPECT_FALSE(cart["appointmentDayCode"].get<std::string>().empty());
  // The link is kept on both sides: the cart names the appointment and the appointment names the
  // cart.
  EXPECT_EQ(linkedCart(in3), guid);
  EXPECT_EQ(mirrorRows(guid, fmt::format("status = 1 AND appointmentID = {}", in3).c_str()), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.online_order_items i JOIN `{s}`.online_orders o ON "
                          "o.id = i.online_order_id WHERE o.cart_guid = ?",
                          guid),
            1);
  // Changed and submitted again with the same appointment: it is already linked.
  ASSERT_EQ(put(guid, {{{"itemID", beans_}, {"qty", 1}}}).status, 200);
  // The line change put the cart back to shopping, but the appointment kept its link. Naming it
  // again is refused even though it is this very cart that holds it.
  res = submit(guid, {{"fulfillment", "pickup"}, {"pickup_appointment_id", in3}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":"appointment_already_linked"})");
}

TEST_F(InternalSubmit, ABookingThatCannotTakeTheSlotStoresNothing) {
  householdMode("pickup_only");
  // No window is given here, so the ordering gate plays no part and the outcome depends on the
  // slot alone.
  settings("required", "never", std::nullopt);
  const auto day = std::chrono::floor<date::days>(std::chrono::system_clock::now()) + date::days(2);
  const auto start = std::chrono::sys_seconds(day) + std::chrono::hours(10);
  // Another household holds the only place at that time.
  const int64_t other = world().household(fb_);
  // The row is written directly, without the booking code, and takes the half hour from 10:00 UTC
  // two days from now.
  world().exec(
      "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, familyID, scheduled_at, end_at, local_date, "
      "status, booking_source, day_code, created_at, updated_at) VALUES (?, ?, ?, ?, ?, DATE(?), 'scheduled', "
      "'staff', 'X1', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
      fb_, pickupType_, other, start, start + std::chrono::minutes(30), start);
  const std::string guid = filledCart();
  // Same type and same start as the row above, so the two compete for one place.
  const ordered_json slot = {{"appointment_type_id", pickupType_}, {"scheduled_at_utc", date::format("%FT%TZ", start)}};
  auto res = submit(guid, {{"new_slot", slot}});
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(ordered_json::parse(res.body)["error"], "slot_full");
  // The count of 1 is the other household's row; the failed booking has left none of its own.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE foodbankID = ?", fb_), 1);
  EXPECT_EQ(mirrorRows(guid, "status = 1"), 0);
  // The mode alone would settle on pickup, yet nothing of that is stored when the booking fails.
  EXPECT_TRUE(stored(guid)["fulfillment"].is_null());

  // A free time books, links and returns the appointment.
  const ordered_json free = {{"appointment_type_id", pickupType_},
                             {"scheduled_at_utc", date::format("%FT%TZ", start + std::chrono::hours(2))}};
  res = submit(guid, {{"new_slot", free}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = ordered_json::parse(res.body);
  ASSERT_TRUE(j.contains("appointment"));
  // The id in the cart, the id in the returned appointment and the link on the appointment's row
  // must agree, since booking and linking happen within one submit.
  EXPECT_EQ(j["cart"]["appointmentID"], j["appointment"]["id"]);
  EXPECT_EQ(linkedCart(j["appointment"]["id"].get<int64_t>()), guid);
}

TEST_F(InternalSubmit, LinesNoLongerOrderableOnlineAreListedOncePerItem) {
  const std::string guid = create();
  ASSERT_EQ(put(guid, {{{"itemID", rice_}, {"qty", 1}}, {{"itemID", beans_}, {"qty", 1}}}).status, 200);
  // Two lines of one item (a staff edit can leave them so).
  auto j = stored(guid);
  // The stored lines are now rice, beans, rice, while the answer below must name rice once.
  j["items"].push_back(j["items"][0]);
  (void)core::GetRedis()->Do({"SET", fmt::format("foodbank:{{carts:{}}}:{}", fb_, guid), j.dump(), "KEEPTTL"});
  // The items are changed after the lines were accepted, so only the check made at submit can
  // notice it. A deleted item is reported as "removed", one taken offline as "unavailable".
  world().exec("UPDATE `{s}`.items SET deletedAt = 1 WHERE id = ?", rice_);
  world().exec("UPDATE `{s}`.items SET availableOnline = 0 WHERE id = ?", beans_);
  auto res = submit(guid);
  EXPECT_EQ(res.status, 422) << res.body;
  // The lines are listed in the order in which each item first appears in the cart, with the name
  // for the client to show.
  EXPECT_EQ(res.body, ordered_json({{"error", "cart_revalidation_failed"},
                                    {"lines", {{{"itemID", rice_}, {"name", "Rice"}, {"reason", "removed"}},
                                               {{"itemID", beans_}, {"name", "Beans"}, {"reason", "unavailable"}}}}})
                          .dump());
  EXPECT_EQ(mirrorRows(guid), 1);  // the row of the line change, still at status 0
  EXPECT_EQ(mirrorRows(guid, "status = 1"), 0);

  // An empty cart passes and gets a row without lines.
  const std::string empty = create();
  // The open cart has to be withdrawn first, because a create would hand it out again, together
  // with its lines.
  ASSERT_EQ(call("DELETE", "/carts/" + guid + query()).status, 204);
  const std::string fresh = create();
  res = submit(fresh);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(mirrorRows(fresh, "status = 1"), 1);
  (void)empty;
}

TEST_F(InternalSubmit, ThePackListShowsSubmittedOrdersDueNowAndLater) {
  householdMode("pickup_only");
  settings("optional", "never", std::nullopt);
  // With a lead of 0 days an order falls due on the day of its appointment, which makes tomorrow's
  // order the one that is not yet due. An UPDATE needs an existing row, so it comes after
  // settings().
  world().exec("UPDATE `{s}`.foodbank_appointment_settings SET packing_lead_days = 0 WHERE foodbankID = ?", fb_);
  fixture::Volunteer staff = world().signedIn();
  world().membership(staff.id, fb_);
  // The volunteer at the end of the test is a member without this grant and gets 403, so
  // membership alone does not open the list.
  world().grant(staff.id, fb_, {62});
  const std::string packing = fmt::format("/api/{}/packing", fb_);
  auto res = world().client(staff).get(packing);
  ASSERT_EQ(res.status, 200) << res.body;
  // With no orders both arrays are present and empty.
  EXPECT_EQ(res.body, R"({"due":[],"not_yet_due":[]})");

  // Three members' orders: one for today, one for tomorrow, one without an appointment; a fourth
  // member still shopping.
  std::vector<std::string> guids;
  // Here 1 and 0 are days ahead, -1 stands for a submit without an appointment and -2 for a cart
  // that is never submitted. The guids keep this order, so guids[0] is tomorrow's order and
  // guids[3] the one still shopping.
  for (int days : {1, 0, -1, -2}) {
    // A new member for each round, so that each order has a cart of its own.
    member_ = member(family_);
    const std::string guid = filledCart();
    guids.push_back(guid);
    if (days == -2) continue;
    ordered_json body = {{"fulfillment", "pickup"}};
    if (days >= 0) body["pickup_appointment_id"] = appointment(pickupType_, days);
    ASSERT_EQ(submit(guid, body).status, 200);
  }
  res = world().client(staff).get(packing);
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = ordered_json::parse(res.body);
  // Due are today's order and the one without an appointment, which has no date to wait for and
  // comes after the dated one. The cart still shopping appears in neither list.
  ASSERT_EQ(j["due"].size(), 2u) << res.body;
  EXPECT_EQ(j["due"][0]["cartGUID"], guids[1]);
  EXPECT_EQ(j["due"][0]["appointment"]["kind"], "order_pickup");
  EXPECT_FALSE(j["due"][0].contains("not_yet_due"));
  EXPECT_EQ(j["due"][1]["cartGUID"], guids[2]);
  EXPECT_FALSE(j["due"][1].contains("appointment"));
  ASSERT_EQ(j["not_yet_due"].size(), 1u);
  EXPECT_EQ(j["not_yet_due"][0]["cartGUID"], guids[0]);
  // The flag is true on entries of the later list and left out, not false, on those that are due.
  EXPECT_EQ(j["not_yet_due"][0]["not_yet_due"], true);

  // An expired order comes back from the mirror; without the permission the list is refused.
  (void)core::GetRedis()->Del({fmt::format("foodbank:{{carts:{}}}:{}", fb_, guids[2])});
  res = world().client(staff).get(packing);
  // The count stays 2 although the Redis key of guids[2] was deleted just before.
  EXPECT_EQ(ordered_json::parse(res.body)["due"].size(), 2u);
  fixture::Volunteer other = world().signedIn();
  world().membership(other.id, fb_);
  EXPECT_EQ(world().client(other).get(packing).status, 403);
}

}  // namespace
