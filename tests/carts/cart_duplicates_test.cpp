// The duplicate-checkout rules against the real MariaDB: the first rule that fires decides, and the
// cart's lines end up sorted by item id when they were compared with an order.
#include <gtest/gtest.h>

#include <random>

#include "base/clock.h"
#include "carts/cart_checked_out.h"
#include "families/family.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::mustExec;

class CartDuplicates : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("carts");
    if (!schema) GTEST_SKIP() << schema.error().message;
    fb_ = mustExec("INSERT INTO foodbank (Name) VALUES ('Pantry')");
    family_ = mustExec("INSERT INTO family (fbID, LastName) VALUES (?, 'Home')", fb_);
    member_ = mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Mia', ?)", family_);
    sibling_ = mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Sam', ?)", family_);
    for (int i = 0; i < 3; ++i) items_.push_back(mustExec("INSERT INTO items (fbID, name) VALUES (?, 'I')", fb_));
  }
  // An order of the household `ago` seconds ago with the lines; its id.
  int64_t order(int64_t member, int64_t ago, const std::vector<std::pair<int64_t, int64_t>>& lines, double points = 3,
                std::optional<std::string> guid = std::nullopt) {
    const int64_t id = mustExec(
        "INSERT INTO pointHistory (familyID, time, pointsSpent, memberID, cartUUID) VALUES (?, ?, ?, ?, ?)", family_,
        base::NowUnix() - ago, points, member, guid);
    for (auto [item, qty] : lines) {
      mustExec("INSERT INTO transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", item, id, qty);
    }
    return id;
  }
  carts::Cart cart(const std::vector<std::pair<int64_t, int64_t>>& lines, std::string guid = "") {
    static std::mt19937_64 rng{std::random_device{}()};
    carts::Cart c;
    c.CartGUID = guid.empty() ? fmt::format("cart-{}", rng()) : guid;
    c.MemberID = member_;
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
    std::function<int64_t(carts::Cart&)> arrange;  // the order expected as prior (0: none)
    std::vector<std::pair<int64_t, int64_t>> lines;
    carts::DuplicateConfidence want;
  };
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
    mustExec("DELETE FROM pointHistory WHERE familyID = ?", family_);
    auto k = cart(tc.lines);
    const int64_t prior = tc.arrange(k);
    auto r = carts::checkForDuplicateCart(fb_, family_, k);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(carts::String(r->confidence), carts::String(tc.want));
    EXPECT_EQ(r->prior ? r->prior->ID : 0, prior);
  }
}

TEST_F(CartDuplicates, ComparedLinesStaySortedByItem) {
  const int64_t a = items_[0], b = items_[1];
  order(member_, 3600, {{a, 1}, {b, 2}});
  auto k = cart({{b, 2}, {a, 1}});
  auto r = carts::checkForDuplicateCart(fb_, family_, k);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->confidence, carts::ConfirmedDuplicate);
  ASSERT_EQ(k.Items->size(), 2u);
  EXPECT_EQ((*k.Items)[0].ItemID, a);
  EXPECT_EQ((*k.Items)[1].ItemID, b);
  EXPECT_EQ(carts::String(static_cast<carts::DuplicateConfidence>(9)), "NotDuplicate");
}

}  // namespace
