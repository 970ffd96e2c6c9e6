// Partner requests and stock holds in-process against the real MariaDB: request creation and its
// refusals, the status machine, hold allocation in both inventory modes, release, and two
// approvals racing for one item's stock.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "database/database.h"
#include "partners/ops/ops.h"
#include "partners/partners.h"
#include "support/fixture.h"

namespace {

using partners::RequestLineItemInput;

// Runs partner requests and stock holds directly against the database, with SetUp taking a
// foodbank for each test. The helpers insert items, packs and lots with plain SQL, so a test fixes
// the stock exactly and then calls the partners functions on it. Checks look at the returned value
// and, where it matters, at the stored rows too. Holds go through placeTestHold, which commits
// each one so that the next hold, or another thread's, finds it counted.
class PartnerRequests : public fixture::WorldTest<"partners"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before world() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fb = world().foodbank();
  }
  // The active pool is the item's own currentInventory column, separate from the lots in the
  // inventory table. It defaults to 0 so that only tests about the pool have to think of it.
  int64_t item(int64_t activePool = 0) const {
    return world().exec("INSERT INTO {s}.items (fbID, name, currentInventory) VALUES (?, ?, ?)", fb,
                        fixture::uniqueName("Item "), activePool);
  }
  // A pack counts as deleted when deletedAt is not 0; the row itself stays, so its ID can still be
  // sent in a request.
  int64_t pack(int64_t itemID, int64_t factor, bool deleted = false) const {
    return world().exec(
        "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor, deletedAt) VALUES (?, ?, ?, ?, ?)", fb,
        itemID, fixture::uniqueName("Case "), factor, deleted ? 1 : 0);
  }
  // qty is in the lot's own unit: packs when packID is set, base units when it is null. With
  // expires left at 0 the lot has no expiry date and the near-expiry window does not touch it.
  void lot(int64_t itemID, int64_t qty, std::optional<int64_t> packID, int64_t expires = 0) const {
    world().exec("INSERT INTO {s}.inventory (itemID, FoodBankID, qty, expire_date, pack_unit_id) VALUES (?, ?, ?, ?, ?)",
                 itemID, fb, qty, expires, packID);
  }
  void mode(std::string_view m) const { world().exec("UPDATE {s}.foodbank SET inventory_mode = ? WHERE id = ?", m, fb); }
  int64_t fb = 0;
};

