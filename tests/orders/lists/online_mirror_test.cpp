// The online order mirror through real cart writes against the real Redis and MariaDB: which carts
// it keeps, milestones that keep their first value, deletion and restore, the lines of a submit, and
// rebuilding expired carts (once, by two loaders at a time, and into the staff cart list).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/random.h"
#include "carts/cart.h"
#include "carts/cart_index.h"
#include "core/redis.h"
#include "database/database.h"
#include "families/family.h"
#include "orders/lists/cart_lists.h"
#include "orders/lists/online_mirror.h"
#include "orders/online_orders.h"
#include "appointments/appointment.h"
#include "foodbanks/foodbank.h"
#include <date/date.h>
#include <date/tz.h>
#include "orders/lists/online_world.h"
#include "support/fixture.h"

namespace {

// Adds a second item and helpers that drive a cart through its life: newCart stores it, write and
// submit change it, expire removes the Redis copy, and row and lineCount read what MariaDB holds
// for its GUID.
class OnlineMirror : public onlinetest::OnlineOrdersWorld {
 protected:
  void SetUp() override {
    OnlineOrdersWorld::SetUp();
    // A skip or fatal failure in the base set-up only returns to this point, so the insert would
    // otherwise run against a world that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    beans_ = world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Beans', 3)", fb_);
  }

  // A cart of the member, stored once (no mirror: new carts are not written through it).
  carts::Cart newCart(bool online, bool reorder = false) {
    carts::Cart c;
    c.MemberID = member_;
    c.OnlineOrder = online;
    c.FoodbankInitiatedReorder = reorder;
    c.Created = c.LastUpdated = base::Now() - std::chrono::minutes(5);
    // Saving also fills in CartGUID on c itself, which the other helpers use to find the cart. The
    // returned guid is used only for the check.
    auto guid = c.SaveToRedis(fb_);
    EXPECT_TRUE(guid) << guid.error().message;
    return c;
  }
  // Changes the cart in memory only; a later write or submit stores it. The lines are worth 2 x 2
  // + 1 x 3 = 7 points.
  void withLines(carts::Cart& c) {
    c.Items = std::vector<carts::ItemInCart>{
        {.ItemID = rice_, .Item = inventory::Item{.ID = rice_, .FbID = fb_, .Name = "Rice", .PointValue = 2}, .Qty = 2},
        {.ItemID = beans_, .Item = inventory::Item{.ID = beans_, .FbID = fb_, .Name = "Beans", .PointValue = 3}, .Qty = 1}};
  }
  // The update in Redis is also what brings the mirror row up to date. A failed ASSERT leaves only
  // this helper, and the calling test goes on.
  void write(carts::Cart& c, int64_t status) {
    c.Status = status;
    ASSERT_TRUE(c.UpdateInRedis(fb_, c.CartGUID));
  }
  // The order and its lines go in under one transaction, so row() and lineCount() see them after
  // the commit.
  void submit(carts::Cart& c) {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(orders::PersistSubmittedOrderTx(*tx, fb_, &c));
    ASSERT_TRUE(tx->Commit());
  }
  // Plays the part of the key's expiry: the cart's own key goes, while its row in MariaDB stays.
  void expire(const carts::Cart& c) { (void)core::GetRedis()->Del({carts::cartKey(fb_, c.CartGUID)}); }
  // Reads the database on each call, so it shows the latest state. A missing row fails the test
  // but returns a blank order, which keeps callers from dereferencing an empty optional.
  orders::OnlineOrder row(const carts::Cart& c) {
    auto o = orders::LoadOnlineOrder(fb_, c.CartGUID);
    EXPECT_TRUE(o && *o);
    return o && *o ? **o : orders::OnlineOrder{};
  }
  // Lines carry the order's row id and not the cart GUID, hence the join.
  int64_t lineCount(const carts::Cart& c) {
    return world().count(
        "SELECT COUNT(*) FROM `{s}`.online_order_items i JOIN `{s}`.online_orders o ON o.id = i.online_order_id "
        "WHERE o.foodbankID = ? AND o.cart_guid = ?",
        fb_, c.CartGUID);
  }

