// The order routes through the real binary: the history with its window, points and tag filters and
// everything attached, the detail, the guard, edits with their line changes and points check, the
// month replays of a move across months, and deletion.
#include <gtest/gtest.h>

#include <thread>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "support/fixture.h"
#include "support/race.h"

namespace {

using nlohmann::ordered_json;

// Seeds rows straight into the database, then sends requests over HTTP as the tenant's staff and
// checks both the answer and the rows left behind. SetUp gives a test one food bank with one
// household, one member and two items; the helpers add orders, lines and tags to them. The helpers
// write with SQL rather than through the routes, so a test can build states such as an order of
// another food bank. In the SQL given to the world object, `{s}` takes the place of the schema
// name.
class OrderRoutes : public fixture::WorldTest<"orders_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so without
    // this check the seeding below would go on without a usable world.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = t().tenant({15, 52, 24});
    fam_ = t().household(tenant_.fb, {.lastName = "Okafor"});
    member_ = t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, email) VALUES ('Ada', ?, 'ada@example.org')",
                       fam_);
    rice_ = item("Rice", 2.5);
    beans_ = item("Beans", 1);
  }
  // The stock of 40 is the figure the edit test compares with later; the point value is today's
  // price, from which an edit's expected total is worked out.
  int64_t item(const std::string& name, double points) const {
    return t().exec("INSERT INTO `{s}`.items (fbID, name, pointValue, currentInventory, autoTrackInventory, weightKG) "
                    "VALUES (?, ?, ?, 40, 1, 0.5)",
                    tenant_.fb, name, points);
  }
  // Every order is written with 50 points before and 50 - spent after, whatever came earlier, so a
  // row still showing 50 has not been replayed. The row is selected from the household: passing
  // another food bank's household makes a foreign order, and 0 means the test's own household.
  int64_t order(int64_t time, double spent, std::optional<int64_t> member, int64_t family = 0) const {
    // The food bank column as the checkout writes it: the household's.
    return t().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, pointsBefore, pointsAfter, memberID, "
        "volunteerID) SELECT id, fbID, ?, ?, 50, ?, ?, ? FROM `{s}`.family WHERE id = ?",
        time, spent, 50 - spent, member, tenant_.staff.id, family ? family : fam_);
  }
  void line(int64_t orderID, int64_t itemID, int64_t qty) const {
    t().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", itemID, orderID,
             qty);
  }
  int64_t orderTag(const std::string& name) const {
    return t().exec("INSERT INTO `{s}`.tags (foodbankID, entityType, name, color) VALUES (?, 'order', ?, '#112233')",
                    tenant_.fb, name);
  }
  void tagOrder(int64_t tagID, int64_t orderID) const {
    t().exec("INSERT INTO `{s}`.tag_instances (tagID, entityID, origin, appliedBy) VALUES (?, ?, 0, ?)", tagID, orderID,
             tenant_.staff.id);
  }
  // The path is always under the test's own food bank, so asking for a foreign order here tests
  // the order guard and not the food bank in the URL.
  testsupport::HttpResponse call(const std::string& method, const std::string& path, const fixture::Body& body = {}) const {
    return t().client(tenant_.staff).call(method, fmt::format("/api/{}{}", tenant_.fb, path), body);
  }
  // Keeps the order of the response, so comparing with a list of ids checks the sorting as well as
  // the contents.
  static std::vector<int64_t> ids(const ordered_json& list) {
    std::vector<int64_t> out;
    for (const auto& o : list) out.push_back(o["id"].get<int64_t>());
    return out;
  }

  fixture::Tenant tenant_;
  int64_t fam_ = 0, member_ = 0, rice_ = 0, beans_ = 0;
};

