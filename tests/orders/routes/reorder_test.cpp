// Repeating an earlier order through the real binary: the staff-reorder cart with the order's
// given lines, and the orders that cannot be repeated.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "carts/cart_index.h"
#include "core/redis.h"
#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

// Drives the reorder route over HTTP against orders written straight into the tables. SetUp makes
// a tenant, a household with one member and two items; a test adds orders with order(), posts them
// through reorder(), then reads the answer, the cart in Redis and the rows.
class Reorder : public fixture::WorldTest<"internal_order", fixture::Server::suite> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before world() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = world().tenant({77});
    family_ = world().household(tenant_.fb);
    member_ = world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", family_);
    rice_ = item("Rice");
    beans_ = item("Beans");
  }
  int64_t item(const std::string& name) const {
    return world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, ?, 1)", tenant_.fb, name);
  }
  int64_t order(std::optional<int64_t> member, const std::vector<std::pair<int64_t, int64_t>>& lines) const {
    // Times run 1'800'000'001, 1'800'000'002 and so on, so no two orders of a test share one. An
    // absent member is stored as NULL.
    const int64_t id = world().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, pointsBefore, pointsAfter, memberID, volunteerID) "
        "VALUES (?, ?, 3, 10, 7, ?, ?)",
        family_, 1'800'000'000 + ++orders_, member, tenant_.staff.id);
    for (auto [itemID, qty] : lines) {
      world().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", itemID, id,
                   qty);
    }
    return id;
  }
  testsupport::HttpResponse reorder(int64_t orderID) const {
    return world().client(tenant_.staff).call("POST", fmt::format("/api/{}/orders/{}/reorder", tenant_.fb, orderID));
  }
  // An index that cannot be read gives -1, so a failed read cannot pass for "no carts".
  int64_t openCarts() const {
    auto ids = carts::GetCartIDsForFoodbank(tenant_.fb);
    return ids ? static_cast<int64_t>(ids->size()) : -1;
  }

  fixture::Tenant tenant_;
  int64_t family_ = 0, member_ = 0, rice_ = 0, beans_ = 0;
  // Mutable because order() is const and still counts.
  mutable int orders_ = 0;
};

TEST_F(Reorder, TheNewCartRepeatsTheGivenLinesAsASubmittedStaffReorder) {
  // Rice comes twice on purpose: merging by item would give two lines with 6 of rice, not three
  // with 2, 1 and 4.
  const int64_t source = order(member_, {{rice_, 2}, {beans_, 1}, {rice_, 4}});
  auto res = reorder(source);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string guid = ordered_json::parse(res.body)["cartGUID"];
  // Doubled braces print as single ones: food bank 12 gives foodbank:{carts:12}: and then the
  // GUID.
  auto stored = core::GetRedis()->Get(fmt::format("foodbank:{{carts:{}}}:{}", tenant_.fb, guid));
  ASSERT_TRUE(stored);
  auto cart = ordered_json::parse(*stored);
  EXPECT_EQ(cart["status"], 1);
  EXPECT_EQ(cart["onlineOrder"], false);
  EXPECT_EQ(cart["foodbankInitiatedReorder"], true);
  EXPECT_EQ(cart["memberID"], member_);
  ASSERT_EQ(cart["items"].size(), 3u);
  EXPECT_EQ(cart["items"][0]["itemID"], rice_);
  EXPECT_EQ(cart["items"][0]["qty"], 2);
  EXPECT_EQ(cart["items"][1]["item"]["name"], "Beans");
  EXPECT_EQ(cart["items"][2]["qty"], 4);
  // The source order is as it was.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.transaction_history WHERE pointHistoryID = ?", source), 3);

  // Without given lines: an empty reorder cart.
  res = reorder(order(member_, {}));
  ASSERT_EQ(res.status, 200) << res.body;
}

TEST_F(Reorder, OrdersThatCannotBeRepeatedLeaveNoCart) {
  const int64_t deletedMember = world().exec(
      "INSERT INTO `{s}`.members (FirstName, FamilyID, deleted_at) VALUES ('Gone', ?, UTC_TIMESTAMP())", family_);
  const int64_t otherFB = world().foodbank();
  // The order itself belongs to this tenant's household; only the item on its line is foreign.
  const int64_t foreignItem =
      world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Elsewhere', 1)", otherFB);
  struct Case {
    const char* name;
    int64_t order;
    int status;
  };
  const std::vector<Case> cases = {{"no member", order(std::nullopt, {{rice_, 1}}), 500},
                                   {"deleted member", order(deletedMember, {{rice_, 1}}), 500},
                                   {"another food bank's item", order(member_, {{foreignItem, 1}}), 500}};
  for (const Case& k : cases) {
    auto res = reorder(k.order);
    EXPECT_EQ(res.status, k.status) << k.name;
    EXPECT_EQ(res.body, "") << k.name;
  }
  // Read after all three cases, so a cart left behind by any of them shows here.
  EXPECT_EQ(openCarts(), 0);
  fixture::Volunteer other = world().signedIn();
  world().membership(other.id, tenant_.fb);
  // Staff got 500 for this same order, so the 403 shows that permission is decided before the
  // order's own failure.
  EXPECT_EQ(world().client(other).call("POST", fmt::format("/api/{}/orders/{}/reorder", tenant_.fb, cases[0].order))
                .status,
            403);
}

}  // namespace