  int64_t beans_ = 0;
};

TEST_F(OnlineMirror, OnlyOnlineAndReorderCartsAreMirrored) {
  struct Case {
    bool online, reorder, mirrored;
  };
  for (const Case& k : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
    carts::Cart c = newCart(k.online, k.reorder);
    write(c, carts::CartStatusShopping);
    auto o = orders::LoadOnlineOrder(fb_, c.CartGUID);
    // A failed load and a missing row are different results: the outer value reports the load, the
    // inner one the row.
    ASSERT_TRUE(o);
    EXPECT_EQ(o->has_value(), k.mirrored) << k.online << k.reorder;
    if (*o) {
      EXPECT_EQ((*o)->IsStaffReorder, k.reorder);
      EXPECT_EQ((*o)->IsReorder, k.reorder);
      EXPECT_EQ((*o)->FamilyID, family_);
      EXPECT_EQ((*o)->memberIDOrZero(), member_);
    }
  }
}

TEST_F(OnlineMirror, MilestonesKeepTheirFirstValueThroughStatusesZeroToThreeAndBack) {
  carts::Cart c = newCart(true);
  write(c, carts::CartStatusShopping);
  EXPECT_FALSE(row(c).PackingStarted);
  write(c, carts::CartStatusSubmitted);
  EXPECT_FALSE(row(c).PackingStarted);
  write(c, carts::CartStatusPacking);
  const auto packing = row(c).PackingStarted;
  ASSERT_TRUE(packing);
  EXPECT_FALSE(row(c).PackedAt);
  // The pause makes a second timestamp differ from the first. Without it an overwritten milestone
  // could still compare equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write(c, carts::CartStatusPackingComplete);
  const auto packed = row(c).PackedAt;
  ASSERT_TRUE(packed);
  EXPECT_EQ(row(c).PackingStarted, packing);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write(c, carts::CartStatusPacking);
  // Going back changes the status, but both timestamps remain from the first time each stage was
  // reached.
  const orders::OnlineOrder back = row(c);
  EXPECT_EQ(back.Status, carts::CartStatusPacking);
  EXPECT_EQ(back.PackingStarted, packing);
  EXPECT_EQ(back.PackedAt, packed);
  EXPECT_FALSE(back.DoneAt);
  // Five writes of one cart have made a single row.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.online_orders WHERE foodbankID = ?", fb_), 1);
}

TEST_F(OnlineMirror, DeletionIsTakenAsGivenAndARestoreClearsIt) {
  carts::Cart c = newCart(true);
  write(c, carts::CartStatusSubmitted);
  ASSERT_TRUE(carts::SoftDeleteCart(fb_, c.CartGUID, 7));
  EXPECT_TRUE(row(c).DeletedAt);
  ASSERT_TRUE(carts::RestoreCart(fb_, c.CartGUID));
  // Unlike the milestones, the deletion mark follows the cart in both directions.
  EXPECT_FALSE(row(c).DeletedAt);
}

TEST_F(OnlineMirror, SubmitStoresTheLinesOnceAndAResubmitReplacesThem) {
  carts::Cart c = newCart(true);
  withLines(c);
  c.Status = carts::CartStatusSubmitted;
  c.Fulfillment = "curbside";
  submit(c);
  EXPECT_EQ(lineCount(c), 2);
  // With "curbside" the row's Fulfillment stays empty, while "pickup" below is stored.
  EXPECT_FALSE(row(c).Fulfillment);
  // Rice 2 x 2 plus beans 1 x 3.
  EXPECT_DOUBLE_EQ(row(c).PointsAtSubmit, 7);
  // The same cart again: one set of lines, the latest fulfilment.
  c.Fulfillment = "pickup";
  submit(c);
  EXPECT_EQ(lineCount(c), 2);
  EXPECT_EQ(row(c).Fulfillment, "pickup");
  // Changed lines: the stored ones follow the cart as submitted.
  c.Items->pop_back();
  (*c.Items)[0].Qty = 4;
  submit(c);
  // Lines are loaded by the row's own id, not by the cart GUID.
  auto lines = orders::LoadOnlineOrderItems(row(c).ID);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].Qty, 4);
  // The points are worked out again at each submit: 4 rice at 2 points make 8.
  EXPECT_DOUBLE_EQ(row(c).PointsAtSubmit, 8);
}

