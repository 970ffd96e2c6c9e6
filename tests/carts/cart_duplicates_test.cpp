// The duplicate-checkout rules against the real MariaDB: the first rule that fires decides, and the
// cart's lines end up sorted by item id when they were compared with an order.
#include <gtest/gtest.h>

#include <random>

#include "base/clock.h"
#include "carts/cart_checked_out.h"
#include "families/family.h"
#include "orders/order.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::mustExec;

// Runs carts::checkForDuplicateCart against orders stored in a fresh schema with one food bank,
// one household of two members and three items. SetUp fills in the ids that the helpers use:
// order() stores a past order of the household, while cart() only builds a cart in memory. Orders
// are placed by their age, so a test can put one just inside or outside a rule's time window. The
// last test also compares the narrow query for one household with the food bank's wider one, then
// runs the rules over the same rows.
class CartDuplicates : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("carts");
    // The skip returns from SetUp, so without a database neither the inserts below nor the test
    // body run.
    if (!schema) GTEST_SKIP() << schema.error().message;
    // Parents come before children, as each insert needs the id that the one before it returned.
    fb_ = mustExec("INSERT INTO foodbank (Name) VALUES ('Pantry')");
    family_ = mustExec("INSERT INTO family (fbID, LastName) VALUES (?, 'Home')", fb_);
    member_ = mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Mia', ?)", family_);
    sibling_ = mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Sam', ?)", family_);
    for (int i = 0; i < 3; ++i) items_.push_back(mustExec("INSERT INTO items (fbID, name) VALUES (?, 'I')", fb_));
  }
  // An order of the household `ago` seconds ago with the lines; its id.
  int64_t order(int64_t member, int64_t ago, const std::vector<std::pair<int64_t, int64_t>>& lines, double points = 3,
                std::optional<std::string> guid = std::nullopt) {
    // The food bank is taken from the family's row, so an order cannot disagree with its household
    // about it. The member is stored as given and may be the sibling.
    const int64_t id = mustExec(
        "INSERT INTO pointHistory (familyID, foodbankID, time, pointsSpent, memberID, cartUUID) "
        "SELECT id, fbID, ?, ?, ?, ? FROM family WHERE id = ?",
        base::NowUnix() - ago, points, member, guid, family_);
    for (auto [item, qty] : lines) {
      mustExec("INSERT INTO transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", item, id, qty);
    }
    return id;
  }
  carts::Cart cart(const std::vector<std::pair<int64_t, int64_t>>& lines, std::string guid = "") {
    // One generator serves all calls, so carts made without a GUID get different ones and do not
    // match a stored order by GUID by accident.
    static std::mt19937_64 rng{std::random_device{}()};
    carts::Cart c;
    c.CartGUID = guid.empty() ? fmt::format("cart-{}", rng()) : guid;
    c.MemberID = member_;
    // Items is optional: it must hold a list before the loop can push into it, and a call without
    // lines leaves an empty list, not an absent one.
    c.Items.emplace();
    for (auto [item, qty] : lines) c.Items->push_back({.ItemID = item, .Qty = qty});
    return c;
  }

  int64_t fb_ = 0, family_ = 0, member_ = 0, sibling_ = 0;
  std::vector<int64_t> items_;
};