TEST_F(PartnerRequests, CreationRefusesBadLinesAndWritesNothing) {
  const int64_t it = item();
  const int64_t live = pack(it, 6);
  const int64_t gone = pack(it, 12, /*deleted=*/true);
  // This item belongs to a second foodbank, so its ID exists but must not be accepted for fb.
  const int64_t foreign = world().exec("INSERT INTO {s}.items (fbID, name) VALUES (?, 'x')", world().foodbank());
  struct Case {
    const char* name;
    std::vector<RequestLineItemInput> lines;
    base::Error want;
  };
  // The zero quantity follows a valid line on purpose: the whole request must be refused, not just
  // cut down to its good lines. A pack of 0 is refused as well, because callers name the base unit
  // by leaving the pack out, although 0 is what the table stores for it.
  const Case cases[] = {
      {"no lines", {}, partners::ErrRequestNoLineItems},
      {"zero after a good line", {{it, std::nullopt, 2}, {it, std::nullopt, 0}}, partners::ErrRequestInvalidQty},
      {"negative", {{it, live, -1}}, partners::ErrRequestInvalidQty},
      {"foreign item", {{foreign, std::nullopt, 1}}, partners::ErrRequestItemNotForFoodbank},
      {"pack given as 0", {{it, 0, 1}}, partners::ErrRequestInvalidPackUnit},
      {"deleted pack", {{it, gone, 1}}, partners::ErrRequestInvalidPackUnit},
  };
  for (const auto& c : cases) {
    auto r = partners::createRequest_DB(fb, "agency_org", 7, false, c.lines);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_request WHERE foodbank_id = ?", fb), 0);
}

// Follows one request from creation through storage to JSON. Its two identical base-unit lines
// must stay two rows, so lines are not merged by item and unit.
TEST_F(PartnerRequests, BaseUnitStoredAsZeroAndSentAsNull) {
  const int64_t it = item();
  const int64_t cs = pack(it, 6);
  auto r = partners::createRequest_DB(fb, "foodbank", 9, true,
                                      {{it, std::nullopt, 2}, {it, std::nullopt, 2}, {it, cs, 1}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_request_line_item WHERE request_id = ? "
                          "AND pack_definition_id = 0",
                          r->ID),
            2);
  auto read = partners::getRequestByID_DB(r->ID, fb);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->LineItems.size(), 3u);
  nlohmann::ordered_json j = *read;
  EXPECT_EQ(j["status"], "SUBMITTED");
  EXPECT_EQ(j["pickup_cost"], 1);
  EXPECT_TRUE(j["line_items"][0]["pack_definition_id"].is_null());
  EXPECT_EQ(j["line_items"][2]["pack_definition_id"], cs);
  EXPECT_FALSE(j["line_items"][0].contains("resolved_price"));
  EXPECT_FALSE(j.contains("fulfillments"));

  // Reading by ID is bound to the foodbank: the right ID under another foodbank gives not found,
  // as if the row did not exist.
  EXPECT_EQ(partners::getRequestByID_DB(r->ID, fb + 100000).error(), partners::ErrRequestNotFound);
  EXPECT_TRUE(partners::getRequestByIDForRequester_DB(r->ID, "foodbank", 9));
  // Requester type and ID identify the requester together, so ID 9 under the other type must not
  // see the request.
  EXPECT_FALSE(partners::getRequestByIDForRequester_DB(r->ID, "agency_org", 9));

  // Children of many requests come grouped per request.
  auto other = partners::createRequest_DB(fb, "foodbank", 9, false, {{it, std::nullopt, 1}});
  ASSERT_TRUE(other);
  std::vector<partners::CommunityPartnerRequest> list{*r, *other};
  // Emptied so that the three lines counted below can only come from attachRequestChildren_DB.
  list[0].LineItems.clear();
  auto db = database::GetDB(true);
  ASSERT_TRUE(db);
  ASSERT_TRUE(partners::attachRequestChildren_DB(**db, list));
  EXPECT_EQ(list[0].LineItems.size(), 3u);
  EXPECT_EQ(list[1].LineItems.size(), 1u);
}