TEST_F(OnlineMirror, WhichExpiredCartsComeBack) {
  struct Case {
    const char* name;
    bool online;
    int64_t status;
    bool deleted;
    bool rebuilt;
  };
  // An online cart that is not deleted comes back at statuses 1 and 5 but not at 6, which is done.
  // The in-person cart has no mirror row to be rebuilt from.
  for (const Case& k : {Case{"in person", false, 1, false, false}, Case{"submitted", true, 1, false, true},
                        Case{"ready for pickup", true, 5, false, true}, Case{"done", true, 6, false, false},
                        Case{"deleted", true, 1, true, false}}) {
    carts::Cart c = newCart(k.online);
    withLines(c);
    write(c, k.status);
    if (k.deleted) {
      ASSERT_TRUE(carts::SoftDeleteCart(fb_, c.CartGUID, 7));
    }
    expire(c);
    auto back = carts::LoadOnlineCart(fb_, c.CartGUID);
    EXPECT_EQ(static_cast<bool>(back), k.rebuilt) << k.name;
    if (!back) {
      // A cart that is not rebuilt must look like one that does not exist, and not like a database
      // failure.
      EXPECT_TRUE(core::IsNil(back.error())) << k.name << ": " << back.error().message;
    }
  }
}

TEST_F(OnlineMirror, ARebuiltCartKeepsWhatTheRowHoldsAndShowsDeletedItemsAsSubmitted) {
  carts::Cart c = newCart(true);
  withLines(c);
  c.Status = carts::CartStatusSubmitted;
  c.Fulfillment = "pickup";
  c.VolunteerID = 9;
  submit(c);
  write(c, carts::CartStatusPacking);
  // Beans are both soft-deleted and renamed, rice is only renamed, so the two ways of naming a
  // line can be told apart below.
  world().exec("UPDATE `{s}`.items SET deletedAt = 1, name = 'Beans (old)' WHERE id = ?", beans_);
  world().exec("UPDATE `{s}`.items SET name = 'Brown rice' WHERE id = ?", rice_);
  expire(c);

  auto back = carts::LoadOnlineCart(fb_, c.CartGUID);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->CartGUID, c.CartGUID);
  EXPECT_EQ(back->Status, carts::CartStatusPacking);
  EXPECT_TRUE(back->OnlineOrder);
  EXPECT_FALSE(back->FoodbankInitiatedReorder);
  // These come back unset, although the cart was submitted with "pickup" and volunteer 9. Code
  // that reads a rebuilt cart cannot count on them.
  EXPECT_FALSE(back->Submitted);
  EXPECT_TRUE(back->Fulfillment.empty());
  EXPECT_FALSE(back->VolunteerID);
  ASSERT_TRUE(back->Member && back->Member->Family);
  EXPECT_EQ(back->Member->Family->ID, family_);
  ASSERT_TRUE(back->Items);
  ASSERT_EQ(back->Items->size(), 2u);
  // A live item shows its current name. The deleted one shows the name and points stored at
  // submit, so "Beans" and not "Beans (old)".
  EXPECT_EQ((*back->Items)[0].Item->Name, "Brown rice");
  EXPECT_EQ((*back->Items)[0].Qty, 2);
  EXPECT_EQ((*back->Items)[1].Item->Name, "Beans");
  EXPECT_DOUBLE_EQ((*back->Items)[1].Item->PointValue, 3);
  // Written back: the next read finds it in Redis, in the open set, and as the member's cart.
  auto stored = carts::GetCartByID(fb_, c.CartGUID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Items->size(), 2u);
  auto open = carts::GetCartIDsForFoodbank(fb_);
  ASSERT_TRUE(open);
  EXPECT_NE(std::find(open->begin(), open->end(), c.CartGUID), open->end());
}