TEST_F(OrderRoutes, HistoryWindowPointsAndTagFilters) {
  const int64_t t0 = 1'800'000'000;
  // Ids are handed out as a, b, zero but the times run a, zero, b, so the expected lists can tell
  // sorting by time from sorting by id. Both a and b sit exactly on the window's edges, which must
  // count as inside.
  const int64_t a = order(t0, 5, member_), b = order(t0 + 100, 3, member_), zero = order(t0 + 50, 0, member_);
  // An order with no points and no member: it must be listed with the zero-point orders although
  // there is no member to attach.
  const int64_t reset = order(t0 + 60, 0, std::nullopt);
  order(t0 + 101, 9, member_);  // after the window
  const int64_t big = orderTag("Big"), fresh = orderTag("Fresh"), gone = orderTag("Gone");
  // Order a ends up with Big and Fresh, order b with Big and Gone.
  tagOrder(big, a);
  tagOrder(fresh, a);
  tagOrder(big, b);
  tagOrder(gone, b);
  const std::string window = fmt::format("/orders?startTime={}&endTime={}", t0, t0 + 100);

  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  // Repeated tag parameters must all match: Big and Fresh leave a alone, as b lacks Fresh. One
  // notTag match is enough to drop an order: Fresh drops a and Gone drops b, so nothing is left.
  // An empty tag value is ignored. The zero-point flag accepts TRUE and a 1 with spaces around it,
  // while yes counts as off and is no error.
  const Case cases[] = {
      {"", {a, b}},
      {"&includeZeroPointOrders=TRUE", {a, zero, reset, b}},
      {"&includeZeroPointOrders=%201%20", {a, zero, reset, b}},
      {"&includeZeroPointOrders=yes", {a, b}},
      {fmt::format("&tag={}&tag={}", big, fresh), {a}},
      {fmt::format("&tag=&tag={}", big), {a, b}},
      {fmt::format("&notTag={}&notTag={}", fresh, gone), {}},
      {fmt::format("&tag={}&notTag={}", big, gone), {a}},
  };
  for (const auto& c : cases) {
    auto r = call("GET", window + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(ids(fixture::json(r)), c.want) << c.query;
  }
  // Hexadecimal times are answered with a list, not with the 400 that abc gets; it is empty
  // because the seeded orders lie far later.
  EXPECT_EQ(call("GET", fmt::format("/orders?startTime=0x10&endTime=0x20")).body, "[]");
  // A bad time is refused with an empty body, while a bad tag filter below names its error in
  // JSON.
  auto bad = call("GET", "/orders?startTime=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  // Several tags are passed by repeating the parameter; a comma-separated value is not an integer
  // and is refused as a whole.
  auto comma = call("GET", fmt::format("{}&tag={},{}", window, big, fresh));
  EXPECT_EQ(comma.status, 400);
  EXPECT_EQ(fixture::json(comma), (ordered_json{{"error", "tag filter must be integer tag IDs"}}));
  EXPECT_EQ(fixture::json(call("GET", window + "&notTag=x")),
            (ordered_json{{"error", "notTag filter must be integer tag IDs"}}));
  // Another food bank's orders never show.
  auto other = t().tenant({15});
  // The same window read by the other food bank's staff under their own path is empty, although
  // the first food bank has orders in it.
  EXPECT_EQ(t().client(other.staff).get(fmt::format("/api/{}{}", other.fb, window)).body, "[]");
  EXPECT_EQ(t().client(t().tenant({}).staff).get(fmt::format("/api/{}/orders", tenant_.fb)).status, 403);
}

// One day of the food bank's own calendar: the window from its midnight to the next one's second
// before holds the orders of those local hours only, whatever the UTC date, with their households.
TEST_F(OrderRoutes, OneLocalDayAcrossMidnight) {
  const auto* zone = date::locate_zone("America/Toronto");
  t().exec("UPDATE `{s}`.foodbank SET timezone = 'America/Toronto' WHERE id = ?", tenant_.fb);
  // Converting a local day with the zone gives whole seconds since the epoch, the unit of the
  // order times. Toronto changes its clocks at 2 in the morning, so these midnights exist exactly
  // once and the conversion is unambiguous.
  const auto midnight = [&](int d) {
    return zone->to_sys(date::local_days{date::year{2027} / 3 / d}).time_since_epoch().count();
  };
  // One second is taken off because the end of the window is inclusive; with the bare midnight the
  // next day's first order would be listed too.
  const int64_t dayStart = midnight(10), dayEnd = midnight(11) - 1;  // local 10 March, 05:00 UTC onwards
  const int64_t second = t().household(tenant_.fb, {.lastName = "Second"});
  order(dayStart - 1, 4, member_);                       // 23:59:59 the evening before
  const int64_t first = order(dayStart, 4, member_);     // 00:00:00
  // Its UTC time is 04:59:59 on 11 March, so a filter by UTC date would lose it. It belongs to the
  // second household, which shows that an order gets its own household and not its neighbour's.
  const int64_t late = order(dayEnd, 2, std::nullopt, second);  // 23:59:59, after UTC midnight
  order(dayEnd + 1, 4, member_);                         // 00:00:00 the next day
  auto other = t().tenant({15});
  const int64_t theirs = t().household(other.fb);
  order(dayStart + 60, 4, std::nullopt, theirs);         // another food bank's, same hours

  auto r = call("GET", fmt::format("/orders?startTime={}&endTime={}", dayStart, dayEnd));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = fixture::json(r);
  EXPECT_EQ(ids(list), (std::vector<int64_t>{first, late}));
  // The comparison above does not stop the test on failure, so the size is asserted before the two
  // elements are indexed.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["family"]["id"], fam_);
  EXPECT_EQ(list[1]["family"]["id"], second);
}

TEST_F(OrderRoutes, ListAndDetailAttachWhatTheyMust) {
  const int64_t t0 = 1'800'100'000;
  const int64_t o = order(t0, 6, member_);
  line(o, rice_, 2);
  line(o, beans_, 1);
  // Four requested against two given, so a mix-up of the two lists would show in the quantities.
  t().exec("INSERT INTO `{s}`.orderRequestedItems (pointHistoryID, itemID, qty) VALUES (?, ?, 4)", o, rice_);
  const int64_t tag = orderTag("Checked");
  tagOrder(tag, o);
  t().exec("UPDATE `{s}`.tags SET deletedAt = NOW() WHERE id = ?", tag);  // a deleted tag still shows
  // Soft deletion works in opposite ways on the two routes: the list keeps a deleted member and
  // drops a deleted household, the detail drops the member and keeps the household.
  t().exec("UPDATE `{s}`.members SET deleted_at = NOW() WHERE id = ?", member_);

  // Start and end are the same second, which still finds the order because both ends are
  // inclusive.
  auto list = fixture::json(call("GET", fmt::format("/orders?startTime={}&endTime={}", t0, t0)));
  ASSERT_EQ(list.size(), 1u);
  const auto& l = list[0];
  EXPECT_EQ(l["items"].size(), 2u);
  EXPECT_EQ(l["items"][0]["point_history_id"], o);
  EXPECT_EQ(l["items"][0]["item"]["name"].is_string(), true);
  EXPECT_EQ(l["requested_items"][0]["qty"], 4);
  // Requested items report 0 here although their row was stored with the order's id; the given
  // items above carry the real id.
  EXPECT_EQ(l["requested_items"][0]["point_history_id"], 0);
  // No packing rows were written for this order, and the key is then absent rather than an empty
  // list.
  EXPECT_FALSE(l.contains("packed_items"));
  EXPECT_EQ(l["family"]["lastName"], "Okafor");
  EXPECT_TRUE(l["member"].contains("deleted_at")) << l["member"].dump();
  EXPECT_EQ(l["volunteer"]["id"], tenant_.staff.id);
  EXPECT_EQ(l["tags"][0]["tagName"], "Checked");
  EXPECT_EQ(l["tags"][0]["tagColor"], "#112233");

  auto detail = fixture::json(call("GET", fmt::format("/orders/{}", o)));
  EXPECT_FALSE(detail.contains("member"));  // the detail attaches live members only
  EXPECT_EQ(detail["items"].size(), 2u);
  EXPECT_EQ(detail["tags"].size(), 1u);
  EXPECT_FALSE(detail.contains("weight_override_kg"));

  // A soft-deleted household: listed without it, the detail shows it.
  t().exec("UPDATE `{s}`.family SET deleted_at = NOW() WHERE id = ?", fam_);
  list = fixture::json(call("GET", fmt::format("/orders?startTime={}&endTime={}", t0, t0)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("family"));
  EXPECT_TRUE(fixture::json(call("GET", fmt::format("/orders/{}", o))).contains("family"));
}

TEST_F(OrderRoutes, GuardRefusesBadMissingAndForeignOrders) {
  auto other = t().tenant({15});
  const int64_t theirs = order(1'800'200'000, 4, std::nullopt, t().household(other.fb));
  const int64_t mine = order(1'800'200'000, 4, member_);
  struct Case {
    std::string method, path;
    int status;
  };
  // An order of another food bank and an id that does not exist get the same 401 with an empty
  // body, so the answer does not tell whether the order exists. Only a malformed id gets 400.
  const Case cases[] = {
      {"GET", "/orders/12abc", 400},
      {"GET", fmt::format("/orders/{}", theirs), 401},
      {"GET", fmt::format("/orders/{}", theirs + 1'000'000), 401},
      {"DELETE", fmt::format("/orders/{}", theirs), 401},
      {"GET", fmt::format("/orders/{}", mine), 200},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.path;
    }
  }
  // The refused DELETE must have left the foreign row in place.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE id = ?", theirs), 1);
}

TEST_F(OrderRoutes, EditWritesLinesAndReportsPointMismatch) {
  const int64_t when = 1'800'300'000;
  const int64_t o = order(when, 6, member_);
  line(o, rice_, 2);
  line(o, beans_, 1);
  const int64_t oil = item("Oil", 3);
  // This table has no order id: the row belongs to the order through the same household and the
  // same time, so the time must equal the order's for the edit to find it.
  t().exec("INSERT INTO `{s}`.specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (?, ?, ?, 2)", rice_,
           fam_, when);
  // Builds a complete edit, in which volunteer 0 is sent on purpose and must be stored as sent.
  // There is no bags field, and the stored value is then expected to be 0.
  auto body = [&](int64_t member, ordered_json items, double spent) {
    return ordered_json{{"family_id", fam_},   {"member_id", member}, {"volunteerID", 0},
                        {"unix_time", when},   {"points_spent", spent}, {"points_before", 50},
                        {"points_after", 50 - spent}, {"items", std::move(items)}};
  };
  // Moving the order to another member is refused and changes nothing.
  EXPECT_EQ(call("PUT", fmt::format("/orders/{}", o), body(member_ + 1, ordered_json::array(), 0)).status, 501);
  // The refused body carried no lines and 0 points, so an edit that had been applied would show
  // here as 0 instead of 6.
  EXPECT_EQ(t().count("SELECT pointsSpent FROM `{s}`.pointHistory WHERE id = ?", o), 6);
  // A line of another food bank's item is refused.
  auto other = t().tenant({});
  const int64_t foreign =
      t().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Theirs', 1)", other.fb);
  EXPECT_EQ(call("PUT", fmt::format("/orders/{}", o),
                 body(member_, ordered_json::array({{{"itemID", foreign}, {"qty", 1}}}), 1))
                .status,
            400);

  // Rice goes to 4, beans go, oil comes; 4 x 2.5 + 1 x 3 = 13 at today's prices, 10 submitted.
  const ordered_json lines = ordered_json::array({{{"itemID", rice_}, {"qty", 4}}, {{"itemID", oil}, {"qty", 1}}});
  auto r = call("PUT", fmt::format("/orders/{}", o), body(member_, lines, 10));
  // The mismatch does not block the edit: it is accepted, the submitted 10 is stored, and the
  // computed 13 appears only in the audit entry.
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(t().count("SELECT qty FROM `{s}`.transaction_history WHERE pointHistoryID = ? AND itemID = ?", o, rice_), 4);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.transaction_history WHERE pointHistoryID = ? AND itemID = ?", o,
                      beans_),
            0);
  EXPECT_EQ(t().count("SELECT qty FROM `{s}`.transaction_history WHERE pointHistoryID = ? AND itemID = ?", o, oil), 1);
  // The special item row follows the line's new quantity, from 2 to 4.
  EXPECT_EQ(t().count("SELECT qty FROM `{s}`.specialItemHistory WHERE idSpecialItem = ? AND familyID = ?", rice_, fam_),
            4);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE id = ? AND volunteerID = 0 AND bagsOfFood = 0 "
                      "AND pointsSpent = 10",
                      o),
            1);
  EXPECT_EQ(t().count("SELECT currentInventory FROM `{s}`.items WHERE id = ?", rice_), 40);  // stock untouched
  EXPECT_EQ(t().auditCount(tenant_.fb, "UPDATE",
                           fmt::format("Order {} update: points_spent mismatch (expected 13.00, submitted 10.00) — may "
                                       "reflect a price change since original order",
                                       o)),
            1);
  // The same again is a success and needs no audit entry of its own kind beyond the mismatch.
  EXPECT_EQ(call("PUT", fmt::format("/orders/{}", o), body(member_, lines, 13)).status, 202);
}