TEST_F(CartDuplicates, TheFirstRuleThatFiresDecides) {
  const int64_t a = items_[0], b = items_[1], c = items_[2];
  struct Case {
    const char* name;
    // The cart comes by reference because a row may need its GUID for the stored order or may mark
    // the cart as recovered before the check.
    std::function<int64_t(carts::Cart&)> arrange;  // the order expected as prior (0: none)
    std::vector<std::pair<int64_t, int64_t>> lines;
    carts::DuplicateConfidence want;
  };
  // The ages sit on both sides of the limits: equal lines count at 9 hours but not at 11, other
  // lines at 90 seconds but not at 180. The last row's order is 300 seconds old, so the short
  // window cannot hide the comparison: {a,1},{a,1} is not summed and so differs from {a,2}.
  const std::vector<Case> cases = {
      {"same GUID, other lines",
       [&](carts::Cart& k) { return order(member_, 20 * 3600, {{c, 9}}, 3, k.CartGUID); },
       {{a, 1}},
       carts::ConfirmedDuplicate},
      {"recovered cart",
       [&](carts::Cart& k) {
         order(member_, 60, {{a, 1}});  // rule 3 would fire too: not consulted
         k.RecoveredFromOrderID = 77;
         return int64_t{77};
       },
       {{a, 1}},
       carts::PossibleDuplicate},
      {"same lines in another order, 9 hours ago",
       [&](carts::Cart&) { return order(member_, 9 * 3600, {{b, 2}, {a, 1}}); },
       {{a, 1}, {b, 2}},
       carts::ConfirmedDuplicate},
      {"same lines 11 hours ago", [&](carts::Cart&) { order(member_, 11 * 3600, {{a, 1}}); return int64_t{0}; },
       {{a, 1}}, carts::NotDuplicate},
      {"other lines 90 seconds ago", [&](carts::Cart&) { return order(member_, 90, {{c, 1}}); }, {{a, 1}},
       carts::PossibleDuplicate},
      {"other lines 3 minutes ago", [&](carts::Cart&) { order(member_, 180, {{c, 1}}); return int64_t{0}; }, {{a, 1}},
       carts::NotDuplicate},
      {"same lines by another member of the household",
       [&](carts::Cart&) { order(sibling_, 60, {{a, 1}}); return int64_t{0}; }, {{a, 1}}, carts::NotDuplicate},
      {"same lines, no points spent",
       [&](carts::Cart&) { order(member_, 60, {{a, 1}}, 0); return int64_t{0}; }, {{a, 1}}, carts::NotDuplicate},
      {"one item on two lines against one merged line, 5 minutes ago",
       [&](carts::Cart&) { order(member_, 300, {{a, 2}}); return int64_t{0}; }, {{a, 1}, {a, 1}},
       carts::NotDuplicate},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this an order from an earlier row, some only 60 seconds old, could fire a rule in
    // the next one.
    mustExec("DELETE FROM pointHistory WHERE familyID = ?", family_);
    auto k = cart(tc.lines);
    const int64_t prior = tc.arrange(k);
    auto r = carts::checkForDuplicateCart(fb_, family_, k);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(carts::String(r->confidence), carts::String(tc.want));
    // A missing prior order reads as 0, which is what arrange returns when it expects none. The
    // recovered row expects 77, the number set on the cart, and not the id of the order it stored.
    EXPECT_EQ(r->prior ? r->prior->ID : 0, prior);
  }
}

TEST_F(CartDuplicates, ComparedLinesStaySortedByItem) {
  const int64_t a = items_[0], b = items_[1];
  order(member_, 3600, {{a, 1}, {b, 2}});
  // The cart starts in the reverse order, so finding a in front afterwards shows that the check
  // sorted the caller's own list and not a copy. The order is an hour old, so the match comes from
  // its lines.
  auto k = cart({{b, 2}, {a, 1}});
  auto r = carts::checkForDuplicateCart(fb_, family_, k);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->confidence, carts::ConfirmedDuplicate);
  ASSERT_EQ(k.Items->size(), 2u);
  EXPECT_EQ((*k.Items)[0].ItemID, a);
  EXPECT_EQ((*k.Items)[1].ItemID, b);
  // A value outside the enumeration still gets a name, the one of the harmless outcome.
  EXPECT_EQ(carts::String(static_cast<carts::DuplicateConfidence>(9)), "NotDuplicate");
}