TEST_F(OnlineMirror, ARowWithoutALiveMemberStaysMissing) {
  carts::Cart c = newCart(true);
  write(c, carts::CartStatusSubmitted);
  // Cuts the row off from its member while leaving its open status alone, so the missing member is
  // what stops the rebuild.
  world().exec("UPDATE `{s}`.online_orders SET memberID = NULL WHERE cart_guid = ?", c.CartGUID);
  expire(c);
  auto back = carts::LoadOnlineCart(fb_, c.CartGUID);
  ASSERT_FALSE(back);
  EXPECT_TRUE(core::IsNil(back.error()));
}

TEST_F(OnlineMirror, TwoLoadersRebuildOneCartAndNeitherOverwritesALiveWrite) {
  carts::Cart c = newCart(true);
  withLines(c);
  write(c, carts::CartStatusSubmitted);
  expire(c);
  // Sized beforehand so that each thread assigns to a slot of its own and the vector does not grow
  // while both run.
  std::vector<carts::Cart> got(2);
  bool ok[2] = {false, false};  // not vector<bool>: its elements share a word, which both threads would write
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes i while the threads are running.
    threads.emplace_back([&, i] {
      auto r = carts::LoadOnlineCart(fb_, c.CartGUID);
      ok[i] = static_cast<bool>(r);
      if (r) got[i] = *r;
    });
  }
  // Joining first makes the plain reads of ok and got below valid without a lock.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(got[0].CartGUID, got[1].CartGUID);

  // A rebuild after another writer stored the cart again leaves that cart as it is.
  carts::Cart live = *carts::GetCartByID(fb_, c.CartGUID);
  live.Bags = 4;
  ASSERT_TRUE(live.UpdateInRedis(fb_, c.CartGUID));
  // Called directly, with the cart still live in Redis, to exercise the rebuild itself. It reports
  // success even though it leaves the stored cart alone.
  auto again = orders::rebuildOnlineCart(fb_, c.CartGUID);
  ASSERT_TRUE(again && *again);
  // The mirror was not the source of this cart: the 4 bags of the live write are still there.
  EXPECT_EQ(carts::GetCartByID(fb_, c.CartGUID)->Bags, 4);
}

TEST_F(OnlineMirror, TheCartListGainsTheOpenOrdersRedisLacksAfterItsOwnCarts) {
  carts::Cart present = newCart(true);
  write(present, carts::CartStatusSubmitted);
  carts::Cart gone = newCart(true);
  write(gone, carts::CartStatusPacking);
  carts::Cart done = newCart(true);
  write(done, carts::CartStatusDone);
  // Both carts are now missing from Redis, but only the one being packed is still open, so done
  // must not reappear in the list.
  expire(gone);
  expire(done);
  carts::Cart inPerson = newCart(false);

  std::vector<carts::Cart> given = {inPerson, present};
  auto merged = orders::mergeOnlineOrdersIntoCartList(fb_, given);
  // The two given carts keep their places, the in-person one included, and the missing open order
  // is added at the end.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].CartGUID, inPerson.CartGUID);
  EXPECT_EQ(merged[1].CartGUID, present.CartGUID);
  EXPECT_EQ(merged[2].CartGUID, gone.CartGUID);
  // Every open order present: the list comes back as it was.
  given.push_back(merged[2]);
  // All open orders are in the list by now, so a second merge adds no duplicate.
  auto same = orders::mergeOnlineOrdersIntoCartList(fb_, given);
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[2].CartGUID, gone.CartGUID);
}