// Each case takes a new request, walks it along path with moves that must succeed, then tries the
// one move under test. A refused move must leave the stored status as it was.
TEST_F(PartnerRequests, StatusMachine) {
  const int64_t it = item();
  struct Case {
    std::vector<std::string> path;  // moves before the tested one
    std::string to;
    bool ok;
  };
  // PICKED_UP may go back to APPROVED, while REJECTED and EXPIRED cannot reach it. Status names
  // are case-sensitive, so "approved" is an unknown status and not a spelling of APPROVED.
  const Case cases[] = {
      {{}, "APPROVED", true},
      {{}, "PICKED_UP", false},
      {{"APPROVED", "PICKED_UP"}, "APPROVED", true},
      {{"REJECTED"}, "APPROVED", false},
      {{"CANCELLED"}, "SUBMITTED", false},
      {{"APPROVED", "EXPIRED"}, "APPROVED", false},
      {{}, "approved", false},
  };
  for (const auto& c : cases) {
    auto r = partners::createRequest_DB(fb, "agency_org", 3, false, {{it, std::nullopt, 1}});
    ASSERT_TRUE(r);
    // Follows the last accepted status, which is both the Previous value expected from the tested
    // move and the status that must remain when it is refused.
    std::string expectPrev = "SUBMITTED";
    for (const auto& s : c.path) {
      ASSERT_TRUE(partners::transitionRequestStatus_DB(r->ID, fb, s)) << s;
      expectPrev = s;
    }
    auto t = partners::transitionRequestStatus_DB(r->ID, fb, c.to);
    EXPECT_EQ(bool(t), c.ok) << c.to;
    const bool unknown = !partners::requestTransitions().contains(c.to);
    // An unknown status is refused before the row is read: no previous status comes back.
    EXPECT_EQ(t.Previous, unknown ? "" : expectPrev) << c.to;
    if (!c.ok) {
      EXPECT_EQ(*t.Err, partners::ErrRequestIllegalTransition) << c.to;
    }
    EXPECT_EQ(partners::getRequestByID_DB(r->ID, fb)->Status, c.ok ? c.to : expectPrev);
  }
  auto r = partners::createRequest_DB(fb, "agency_org", 3, false, {{it, std::nullopt, 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*partners::transitionRequestStatus_DB(r->ID, fb + 100000, "APPROVED").Err, partners::ErrRequestNotFound);
}

// Places one hold in a transaction of its own.
base::Result<partners::CommunityPartnerReservation> placeTestHold(int64_t fb, int64_t itemID, std::optional<int64_t> unit,
                                                         int64_t qty, bool force = false) {
  // The transaction opens inside the function, so a caller that retries gets a new one for each
  // attempt. On an error the function returns before Commit.
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto h = partners::placeHold_TX(*tx, fb, 1, std::nullopt, itemID, unit, qty, force);
  if (!h) return h;
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return h;
}

// Each case stocks one item, places the earlier holds, then checks how much of the last hold is
// allocated. Too little stock is no error: the hold is still placed, with the shortfall
// back-ordered.
TEST_F(PartnerRequests, HoldAllocationInBothModes) {
  const int64_t now = base::NowUnix();
  struct Case {
    const char* name;
    const char* mode;
    int64_t factor;     // of the hold's unit; 0: the base unit
    int64_t lotQty;     // one lot in the hold's unit
    int64_t baseLot;    // one lot in base units
    int64_t nearLot;    // a near-expired lot in the hold's unit
    int64_t activePool;
    bool poolCounts;
    std::vector<std::pair<int64_t, int64_t>> held;  // earlier holds in the unit: qty, forced back-order
    int64_t qty;
    bool force;
    int64_t wantAllocated;
  };
  // Earlier holds count by requested quantity: 10 packs less 2 and 2 leave 6, though the forced
  // hold got nothing. In SIMPLE mode stock is shared in base units: 23 units make 3 packs of 6,
  // and 2 units less one held pack of 4 give -2, which allocates 0. In PACKAGED mode the active
  // pool serves only the base unit, so a pool of 40 gives no pack of 6.
  const Case cases[] = {
      {"packaged: requested qty of active holds counts", "PACKAGED", 12, 10, 0, 0, 0, false, {{2, 0}, {2, 1}}, 8, false, 6},
      {"simple: rounds down", "SIMPLE", 6, 0, 23, 0, 0, false, {}, 5, false, 3},
      {"simple: negative free floors", "SIMPLE", 4, 0, 2, 0, 0, false, {{1, 1}}, 1, false, 0},
      {"forced back-order", "PACKAGED", 0, 0, 50, 0, 0, false, {}, 3, true, 0},
      {"near-expired lot left out", "PACKAGED", 0, 0, 2, 9, 0, false, {}, 5, false, 2},
      {"packaged: pool only for the base unit", "PACKAGED", 0, 0, 0, 0, 4, true, {}, 3, false, 3},
      {"packaged: pool never for a pack", "PACKAGED", 6, 0, 0, 0, 40, true, {}, 3, false, 0},
      {"packaged: pool off", "PACKAGED", 0, 0, 0, 0, 4, false, {}, 3, false, 0},
  };
  for (const auto& c : cases) {
    // A new foodbank per case keeps the mode, the pool preference and earlier holds from leaking
    // into the next one.
    fb = world().foodbank();
    mode(c.mode);
    if (c.poolCounts) {
      // IGNORE lets this pass when the type row is already there, so the case does not depend on
      // what the schema was seeded with.
      world().exec("INSERT IGNORE INTO {s}.prefrence_types (id, name, description, scope) "
                   "VALUES (8, 'Include active pool', '', 'FOODBANK')");
      world().exec("INSERT INTO {s}.prefrence_overrides (prefrenceType, foodbankID, override) VALUES (8, ?, 1)", fb);
    }
    const int64_t it = item(c.activePool);
    const std::optional<int64_t> unit = c.factor ? std::optional<int64_t>(pack(it, c.factor)) : std::nullopt;
    if (c.lotQty) lot(it, c.lotQty, unit);
    if (c.baseLot) lot(it, c.baseLot, std::nullopt);
    if (c.nearLot) lot(it, c.nearLot, unit, now + 86400);
    for (auto [q, forced] : c.held) ASSERT_TRUE(placeTestHold(fb, it, unit, q, forced != 0)) << c.name;
    auto h = placeTestHold(fb, it, unit, c.qty, c.force);
    ASSERT_TRUE(h) << c.name << ": " << h.error().message;
    EXPECT_EQ(h->AllocatedQty, c.wantAllocated) << c.name;
    EXPECT_EQ(h->IsBackOrdered(), c.wantAllocated < c.qty) << c.name;
    // A pickup deadline is set only when the hold is allocated in full; a partly filled one, such
    // as 3 of 5, has none yet.
    EXPECT_EQ(h->PickupDeadline.has_value(), c.wantAllocated == c.qty) << c.name;
    EXPECT_EQ(world().count("SELECT allocated_qty FROM {s}.community_partner_reservation WHERE id = ?", h->ID),
              c.wantAllocated)
        << c.name;
  }
}

TEST_F(PartnerRequests, DeadlineAndRelease) {
  const int64_t it = item();
  lot(it, 10, std::nullopt);
  world().exec("UPDATE {s}.foodbank SET pickup_deadline_days = 0 WHERE id = ?", fb);
  const int64_t before = base::NowUnix();
  auto h = placeTestHold(fb, it, std::nullopt, 2);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->PickupDeadline);
  // With pickup_deadline_days at 0 a default of 3 days applies: 3 * 86400 = 259200 seconds. The
  // clock is read before and after the hold, since the second may change in between.
  EXPECT_GE(*h->PickupDeadline, before + 259200);
  EXPECT_LE(*h->PickupDeadline, base::NowUnix() + 259200);

  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  EXPECT_EQ(partners::releaseHold_TX(*tx, fb + 100000, h->ID).error(), partners::ErrReservationNotFound);
  ASSERT_TRUE(partners::releaseHold_TX(*tx, fb, h->ID));
  // The second release runs in the same transaction, so it must see the first one's uncommitted
  // change and refuse.
  EXPECT_EQ(partners::releaseHold_TX(*tx, fb, h->ID).error(), partners::ErrReservationAlreadyClosed);
  ASSERT_TRUE(tx->Commit());
  auto read = partners::getReservationByID_DB(h->ID, fb);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Status, "RELEASED");
  EXPECT_FALSE(read->PickupDeadline);
  // Release clears the deadline but keeps the allocated quantity on the row, so a reader must look
  // at Status to know whether the stock is still held.
  EXPECT_EQ(read->AllocatedQty, 2);
  for (const char* closed : {"EXPIRED", "FULFILLED"}) {
    // Inserted directly because the test needs holds already in a closed status, without going
    // through the steps that lead there.
    const int64_t id = world().exec(
        "INSERT INTO {s}.community_partner_reservation (foodbank_id, request_id, item_id, qty, allocated_qty, status) "
        "VALUES (?, 1, ?, 1, 1, ?)",
        fb, it, closed);
    auto t = database::GetTx();
    ASSERT_TRUE(t);
    EXPECT_EQ(partners::releaseHold_TX(*t, fb, id).error(), partners::ErrReservationAlreadyClosed) << closed;
  }
}

// Six threads ask for 3 units each, 18 in all, from a lot of 10. Whatever the order, the
// allocations must be 3, 3, 3, 1, 0 and 0.
TEST_F(PartnerRequests, ConcurrentHoldsNeverShareAUnit) {
  mode("PACKAGED");
  const int64_t it = item();
  lot(it, 10, std::nullopt);
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Lock errors are expected when transactions compete for one item, so the whole transaction
      // is run again rather than counted as a failure.
      auto h = database::retryTxOnLockErr([&] { return placeTestHold(fb, it, std::nullopt, 3); });
      if (!h) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // SUM over integers yields a DECIMAL in MariaDB; the cast turns it back into an integer for
  // count(). More than 10 would mean a unit was given out twice, less that free stock was left
  // unallocated.
  EXPECT_EQ(world().count("SELECT CAST(SUM(allocated_qty) AS SIGNED) FROM {s}.community_partner_reservation "
                          "WHERE foodbank_id = ? AND item_id = ?",
                          fb, it),
            10);
}

}  // namespace
