// Held stock meeting outflow and time, in-process against the real MariaDB and Redis: the outflow
// guard's plan and its confirmed demotions with the booking and deadline work, the demotion
// notices grouped per requester, and the hold expiry sweep with its lock, run twice at once.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/redis.h"
#include "database/database.h"
#include "partners/holds.h"
#include "partners/jobs.h"
#include "partners/links.h"
#include "partners/ops/ops.h"
#include "partners/partners.h"
#include "partners/routes/status_email.h"
#include "support/fixture.h"

namespace {

// One call of the status mail hook as recordMail saw it; the hook's second argument is not kept.
struct Mail {
  std::string to, heading, message;
  std::vector<std::string> details;
};
// Guards mails, since the sweep test sends from two threads at once.
std::mutex mailMu;
std::vector<Mail> mails;
void recordMail(const std::string& to, const std::string&, const std::string& heading, const std::string& message,
                const std::vector<std::string>& details) {
  std::lock_guard lock(mailMu);
  mails.push_back({to, heading, message, details});
}

// Sets up held stock for one food bank and records the partner mails instead of sending them.
// Tests build requests, holds and bookings as plain rows, call the guard, the notices or the sweep
// in-process, then read the rows and the recorded mails back. The mail hook and the list behind it
// are shared by the whole process, so SetUp installs and empties them and TearDown restores the
// real sender.
class PartnerHeldStock : public fixture::WorldTest<"partners"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    partners::sendCommunityPartnerStatusEmailWithDetails.store(recordMail);
    partners::SetPartnerNameReaders(partners::inventoryNameReaders());
    {
      // The list outlives each test; without clearing it, the exact mail counts would include
      // those of an earlier test.
      std::lock_guard lock(mailMu);
      mails.clear();
    }
    fb = world().foodbank();
  }
  void TearDown() override {
    partners::sendCommunityPartnerStatusEmailWithDetails.store(partners::deliverCommunityPartnerStatusEmail);
  }
  // An agency with an address on an approved link and one APPROVED request of it.
  int64_t request(int64_t agency, std::string_view status = "APPROVED") const {
    // IGNORE lets a test call this several times for one agency: a link that collides with the
    // existing one is skipped, and only the request is new.
    world().exec("INSERT IGNORE INTO {s}.requester_donor_link (foodbank_id, requester_type, requester_id, "
                 "requester_display_name, requester_email, status) VALUES (?, 'agency_org', ?, 'A', ?, 'APPROVED')",
                 fb, agency, address(agency));
    return world().exec("INSERT INTO {s}.community_partner_request (foodbank_id, requester_type, requester_id, status) "
                        "VALUES (?, 'agency_org', ?, ?)",
                        fb, agency, status);
  }
  // Depends on the agency's id alone, so mailsTo() can pick out an agency's mails without reading
  // the link.
  static std::string address(int64_t agency) { return fmt::format("a{}@example.org", agency); }
  // qty is what was asked for and allocated the part of it set aside; the difference is
  // back-ordered. createdAt decides which hold is demoted first, and pack 0 is the base unit,
  // which guard() is given as nullopt.
  int64_t hold(int64_t req, int64_t item, int64_t pack, int64_t qty, int64_t allocated, int64_t createdAt,
               std::optional<int64_t> deadline = std::nullopt) const {
    return world().exec("INSERT INTO {s}.community_partner_reservation (foodbank_id, request_id, item_id, "
                        "pack_definition_id, qty, allocated_qty, status, pickup_deadline, created_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, 'ACTIVE', ?, ?)",
                        fb, req, item, pack, qty, allocated, deadline, createdAt);
  }
  void booking(int64_t req) const {
    world().exec("INSERT INTO {s}.community_partner_pickup_booking (foodbank_id, request_id, pickup_slot_id, "
                 "pickup_date, pickups, status) VALUES (?, ?, 1, '2030-01-01', 1, 'BOOKED')",
                 fb, req);
  }
  int64_t allocated(int64_t h) const {
    return world().count("SELECT allocated_qty FROM {s}.community_partner_reservation WHERE id = ?", h);
  }
  int64_t deadline(int64_t h) const {
    // NULL reads as -1, so a cleared deadline can be told from the 1 that some holds start with.
    return world().count("SELECT COALESCE(pickup_deadline, -1) FROM {s}.community_partner_reservation WHERE id = ?", h);
  }
  // Runs the guard for one unit in a transaction of its own, committed.
  std::optional<partners::OutflowDemotionWarning> guard(int64_t item, std::optional<int64_t> pack, int64_t onHand,
                                                        int64_t removed, bool confirm) const {
    // Commits for an unconfirmed plan too, so a write made by mistake would be visible to the
    // checks that follow.
    auto tx = database::GetTx();
    EXPECT_TRUE(tx);
    auto w = partners::checkAndDemoteForOutflow_TX(*tx, fb, item, pack, onHand, removed, confirm);
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    EXPECT_TRUE(tx->Commit());
    // No value means either no warning or a failed call; the failure has already been reported
    // above.
    return w ? *w : std::nullopt;
  }
  std::vector<Mail> mailsTo(int64_t agency) const {
    std::lock_guard lock(mailMu);
    std::vector<Mail> out;
    for (const auto& m : mails) {
      if (m.to == address(agency)) out.push_back(m);
    }
    return out;
  }
  int64_t fb = 0;
};