// Rule 3 reads only the household's orders: the same rows, in the same order, as the food bank's
// orders of the window filtered to the household, and so the same outcome.
TEST_F(CartDuplicates, TheHouseholdsOrdersAreTheFoodBanksFilteredToIt) {
  const int64_t a = items_[0], b = items_[1];
  const int64_t neighbours = mustExec("INSERT INTO family (fbID, LastName) VALUES (?, 'Next door')", fb_);
  const int64_t neighbour = mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Nia', ?)", neighbours);
  const int64_t otherFB = mustExec("INSERT INTO foodbank (Name) VALUES ('Other')");
  const int64_t faraway = mustExec("INSERT INTO family (fbID, LastName) VALUES (?, 'Far')", otherFB);
  // Unlike order(), this takes an absolute time and any household, so that rows can lie exactly on
  // a window's edge.
  const auto row = [](int64_t family, int64_t member, int64_t at, double points) {
    return mustExec(
        "INSERT INTO pointHistory (familyID, foodbankID, time, pointsSpent, memberID) "
        "SELECT id, fbID, ?, ?, ? FROM family WHERE id = ?",
        at, points, member, family);
  };
  const auto line = [](int64_t order, int64_t item, int64_t qty) {
    mustExec("INSERT INTO transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", item, order, qty);
  };
  // Runs both queries over one window, keeps the wide one's rows of the family and compares the
  // two lists as text, position by position, so a different order fails too. It returns the number
  // of rows, so that callers can tell a real match from two empty lists.
  const auto familyRows = [&](int64_t family, int64_t start, int64_t end) {
    auto all = orders::GetFilteredOrdersForFB_DB(start, end, fb_, /*includeZero=*/false, {}, {});
    // A function that returns a value cannot use ASSERT, so a failed query is recorded here and
    // then read as an empty list.
    EXPECT_TRUE(all) << all.error().message;
    std::vector<std::string> old;
    for (const auto& o : all.value_or(std::vector<orders::Order>{})) {
      if (o.FamilyID == family) old.push_back(fmt::format("{} {} {} {}", o.ID, o.UnixTime, o.MemberID, o.PointsSpent));
    }
    auto narrowed = orders::GetSpendingOrdersOfFamilyInFB_DB(start, end, fb_, family);
    EXPECT_TRUE(narrowed) << narrowed.error().message;
    std::vector<std::string> now;
    for (const auto& o : narrowed.value_or(std::vector<orders::Order>{})) {
      now.push_back(fmt::format("{} {} {} {}", o.ID, o.UnixTime, o.MemberID, o.PointsSpent));
    }
    EXPECT_EQ(now, old);
    return now.size();
  };

  // The clock is read once, so all rows and windows below share the same edges.
  const int64_t now = base::NowUnix(), start = now - 10 * 3600, end = now + 60;
  // The household: both ends of the window and just outside them, a zero-points order, a sibling's.
  row(family_, member_, start - 1, 3);
  row(family_, member_, start, 3);
  // The five seconds keep this order inside the window when the check runs a little later than the
  // clock reading above.
  line(row(family_, member_, start + 5, 3), a, 1);
  row(family_, member_, start + 600, 0);
  line(row(family_, sibling_, now - 3600, 2), b, 1);
  line(row(family_, member_, end, 4), b, 2);
  row(family_, member_, end + 1, 3);
  // Another household of the food bank with the same lines a moment ago, and a household elsewhere.
  line(row(neighbours, neighbour, now - 30, 3), a, 1);
  // This order carries member_, the same member as the cart, so only its food bank keeps it from
  // matching below.
  line(row(faraway, member_, now - 30, 3), a, 1);

  // The four are the orders at start, at start + 5, the sibling's and the one at end. Those at
  // start - 1 and end + 1 fall outside, and the one without points is left out.
  EXPECT_EQ(familyRows(family_, start, end), 4u);
  EXPECT_EQ(familyRows(neighbours, start, end), 1u);
  EXPECT_EQ(familyRows(faraway, start, end), 0u);
  // The sum is larger than each of the three ids, so it stands for a household that does not
  // exist.
  EXPECT_EQ(familyRows(family_ + neighbours + faraway, start, end), 0u);
  // A window of a single second still finds its order, as both ends are included.
  EXPECT_EQ(familyRows(family_, end + 1, end + 1), 1u);
  EXPECT_EQ(familyRows(family_, end + 2, end + 2), 0u);

  // What the rules make of it: an order near the window's start has the cart's lines; the one at its
  // end (one minute ahead) has other lines but lies inside the two minutes.
  struct Case {
    const char* name;
    int64_t family;
    std::vector<std::pair<int64_t, int64_t>> lines;
    carts::DuplicateConfidence want;
  };
  // No order holds {a,5}, so the second row falls through to the order at end. That one lies 60
  // seconds ahead, an age of -60, and still counts as recent.
  const std::vector<Case> cases = {
      {"the household, the lines of an order near the window's start", family_, {{a, 1}}, carts::ConfirmedDuplicate},
      {"the household, other lines", family_, {{a, 5}}, carts::PossibleDuplicate},
      {"the neighbours, whose order has the same lines", neighbours, {{a, 1}}, carts::NotDuplicate},
      {"a household of another food bank", faraway, {{a, 1}}, carts::NotDuplicate},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto k = cart(tc.lines);
    auto r = carts::checkForDuplicateCart(fb_, tc.family, k);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(carts::String(r->confidence), carts::String(tc.want));
  }
}

}  // namespace