TEST_F(OrderRoutes, MoveAcrossMonthsReplaysBothMonths) {
  t().exec("UPDATE `{s}`.family SET MonthlyPoints = 100, PointsAvailable = 100 WHERE id = ?", fam_);
  // This year's March holds two orders, April one (the replay works on the current year's months);
  // the first March order moves to 1 April.
  const auto year = date::year_month_day{date::floor<date::days>(std::chrono::system_clock::now())}.year();
  // Noon keeps the date the same in any time zone less than twelve hours from UTC, so the orders
  // stay in their intended months. The other times are whole days away: 21 days back is 10 March,
  // one day on is 1 April.
  const int64_t march31 = std::chrono::duration_cast<std::chrono::seconds>(
                              (date::sys_days{year / 3 / 31} + std::chrono::hours(12)).time_since_epoch())
                              .count();
  const int64_t march10 = march31 - 21 * 86400;
  const int64_t april1 = march31 + 86400;
  const int64_t april5 = march31 + 5 * 86400;
  const int64_t moved = order(march31, 10, member_);
  const int64_t stays = order(march10, 20, member_);
  const int64_t later = order(april5, 5, member_);
  // The edit submits 0 before and 0 after, values the replay has to overwrite.
  auto r = call("PUT", fmt::format("/orders/{}", moved),
                ordered_json{{"family_id", fam_}, {"member_id", member_}, {"volunteerID", tenant_.staff.id},
                             {"unix_time", april1}, {"points_spent", 10}, {"points_before", 0},
                             {"points_after", 0}, {"items", ordered_json::array()}});
  ASSERT_EQ(r.status, 202) << r.body;
  // Both months are replayed from the month's quota (every row was written with 50 before): April in
  // time order, the moved order first, and March with the one order it has left.
  auto before = [&](int64_t id) { return t().count("SELECT pointsBefore FROM `{s}`.pointHistory WHERE id = ?", id); };
  auto after = [&](int64_t id) { return t().count("SELECT pointsAfter FROM `{s}`.pointHistory WHERE id = ?", id); };
  // The differences alone would prove little: the seeded 50 and 30 of the remaining March order
  // already differ by its 20 points. Ruling out 50 shows that the row was rewritten. If April
  // starts at 100, the moved order runs 100 to 90 and the later one 90 to 85.
  EXPECT_NE(before(moved), 50);
  EXPECT_EQ(after(moved), before(moved) - 10);
  EXPECT_EQ(before(later), after(moved));
  EXPECT_EQ(after(later), before(later) - 5);
  EXPECT_NE(before(stays), 50);
  EXPECT_EQ(after(stays), before(stays) - 20);
}