TEST_F(PartnerHeldStock, GuardDemotesNewestFirstAndCancelsOneBooking) {
  const int64_t item = fixture::freshID();
  const int64_t r1 = request(fixture::freshID()), r2 = request(fixture::freshID());
  const int64_t a = hold(r1, item, 0, 5, 5, 100);
  const int64_t b = hold(r2, item, 0, 3, 3, 200, 1);
  const int64_t b2 = hold(r2, item, 0, 2, 2, 300, 1);  // newest: demoted first
  // Its 4 must not count towards the 10 allocated in the base unit. It shares r2 with the demoted
  // holds, though, so cancelling the booking reaches its deadline.
  const int64_t otherUnit = hold(r2, item, 7, 4, 4, 50, 1);
  booking(r2);

  // 10 allocated, 6 left: a shortfall of 4 over the newest holds; nothing written unconfirmed.
  auto w = guard(item, std::nullopt, 6, 0, false);
  ASSERT_TRUE(w);
  // The shortfall of 4 is taken newest first: b2 gives its 2 and keeps 0, b gives 2 of its 3 and
  // keeps 1, and a is not reached. The plan mentions no booking, as nothing has been cancelled
  // yet.
  EXPECT_EQ(nlohmann::ordered_json(*w),
            nlohmann::ordered_json::parse(fmt::format(
                R"({{"item_id":{},"pack_definition_id":null,"shortfall_qty":4,"affected_holds":[)"
                R"({{"reservation_id":{},"request_id":{},"demoted_by":2,"remaining_allocated_qty":0}},)"
                R"({{"reservation_id":{},"request_id":{},"demoted_by":2,"remaining_allocated_qty":1}}]}})",
                item, b2, r2, b, r2)));
  EXPECT_EQ(allocated(b2), 2);
  // Exactly as much left as is allocated, 10 against 10, counts as covered.
  EXPECT_FALSE(guard(item, std::nullopt, 10, 0, false));  // covered: no warning
  EXPECT_FALSE(guard(item, 99, 0, 5, false));             // a unit without holds

  const int64_t before = base::NowUnix();
  auto done = guard(item, std::nullopt, 6, 0, true);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->AffectedHolds.size(), 2u);
  // Both demoted holds belong to r2, which has one booking, so only the first of them reports the
  // cancellation.
  EXPECT_TRUE(done->AffectedHolds[0].BookingCancelled);
  EXPECT_FALSE(done->AffectedHolds[1].BookingCancelled);
  EXPECT_EQ(allocated(b2), 0);
  EXPECT_EQ(allocated(b), 1);
  EXPECT_EQ(allocated(a), 5);
  // No longer fully allocated, b loses its deadline of 1.
  EXPECT_EQ(deadline(b), -1);
  // Demotion lowers only the allocated part: b still asks for 3, with 1 set aside and 2
  // back-ordered.
  EXPECT_EQ(world().count("SELECT qty FROM {s}.community_partner_reservation WHERE id = ?", b), 3);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_pickup_booking WHERE request_id = ? AND status = "
                          "'CANCELLED' AND cancelled_reason = 'CASCADE_DEMOTE'",
                          r2),
            1);
  // The request's remaining fully allocated hold waits the food bank's days from now.
  EXPECT_GE(deadline(otherUnit), before + 3 * 86400);
  EXPECT_LE(deadline(otherUnit), base::NowUnix() + 3 * 86400);

  // Only back-ordered holds left: a warning with no hold to give back, and nothing written.
  const int64_t bare = fixture::freshID();
  // 4 wanted, none allocated. Removing 2 from 0 on hand leaves -2, a shortfall of 0 - (-2) = 2.
  // The hold's mere presence is enough for a warning, whereas unit 99 above, with no holds, gave
  // none.
  hold(r1, bare, 0, 4, 0, 1);
  auto empty = guard(bare, std::nullopt, 0, 2, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ShortfallQty, 2);
  EXPECT_TRUE(empty->AffectedHolds.empty());
}