// ---- Appointment hooks and the pack list's pieces ------------------------------------------------

TEST_F(OnlineMirror, CancelledAppointmentsRebookAndDropOnlyOpenOnlineOrders) {
  ::setenv("APPOINTMENT_MANAGE_BASE_URL", "https://portal.example.org/", 1);
  struct Case {
    const char* name;
    bool online;
    int64_t status;
    bool linked;
    bool open;  // a link is offered and the cart is deleted
  };
  // An order counts as open at statuses 1 and 5 and as closed at 6. The last case has a cart, but
  // the appointment does not point to it, so the cart must be left alone.
  for (const Case& k : {Case{"submitted", true, 1, true, true}, Case{"ready for pickup", true, 5, true, true},
                        Case{"done", true, 6, true, false}, Case{"in person", false, 1, true, false},
                        Case{"no cart", true, 1, false, false}}) {
    carts::Cart c = newCart(k.online);
    write(c, k.status);
    appointments::Appointment a;
    a.ID = 42;
    a.FoodbankID = fb_;
    if (k.linked) a.CartUUID = c.CartGUID;
    auto link = orders::onlineOrderRebookLink(a);
    EXPECT_EQ(link.has_value(), k.open) << k.name;
    if (link) {
      // The base URL was set with a trailing slash, yet the link has a single slash before "home".
      EXPECT_EQ(*link, "https://portal.example.org/home?tab=appointments&rebook=" + c.CartGUID) << k.name;
    }
    // Without the flag nothing goes.
    orders::DeleteCartForCancelledAppointment(a, "", false);
    EXPECT_FALSE(carts::GetCartByID(fb_, c.CartGUID)->IsDeleted()) << k.name;
    orders::DeleteCartForCancelledAppointment(a, "", true);
    EXPECT_EQ(carts::GetCartByID(fb_, c.CartGUID)->IsDeleted(), k.open) << k.name;
    if (k.open) {
      // The deletion reaches the mirror row as well as the cart in Redis.
      EXPECT_TRUE(row(c).DeletedAt) << k.name;
    }
  }
  ::unsetenv("APPOINTMENT_MANAGE_BASE_URL");
}

TEST(CartAppointmentSummary, TheSummaryTakesWhatItIsGiven) {
  appointments::Appointment a;
  a.ID = 7;
  a.DayCode = "P3";
  a.Status = "cancelled";
  a.LocalDate = "2027-03-10";
  // 15:00 UTC is 10:00 in Toronto on this date, as daylight saving time starts only on 14 March
  // 2027.
  a.ScheduledAt = date::sys_days(date::year{2027} / 3 / 10) + std::chrono::hours(15);
  appointments::AppointmentType t;
  t.Kind = "order_pickup";
  t.Colour = "#112233";
  foodbanks::FoodBank fb;
  fb.TimeZone = "America/Toronto";
  // No appointment means no summary, even when the food bank and the type are known.
  EXPECT_FALSE(orders::SummariseAppointmentForCart(&fb, nullptr, &t));

  auto s = orders::SummariseAppointmentForCart(&fb, &a, &t);
  ASSERT_TRUE(s);
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(nlohmann::ordered_json(*s).dump(),
            R"({"id":7,"day_code":"P3","scheduled_at_local":"2027-03-10T10:00:00","kind":"order_pickup",)"
            R"("colour":"#112233","status":"cancelled","local_date":"2027-03-10",)"
            R"("scheduled_at_utc":"2027-03-10T15:00:00Z","pickup_appointment_cancelled":true})");
  a.CancelReason = "weather";
  // The food bank supplies the time zone and the type supplies kind and colour, so without them
  // those fields stay empty instead of the call failing.
  s = orders::SummariseAppointmentForCart(nullptr, &a, nullptr);
  EXPECT_EQ(s->ScheduledAtLocal, "");
  EXPECT_EQ(s->Kind, "");
  EXPECT_FALSE(s->Colour);
  // The status is still "cancelled", but with a reason given and no type the flag is off.
  EXPECT_FALSE(s->Cancelled);
}