TEST_F(OrderRoutes, DeleteRemovesTheOrderAndItsLines) {
  const int64_t when = 1'800'400'000;
  const int64_t o = order(when, 5, member_);
  line(o, rice_, 2);
  t().exec("INSERT INTO `{s}`.specialItemHistory (idSpecialItem, familyID, unixTime, qty) VALUES (?, ?, ?, 2)", rice_,
           fam_, when);
  t().exec("INSERT INTO `{s}`.orderRequestedItems (pointHistoryID, itemID, qty) VALUES (?, ?, 2)", o, rice_);
  t().exec("INSERT INTO `{s}`.packingListItems (cartID, itemID, qty) VALUES (?, ?, 2)", o, rice_);
  const int64_t tag = orderTag("Kept");
  tagOrder(tag, o);
  auto r = call("DELETE", fmt::format("/orders/{}", o));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE id = ?", o), 0);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.transaction_history WHERE pointHistoryID = ?", o), 0);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.orderRequestedItems WHERE pointHistoryID = ?", o), 0);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.specialItemHistory WHERE familyID = ?", fam_), 0);
  // Packing rows and tag links outlive the order, unlike its lines, requested items and special
  // item history.
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.packingListItems WHERE cartID = ?", o), 1);
  EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE entityID = ?", o), 1);
  // Once deleted, the order gets the same 401 as one that never existed.
  EXPECT_EQ(call("DELETE", fmt::format("/orders/{}", o)).status, 401);
  // The household route replays the current month; another food bank's household is refused.
  EXPECT_EQ(call("GET", fmt::format("/family/{}/recalculatePoints", fam_)).status, 202);
  auto other = t().tenant({});
  EXPECT_EQ(call("GET", fmt::format("/family/{}/recalculatePoints", t().household(other.fb))).status, 403);
}