TEST_F(PartnerHeldStock, DemotionNoticesOneMailPerRequesterInRequestOrder) {
  const int64_t item = world().exec("INSERT INTO {s}.items (fbID, name) VALUES (?, 'Beans')", fb);
  // An empty name makes the notice fall back to the item's number.
  const int64_t nameless = world().exec("INSERT INTO {s}.items (fbID, name) VALUES (?, '')", fb);
  const int64_t kase = world().exec(
      "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor) VALUES (?, ?, 'Case', 6)", fb, item);
  // A deleted pack is left out of the notice, which then names the item alone.
  const int64_t gone = world().exec(
      "INSERT INTO {s}.pack_definitions (fbID, item_id, name, base_factor, deletedAt) VALUES (?, ?, 'Old', 6, 1)", fb,
      item);
  const int64_t agency = fixture::freshID(), other = fixture::freshID();
  // The order of creation matters: early has to come first in the mail although the warnings
  // mention late first.
  const int64_t early = request(agency), late = request(agency), theirs = request(other);
  using partners::DemotedHold;
  using partners::OutflowDemotionWarning;
  // Holds 1 and 2 share request, item and pack, so they become one line of 2 + 3 = 5. Request
  // 999999999 stands for one that is not found; it must add no line and not stop the other
  // notices.
  std::vector<std::optional<OutflowDemotionWarning>> warnings{
      std::nullopt,
      OutflowDemotionWarning{.ItemID = item, .PackDefinitionID = kase, .ShortfallQty = 5,
                             .AffectedHolds = {{.ReservationID = 1, .RequestID = late, .DemotedBy = 2},
                                               {.ReservationID = 2, .RequestID = late, .DemotedBy = 3},
                                               {.ReservationID = 3, .RequestID = theirs, .DemotedBy = 1}}},
      OutflowDemotionWarning{.ItemID = nameless, .ShortfallQty = 1,
                             .AffectedHolds = {{.ReservationID = 4, .RequestID = early, .DemotedBy = 1,
                                                .BookingCancelled = true}}},
      OutflowDemotionWarning{.ItemID = item, .PackDefinitionID = gone, .ShortfallQty = 1,
                             .AffectedHolds = {{.ReservationID = 5, .RequestID = early, .DemotedBy = 1},
                                               {.ReservationID = 6, .RequestID = 999999999, .DemotedBy = 1}}},
  };
  partners::notifyPartnersOfHoldDemotions(fb, warnings);
  auto mine = mailsTo(agency);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].heading, "Stock reserved for you is no longer set aside");
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(mine[0].message.rfind("Some of the stock we had reserved for you was needed elsewhere", 0), 0u);
  // Lines are grouped by request. Within early, Beans precedes the nameless item although its
  // warning came later, and the cancelled appointment follows the stock lines.
  const std::vector<std::string> want{
      fmt::format("Order #{} \u2014 Beans: 1 no longer reserved", early),
      fmt::format("Order #{} \u2014 Item #{}: 1 no longer reserved", early, nameless),
      fmt::format("Order #{} \u2014 your booked pickup appointment has been cancelled. Please book a new time once "
                  "the order is ready.",
                  early),
      fmt::format("Order #{} \u2014 Beans (Case): 5 no longer reserved", late),
  };
  EXPECT_EQ(mine[0].details, want);
  auto theirsMail = mailsTo(other);
  ASSERT_EQ(theirsMail.size(), 1u);
  // This requester has a single order affected, and the message itself names it.
  EXPECT_NE(theirsMail[0].message.find(fmt::format("order #{} was needed", theirs)), std::string::npos);

  // Nothing to tell: no mail.
  partners::notifyPartnersOfHoldDemotions(fb, std::vector<std::optional<OutflowDemotionWarning>>{
                                                  std::nullopt, OutflowDemotionWarning{.ItemID = item}});
  // Still the one mail from the first call: a warning without affected holds sends nothing.
  EXPECT_EQ(mailsTo(agency).size(), 1u);
}