TEST(PackListPieces, TheCutoffIsTodayInTheZonePlusTheLeadDays) {
  // 02:30 UTC on 11 March: still 10 March in Toronto, already 11 March in UTC.
  const auto now = date::sys_days(date::year{2027} / 3 / 11) + std::chrono::minutes(150);
  struct Case {
    const char* zone;
    int lead;
    const char* want;
  };
  // Lead days are added to the local calendar date: 10 March in Toronto plus 2 is the 12th, and 11
  // March in UTC plus 21 runs over the month's end to 1 April.
  for (const Case& k : {Case{"UTC", 0, "2027-03-11"}, Case{"America/Toronto", 0, "2027-03-10"},
                        Case{"UTC", 2, "2027-03-13"}, Case{"America/Toronto", 2, "2027-03-12"},
                        Case{"UTC", 21, "2027-04-01"}}) {
    EXPECT_EQ(orders::packListCutoffDate(now, date::locate_zone(k.zone), k.lead), k.want) << k.zone << " " << k.lead;
  }
}

TEST(PackListPieces, PackOrderIsAppointmentsFirstThenOldestCartsAndTheSplitKeepsIt) {
  const auto t0 = base::Now();
  // appt holds the hours from t0 to the appointment and the appointment's id. All times hang on
  // one t0, so equal offsets are exact ties.
  auto cart = [&](const char* guid, int createdSec, std::optional<std::pair<int, int64_t>> appt, bool later = false) {
    carts::Cart c;
    c.CartGUID = guid;
    c.Created = t0 + std::chrono::seconds(createdSec);
    if (appt) {
      c.Appointment = carts::AppointmentSummaryForCart{.ID = appt->second};
      c.Appointment->ScheduledAtUTC = t0 + std::chrono::hours(appt->first);
    }
    c.NotYetDue = later;
    return c;
  };
  // The input is out of order on purpose. By appointment time z (1 h) comes before x and y (2 h),
  // where id 3 puts y ahead of x. Without an appointment, old was created first, and a and b tie
  // at 1 s, which the GUID settles.
  std::vector<carts::Cart> in = {cart("b", 1, std::nullopt),          cart("a", 1, std::nullopt),
                                 cart("old", 0, std::nullopt),        cart("x", 5, {{2, 9}}),
                                 cart("y", 5, {{2, 3}}),              cart("z", 5, {{1, 50}}),
                                 cart("far", 0, {{48, 1}}, /*later=*/true)};
  // The NotYetDue flag already set on a cart decides which list it joins.
  auto [due, later] = orders::splitPackList(in);
  std::vector<std::string> got;
  for (const auto& c : due) got.push_back(c.CartGUID);
  EXPECT_EQ(got, (std::vector<std::string>{"z", "y", "x", "old", "a", "b"}));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].CartGUID, "far");
}

TEST(PackListPieces, OnlyLiveOnlineAndReorderCartsAtStatusesOneToFiveArePacked) {
  struct Case {
    bool online, reorder, deleted;
    int64_t status;
    bool listed;
  };
  // Statuses 0 and 6 lie just outside the accepted range. The last two rows have an accepted
  // status and fail for another reason: one is neither online nor a reorder, the other is deleted.
  for (const Case& k : {Case{true, false, false, 0, false}, Case{true, false, false, 1, true},
                        Case{false, true, false, 5, true}, Case{true, false, false, 6, false},
                        Case{false, false, false, 2, false}, Case{true, false, true, 2, false}}) {
    carts::Cart c;
    c.OnlineOrder = k.online;
    c.FoodbankInitiatedReorder = k.reorder;
    c.Status = k.status;
    if (k.deleted) c.DeletedAt = 1;
    EXPECT_EQ(orders::onPackList(c), k.listed) << k.online << k.reorder << k.deleted << k.status;
  }
}

}  // namespace