TEST_F(OrderRoutes, ADeleteWaitingForAnEditRemovesTheLinesTheEditAdded) {
  // The test needs its own connection, as the edit's transaction has to stay open while the DELETE
  // runs through the server.
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  const std::string schema = t().schema();
  const int64_t when = 1'800'500'000;
  const int64_t oil = item("Oil", 3);
  for (int round = 0; round < 3; ++round) {
    const int64_t o = order(when + round, 5, member_);
    line(o, rice_, 2);
    // An edit as it writes: the order's row locked, then the line it adds.
    auto edit = (*db)->Begin();
    ASSERT_TRUE(edit);
    // The row lock is held until the commit, and the DELETE must wait for it before it reads or
    // removes the order's lines.
    ASSERT_TRUE(edit->Query(fmt::format("SELECT id FROM `{}`.pointHistory WHERE id = ? FOR UPDATE", schema), o));
    ASSERT_TRUE(edit->Exec(
        fmt::format("INSERT INTO `{}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, 1)", schema), oil,
        o));
    testsupport::HttpResponse res;
    std::thread deleter([&] { res = call("DELETE", fmt::format("/orders/{}", o)); });
    // Confirms that the DELETE is really blocked; otherwise it might run wholly after the commit
    // and the round would prove nothing.
    const bool waited = testsupport::awaitRowLockWait(schema);
    // The commit has to come before the join, since the DELETE cannot finish while the lock is
    // held.
    ASSERT_TRUE(edit->Commit());
    deleter.join();
    // Checked only after the join, because a fatal assertion returns at once and destroying a
    // thread that is still joinable ends the process. The join also makes the response complete
    // before it is read.
    ASSERT_TRUE(waited) << "round " << round << ": " << res.status << " " << res.body;
    EXPECT_EQ(res.status, 202) << "round " << round << ": " << res.body;
    EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE id = ?", o), 0) << "round " << round;
    // The count covers both the rice line seeded beforehand and the oil line the edit added; a
    // DELETE that worked from lines read before its wait would leave the oil behind.
    EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.transaction_history WHERE pointHistoryID = ?", o), 0)
        << "round " << round;
  }
}

}  // namespace