TEST_F(PartnerHeldStock, ExpirySweepExpiresHoldsThenTheRequestOnce) {
  ASSERT_TRUE(core::GetRedis());
  const int64_t agency = fixture::freshID();
  const int64_t req = request(agency);
  const int64_t now = base::NowUnix();
  const int64_t item = fixture::freshID();
  // Three due holds on one request, so that two expiries leave it with active holds and the third
  // leaves none.
  const int64_t h1 = hold(req, item, 0, 1, 1, 1, now - 100);
  const int64_t h2 = hold(req, item, 0, 1, 1, 2, now - 100);
  const int64_t h3 = hold(req, item, 0, 1, 1, 3, now - 100);
  booking(req);
  // A deadline far ahead is not due; neither is a hold without one.
  const int64_t later = request(agency);
  const int64_t notDue = hold(later, item, 0, 1, 1, 4, now + 3600);
  hold(later, item, 0, 2, 1, 5);

  // Another instance holds the food bank's key: nothing expires here.
  const std::string key = fmt::format("foodbank:reservationSweepLock:{}", fb);
  auto redis = core::GetRedis();
  // The expiry frees the key by itself should the test stop before the DEL below.
  ASSERT_TRUE(redis->Do({"SET", key, "424242", "EX", "60"}));
  auto skipped = partners::sweepExpiredHoldsForFB_DB(fb);
  ASSERT_TRUE(skipped) << skipped.error().message;
  // A lock held elsewhere is no error: the sweep succeeds with a count of 0.
  EXPECT_EQ(*skipped, 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_reservation WHERE request_id = ? AND status = "
                          "'ACTIVE'",
                          req),
            3);
  // Left in place, the key would make the passes below skip as well, and the total would stay 0.
  ASSERT_TRUE(redis->Do({"DEL", key}));

  // Two passes at once: each hold expires once, and one mail per expired hold.
  int total = 0;
  std::mutex mu;
  std::vector<std::thread> passes;
  for (int i = 0; i < 2; ++i) {
    passes.emplace_back([&] {
      // Two threads with two tries make four passes. One that finds the lock taken adds 0, so the
      // sum is 3 however the holds are split between them.
      for (int tries = 0; tries < 2; ++tries) {
        auto n = partners::sweepExpiredHoldsForFB_DB(fb);
        // ASSERT returns from the lambda only: it ends this thread's tries, and the thread is
        // still joined.
        ASSERT_TRUE(n) << n.error().message;
        // Taken after the sweep, so that it protects the sum without keeping the sweeps from
        // overlapping.
        std::lock_guard lock(mu);
        total += *n;
      }
    });
  }
  for (auto& t : passes) t.join();
  EXPECT_EQ(total, 3);
  for (int64_t h : {h1, h2, h3}) {
    EXPECT_EQ(world().count("SELECT status = 'EXPIRED' FROM {s}.community_partner_reservation WHERE id = ?", h), 1);
  }
  EXPECT_EQ(world().count("SELECT status = 'EXPIRED' FROM {s}.community_partner_request WHERE id = ?", req), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM {s}.community_partner_pickup_booking WHERE request_id = ? AND "
                          "cancelled_reason = 'CASCADE_EXPIRE'",
                          req),
            1);
  EXPECT_EQ(world().count("SELECT status = 'ACTIVE' FROM {s}.community_partner_reservation WHERE id = ?", notDue), 1);
  auto got = mailsTo(agency);
  // Mails are kept in sending order: the first two holds expire as part of the request, and the
  // last one takes the request with it.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].heading, "Part of your request expired");
  EXPECT_EQ(got[1].heading, "Part of your request expired");
  EXPECT_EQ(got[2].heading, "Your request expired");
  // The key is gone after the passes.
  auto left = redis->Do({"EXISTS", key});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->integer, 0);

  // A deadline of this very second is not due; a request that is no longer APPROVED keeps its status.
  const int64_t submitted = request(agency, "SUBMITTED");
  // One second ahead, so if the clock ticks once before the call, the deadline equals the current
  // time and is still not past.
  const int64_t edge = hold(submitted, item, 0, 1, 1, 6, base::NowUnix() + 1);
  EXPECT_FALSE(*partners::expireHoldIfDue_DB(fb, edge));
  world().exec("UPDATE {s}.community_partner_reservation SET pickup_deadline = ? WHERE id = ?", base::NowUnix() - 1,
               edge);
  EXPECT_TRUE(*partners::expireHoldIfDue_DB(fb, edge));
  // The first call already expired the hold, so a repeat finds nothing to do and reports false.
  EXPECT_FALSE(*partners::expireHoldIfDue_DB(fb, edge));
  EXPECT_EQ(world().count("SELECT status = 'SUBMITTED' FROM {s}.community_partner_request WHERE id = ?", submitted), 1);
}

}  // namespace
