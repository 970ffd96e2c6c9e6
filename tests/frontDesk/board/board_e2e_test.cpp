// The desk's board through the real binary: the day and unresolved cards, check-in with each cart
// case (carts seeded in Redis), serving, complete and no-show with the linked-cart exception, the
// cart lookup, a finished cart completing its appointment, walk-ins and the waiting count.
#include <gtest/gtest.h>

#include "frontDesk/board/board_world.h"
#include "support/event_stream.h"
#include "support/server_process.h"

namespace fdboardtest {
namespace {

using namespace std::chrono;
using fixture::json;

// All tests share this fixture, so each one builds a food bank of its own and counts rows by food
// bank, member or appointment id, not over a whole table.
class FrontDeskBoard : public fixture::WorldTest<"appointments", fixture::Server::shared> {};

// The nine board routes stand behind the appointments feature gate, before any permission.
TEST_F(FrontDeskBoard, EveryBoardRouteStandsBehindTheFeatureGate) {
  // The volunteer holds all three permissions, so a refusal below cannot come from a missing one.
  // The exact body checked in the loop tells the gate's 403 apart from a permission's 403.
  auto t = world().tenant({});
  world().grant(t.staff.id, t.fb, {kView, kQueue, kGetCarts});
  // The test seeds neither appointment 1 nor cart x: the gate has to answer before a row or a cart
  // is looked up, or some of these would come back as 404.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/day"},          {"GET", "/unresolved"},      {"GET", "/carts/x/appointment"},
      {"POST", "/1/check-in"}, {"POST", "/1/serving"},      {"POST", "/1/complete"},
      {"POST", "/1/no-show"},  {"POST", "/walk-ins"},       {"GET", "/queue/count"}};
  for (const auto& [method, path] : routes) {
    auto r = world().client(t.staff).call(method, fmt::format("/api/{}/appointments{}", t.fb, path), J::object());
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, R"({"error":"appointments feature not enabled"})") << method << " " << path;
  }
}

TEST_F(FrontDeskBoard, DayCardsCarryTypesIdentitiesGuestsAndCarts) {
  // kView alone is enough for the day list, including its guest and cart fields.
  Desk d = Desk::make({kView});
  const int64_t visit = d.type("generic");
  const int64_t pickup = d.type("order_pickup");
  const int64_t gone = d.type("generic");
  // The type is deleted softly, so the row stays and a3 can still point at it; its card must then
  // show a null type instead of dropping out of the list.
  world().exec("UPDATE `{s}`.appointment_types SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", gone);
  const auto day = appttest::tomorrowUTC();
  auto ann = d.client("Ann", "Home");
  auto bob = d.client("Bob", "Home");
  // A member's own last name wins over the household's, so Bob's card reads "Other" although his
  // family is "Home".
  world().exec("UPDATE `{s}`.members SET last_name_override = 'Other' WHERE id = ?", bob.member);
  auto blank = d.client("Cy", "Plain");
  world().exec("UPDATE `{s}`.members SET last_name_override = '  ' WHERE id = ?", blank.member);
  auto stranger = Desk::make({}).client("Dee", "Away");  // a member of another food bank
  // Eve is never booked. She is there for her email, which the guest details of g1 repeat with
  // other casing and spaces around it; the match must ignore both.
  d.client("Eve", "Match", "eve@example.org");

  const int64_t a1 = d.appt(visit, ann, appttest::onDay(day, 9, 0));
  const int64_t a2 = d.appt(pickup, bob, appttest::onDay(day, 9, 0));  // same start: by id
  // Inserted third but starting at 08:00, so it must be listed first. Its cancelled status, like
  // the completed one of g1, does not take it off the day.
  const int64_t a3 = d.appt(gone, blank, appttest::onDay(day, 8, 0), "cancelled");
  const int64_t g1 = d.appt(visit, std::nullopt, appttest::onDay(day, 10, 0), "completed");
  const int64_t g2 = d.appt(visit, std::nullopt, appttest::onDay(day, 11, 0));
  const int64_t s1 = d.appt(visit, stranger, appttest::onDay(day, 12, 0));
  const std::string deleted = d.cart(ann, false, 0, nowUTC());
  // No cart is stored under this GUID. The row keeps the GUID, and the card must show it with a
  // null linked_cart.
  world().exec("UPDATE `{s}`.appointments SET cart_uuid = ? WHERE id = ?", "no-such-cart", a1);
  world().exec("UPDATE `{s}`.appointments SET cart_uuid = ? WHERE id = ?", deleted, a3);
  // The cart is marked deleted by rewriting its stored JSON. KEEPTTL matters because a plain SET
  // would clear the key's expiry and leave a cart that never runs out.
  auto patched = storedCart(d.fb, deleted);
  patched["deletedAt"] = 1;
  redis({"SET", cartKey(d.fb, deleted), patched.dump(), "KEEPTTL"});
  world().exec("INSERT INTO `{s}`.appointment_guest_details (appointment_id, neighbour_first_name, neighbour_last_name, "
               "verified_email, is_existing_client_claim, pending_bind_status) VALUES (?, 'Gil', NULL, ' EVE@Example.org ', "
               "1, 'pending')",
               g1);

  auto r = d.call("GET", "/day?date=" + appttest::dateText(day));
  ASSERT_EQ(r.status, 200) << r.body;
  J body = json(r);
  EXPECT_EQ(body["date"], appttest::dateText(day));
  std::vector<int64_t> order;
  for (const auto& c : body["appointments"]) order.push_back(c["id"]);
  // Sorted by start, then by id: a3 at 08:00, then a1 and a2 both at 09:00 in id order, then
  // 10:00, 11:00 and 12:00.
  EXPECT_EQ(order, (std::vector<int64_t>{a3, a1, a2, g1, g2, s1}));
  const J& c3 = body["appointments"][0];
  EXPECT_EQ(c3["appointment_type"], nullptr) << "a deleted type";
  EXPECT_EQ(c3["no_order_attached"], false);
  EXPECT_EQ(c3["family"]["last_name"], "Plain") << "a blank override leaves the household's name";
  EXPECT_EQ(c3["cart_uuid"], deleted);
  EXPECT_EQ(c3["linked_cart"], nullptr) << "a soft-deleted cart";
  const J& c1 = body["appointments"][1];
  EXPECT_EQ(c1["member"], (J{{"id", ann.member}, {"first_name", "Ann"}}));
  EXPECT_EQ(c1["family"], (J{{"id", ann.family}, {"last_name", "Home"}}));
  EXPECT_EQ(c1["guest"], nullptr);
  EXPECT_EQ(c1["cart_uuid"], "no-such-cart");
  EXPECT_EQ(c1["linked_cart"], nullptr) << "an expired cart";
  EXPECT_EQ(c1["scheduled_at_local"], appttest::dateText(day) + "T09:00");
  EXPECT_EQ(c1["appointment_type"]["kind"], "generic");
  const J& c2 = body["appointments"][2];
  EXPECT_EQ(c2["family"]["last_name"], "Other");
  // Bob's order_pickup has no cart GUID at all, which raises the flag; a generic visit is not
  // expected to bring an order.
  EXPECT_EQ(c2["no_order_attached"], true);
  const J& cg1 = body["appointments"][3];
  EXPECT_EQ(cg1["member"], nullptr);
  // A missing last name stays null and does not become an empty string. has_email_match is true
  // through Eve's address, while the bind itself is still pending.
  EXPECT_EQ(cg1["guest"], (J{{"first_name", "Gil"}, {"last_name", nullptr}, {"is_existing_client_claim", true},
                            {"pending_bind_status", "pending"}, {"has_email_match", true}}));
  EXPECT_EQ(body["appointments"][4]["guest"], nullptr) << "a guest without a details row";
  // The member id is kept as recorded, but the name is emptied and the family is null, so nothing
  // personal crosses from one food bank to another.
  EXPECT_EQ(body["appointments"][5]["member"], (J{{"id", stranger.member}, {"first_name", ""}}));
  EXPECT_EQ(body["appointments"][5]["family"], nullptr);
  // Keys in their declared order.
  std::vector<std::string> keys;
  // This compares order as well as names, which works because J keeps keys in the order they were
  // inserted; a sorted JSON type would put booking_source first.
  for (const auto& [k, v] : c1.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "day_code", "status", "booking_source", "scheduled_at_utc",
                                            "end_at_utc", "scheduled_at_local", "local_date", "appointment_type",
                                            "member", "family", "guest", "cart_uuid", "linked_cart",
                                            "no_order_attached", "checked_in_at", "serving_at", "completed_at",
                                            "no_show_at", "cancelled_at", "cancel_reason", "created_by_volunteer_id",
                                            "status_changed_by_volunteer_id"}));

  // The date parameter: empty means today, the shape only is checked.
  EXPECT_EQ(json(d.call("GET", "/day?date="))["date"], todayUTC());
  EXPECT_EQ(json(d.call("GET", "/day"))["date"], todayUTC());
  // Month and day need two digits each, so 2026-1-5 fails the shape check and is refused.
  auto bad = d.call("GET", "/day?date=2026-1-5");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"date must look like 2026-12-25","field":"date","message":"date must look like 2026-12-25"})");
  // 2026-02-30 has the right shape and is no real day: it passes and gives an empty list, not an
  // error.
  auto feb = d.call("GET", "/day?date=2026-02-30");
  EXPECT_EQ(feb.status, 200);
  EXPECT_EQ(json(feb)["appointments"], J::array());
}

TEST_F(FrontDeskBoard, UnresolvedListsOpenAppointmentsOfEarlierDaysOldestFirst) {
  Desk d = Desk::make({kView});
  const int64_t visit = d.type();
  auto c = d.client();
  const auto now = nowUTC();
  // The three-day-old row is inserted before the four-day-old one, so a list sorted by id instead
  // of by start would fail the order checks below.
  const int64_t old = d.appt(visit, c, now - days(3), "checked_in");
  const int64_t older = d.appt(visit, c, now - days(4), "scheduled");
  // A completed visit is settled and must stay off the list, however old it is.
  d.appt(visit, c, now - days(2), "completed");
  d.appt(visit, c, now, "scheduled");  // today is not unresolved
  auto r = d.call("GET", "/unresolved");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["before"], todayUTC());
  ASSERT_EQ(json(r)["appointments"].size(), 2u);
  EXPECT_EQ(json(r)["appointments"][0]["id"], older);
  EXPECT_EQ(json(r)["appointments"][1]["id"], old);
  // With the two rows above there are now 207 open appointments in the past, and the list stops at
  // 200. Stepping back a minute each time gives every row its own start.
  for (int i = 0; i < 205; ++i) d.appt(visit, std::nullopt, now - days(10) - minutes(i));
  EXPECT_EQ(json(d.call("GET", "/unresolved"))["appointments"].size(), 200u);
}

// Each cart case of a check-in, with the warning (if any) and what it leaves in Redis and the row.
TEST_F(FrontDeskBoard, CheckInLinksTheRightCartOrWarns) {
  // No cart permission is granted here: linking a cart during check-in needs nothing beyond the
  // queue permission.
  Desk d = Desk::make({kView, kQueue});
  const int64_t pickup = d.type("order_pickup");
  const int64_t delivery = d.type("delivery");
  const int64_t visit = d.type("generic");
  const int64_t noCart = d.type("generic", /*usesCart=*/false);
  const auto start = nowUTC() + hours(1);
  // Carts seeded at this time are two hours older than those seeded at one hour ago, which is what
  // decides between two candidates.
  const auto earlier = nowUTC() - hours(3);

  // One row of the table: an appointment type, the carts to seed for it, and the warnings the card
  // must carry.
  struct Case {
    std::string name;
    int64_t type;
    // Seeds the household's carts; the GUID the check-in must link ("" for none).
    std::function<std::string(const Desk::Client&, int64_t appt)> seed;
    // Empty means that the card must have no "warnings" key at all, not an empty array.
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases;
  // An online order in any of these statuses can be linked at check-in.
  for (int64_t status : {1, 2, 3, 5}) {
    // status is captured by value because the lambda runs after this loop has ended; a reference
    // to the loop variable would dangle by then. The other captures outlive the table.
    cases.push_back({fmt::format("online order in status {}", status), pickup,
                     [&, status](const Desk::Client& c, int64_t) {
                       // Placed by another member of the household; the earlier one wins.
                       Desk::Client other{c.family, appttest::member(c.family, "Kid")};
                       // The booked member's own cart is one hour old and the housemate's is three
                       // hours old. The housemate's must win, which shows that the search covers
                       // the household and goes by age, not by who booked.
                       d.cart(c, true, status, nowUTC() - hours(1));
                       return d.cart(other, true, status, earlier);
                     },
                     {}});
  }
  // In these statuses an order is passed over: the check-in still succeeds, links nothing and
  // warns. Using the delivery type here shows that it looks for an online order just as
  // order_pickup does.
  for (int64_t status : {0, 4, 6}) {
    cases.push_back({fmt::format("online order in status {}", status), delivery,
                     [&, status](const Desk::Client& c, int64_t) {
                       d.cart(c, true, status, earlier);
                       return std::string();
                     },
                     {"no_online_cart"}});
  }
  cases.push_back({"online order linked to another appointment", pickup,
                   [&](const Desk::Client& c, int64_t appt) {
                     // The large offset gives the cart an appointment id other than this one. An
                     // order bound elsewhere must not be taken over, even when its status and
                     // household fit.
                     d.cart(c, true, 1, earlier, appt + 1000000);
                     d.cart(d.client(), true, 1, earlier);  // another household's
                     return std::string();
                   },
                   {"no_online_cart"}});
  // The cart already names this appointment while the row does not yet name the cart. That is no
  // conflict: check-in must fill in the missing half of the link.
  cases.push_back({"online order already naming this appointment", pickup,
                   [&](const Desk::Client& c, int64_t appt) { return d.cart(c, true, 5, earlier, appt); }, {}});
  // The household has a cart that a pickup would link, so the empty result comes from the type's
  // setting. A type without carts gives no warning either.
  cases.push_back({"a type without carts", noCart, [&](const Desk::Client& c, int64_t) {
                     d.cart(c, true, 1, earlier);
                     return std::string();
                   },
                   {}});

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a new household, because a cart left over from an earlier case could
    // otherwise be picked up by a later one.
    auto c = d.client();
    const int64_t id = d.appt(k.type, c, start);
    // The appointment has to exist before seeding, since some seeds write its id into the cart.
    const std::string want = k.seed(c, id);
    auto r = d.call("POST", fmt::format("/{}/check-in", id));
    ASSERT_EQ(r.status, 200) << r.body;
    J card = json(r);
    EXPECT_EQ(card["status"], "checked_in");
    if (k.warnings.empty()) {
      EXPECT_FALSE(card.contains("warnings")) << r.body;
    } else {
      EXPECT_EQ(card["warnings"], J(k.warnings));
    }
    // The row is read as well as the card, because a card could show a link that was never saved.
    const int64_t recorded =
        world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND cart_uuid IS NOT NULL", id);
    if (want.empty()) {
      EXPECT_EQ(card["cart_uuid"], nullptr);
      EXPECT_EQ(recorded, 0);
      // Proves the row exists, so the zero above means "no cart recorded" and not "no such
      // appointment".
      EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ?", id), 1);
    } else {
      EXPECT_EQ(card["cart_uuid"], want);
      EXPECT_EQ(card["linked_cart"]["cart_uuid"], want);
      EXPECT_EQ(card["linked_cart"]["online"], true);
      // The link is kept on both sides: the row holds the cart's GUID, and the cart in Redis holds
      // the appointment's id and day code. Later status changes of the cart rely on it.
      EXPECT_EQ(storedCart(d.fb, want)["appointmentID"], id);
      EXPECT_EQ(storedCart(d.fb, want)["appointmentDayCode"], card["day_code"]);
      EXPECT_EQ(recorded, 1);
    }
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE memberID = ? AND id <> ?", c.member, id), 0)
        << "nothing else is booked";
  }

  // A guest appointment, and one that already records a cart, link nothing more.
  const int64_t guest = d.appt(visit, std::nullopt, start);
  auto g = d.call("POST", fmt::format("/{}/check-in", guest));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_FALSE(json(g).contains("warnings"));
  EXPECT_EQ(json(g)["cart_uuid"], nullptr);
  auto kept = d.client();
  // No cart is stored under "kept-cart"; the GUID already in the row stands as it is and is not
  // replaced by a new cart.
  const int64_t keeps = d.appt(visit, kept, start, "scheduled", "kept-cart");
  EXPECT_EQ(json(d.call("POST", fmt::format("/{}/check-in", keeps)))["cart_uuid"], "kept-cart");

  // The engine's refusals, nothing written.
  auto again = d.call("POST", fmt::format("/{}/check-in", guest));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"invalid_transition","message":"that status change is not allowed"})");
  auto missing = d.call("POST", "/999999999/check-in");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not_found","message":"appointment not found"})");
  // Zero is turned down as an id before any lookup, with a shorter body that has no "message".
  EXPECT_EQ(d.call("POST", "/0/check-in").body, R"({"error":"invalid id"})");
  const int64_t foreign = Desk::make({}).appt(visit, std::nullopt, start);
  EXPECT_EQ(d.call("POST", fmt::format("/{}/check-in", foreign)).status, 404) << "another food bank's appointment";
}

// A generic appointment creates the member's in-person cart, or links the one being shopped; the
// cart notices reach a stream holding 43 on another instance, not one without it.
TEST_F(FrontDeskBoard, InPersonCartsAreCreatedOrReusedAndAnnouncedOnEveryInstance) {
  Desk d = Desk::make({kView, kQueue, kGetCarts, kCreateCart});
  const int64_t visit = d.type("generic");
  // This colleague can see the board but not carts, so the stream must stay free of cart notices.
  fixture::Volunteer blind = d.colleague({kView});
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  testsupport::EventStream carts(second.publicPort(), d.fb, d.staff.session);
  testsupport::EventStream others(second.publicPort(), d.fb, blind.session);
  // Both streams must be registered before the check-in; a notice sent earlier would be missed and
  // the waits below would fail for the wrong reason.
  ASSERT_TRUE(carts.registered()) << carts.text();
  ASSERT_TRUE(others.registered()) << others.text();

  auto fresh = d.client();
  const int64_t a = d.appt(visit, fresh, nowUTC() + hours(1));
  auto r = d.call("POST", fmt::format("/{}/check-in", a));
  ASSERT_EQ(r.status, 200) << r.body;
  J card = json(r);
  ASSERT_TRUE(card["cart_uuid"].is_string()) << r.body;
  const std::string made = card["cart_uuid"];
  // A cart made at check-in starts in status 0 and is not online. Status 0 rules out an online
  // order, but is the normal state of an in-person cart.
  EXPECT_EQ(card["linked_cart"], (J{{"cart_uuid", made}, {"status", 0}, {"online", false}}));
  EXPECT_EQ(storedCart(d.fb, made)["appointmentID"], a);
  EXPECT_EQ(storedCart(d.fb, made)["memberID"], fresh.member);
  EXPECT_TRUE(carts.waitFor("CartCreated")) << carts.text();
  EXPECT_TRUE(carts.waitFor(made)) << carts.text();

  // A member already shopping: that cart is linked.
  auto shopping = d.client();
  // Opening a cart over the cart route answers with the bare GUID as its body, not with JSON.
  auto opened = world().client(d.staff).call("GET", fmt::format("/api/{}/cart/new/{}", d.fb, shopping.member));
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string existing = opened.body;
  const int64_t b = d.appt(visit, shopping, nowUTC() + hours(1));
  auto linked = json(d.call("POST", fmt::format("/{}/check-in", b)));
  // Check-in must hand back the open cart, so the member does not end up with two.
  EXPECT_EQ(linked["cart_uuid"], existing);
  EXPECT_EQ(storedCart(d.fb, existing)["appointmentID"], b);
  EXPECT_TRUE(carts.waitFor("CartUpdate")) << carts.text();
  // Checked last on purpose: by now the other stream on the same instance has received both kinds
  // of notice, so a wrongly delivered one has had its chance to arrive here.
  EXPECT_EQ(others.count("CartCreated") + others.count("CartUpdate"), 0u) << others.text();
}

TEST_F(FrontDeskBoard, ServingCompleteAndNoShowWithTheLinkedCartException) {
  Desk d = Desk::make({kView, kQueue});
  const int64_t visit = d.type();
  // Holds the cart permission but not the queue permission. Such a volunteer may move an
  // appointment along when it has a linked cart, and not otherwise.
  fixture::Volunteer cartsOnly = d.colleague({kGetCarts});
  fixture::Volunteer nobody = d.colleague({});
  const auto start = nowUTC() - minutes(30);
  auto c = d.client();
  // The GUID is in the row alone and no such cart is seeded in Redis, so the exception is decided
  // by the recorded link.
  const int64_t withCart = d.appt(visit, c, start, "checked_in", "linked-guid");
  const int64_t bare = d.appt(visit, c, start, "checked_in");

  EXPECT_EQ(d.call("POST", fmt::format("/{}/serving", bare), {}, &cartsOnly).status, 403);
  EXPECT_EQ(d.call("POST", fmt::format("/{}/serving", withCart), {}, &nobody).status, 403);
  EXPECT_EQ(d.call("POST", "/999999999/serving", {}, &nobody).status, 404) << "read before the permission";
  // A 400 and not a 403 shows that the cart volunteer got past the permission. The refused call
  // must leave the status alone, or the next one would fail.
  auto future = d.call("POST", fmt::format("/{}/serving", withCart),
                       J{{"at_utc", appttest::utc(nowUTC() + minutes(10))}}, &cartsOnly);
  EXPECT_EQ(future.status, 400);
  EXPECT_EQ(future.body,
            R"({"error":"invalid_time","message":"that time is not valid for this appointment: that time is in the future"})");
  // A body that cannot be parsed does not stop the change; the appointment is served without an
  // entered time.
  auto served = d.call("POST", fmt::format("/{}/serving", withCart), "not json", &cartsOnly);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(json(served)["status"], "serving");
  EXPECT_TRUE(json(served)["serving_at"].is_string());
  EXPECT_FALSE(json(served).contains("warnings"));

  // Complete takes an entered time, checked against the serving stamp; no-show takes none.
  auto early = d.call("POST", fmt::format("/{}/complete", withCart), J{{"at_utc", appttest::utc(start - hours(1))}});
  EXPECT_EQ(early.status, 400) << early.body;
  // Taken after the serving call, so it does not fall before that stamp. The card must return
  // exactly this text.
  const std::string at = appttest::utc(nowUTC());
  auto done = d.call("POST", fmt::format("/{}/complete", withCart), J{{"at_utc", at}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json(done)["completed_at"], at);
  EXPECT_EQ(json(done)["status_changed_by_volunteer_id"], d.staff.id);

  const int64_t scheduled = d.appt(visit, c, start);
  // A scheduled appointment cannot jump to completed. It stays scheduled, which lets the no-show
  // below use it.
  auto refused = d.call("POST", fmt::format("/{}/complete", scheduled));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"invalid_transition","message":"that status change is not allowed"})");
  const int64_t serving = d.appt(visit, c, start, "serving");
  // Someone already being served cannot be marked as missed.
  EXPECT_EQ(d.call("POST", fmt::format("/{}/no-show", serving)).status, 409);
  // The entered time is ignored, not refused: the call succeeds and the stamp is something other
  // than the 2001 value sent.
  auto missed = d.call("POST", fmt::format("/{}/no-show", scheduled), J{{"at_utc", "2001-01-01T00:00:00Z"}});
  ASSERT_EQ(missed.status, 200) << missed.body;
  EXPECT_EQ(json(missed)["status"], "no_show");
  EXPECT_NE(json(missed)["no_show_at"], "2001-01-01T00:00:00Z");
  // This appointment is still checked in after the refused serving call, and has no cart, so the
  // exception does not cover completing it either.
  EXPECT_EQ(d.call("POST", fmt::format("/{}/complete", bare), {}, &cartsOnly).status, 403);
}

TEST_F(FrontDeskBoard, CartLookupAnswersTheLinkedAppointment) {
  Desk d = Desk::make({kView});
  const int64_t visit = d.type();
  fixture::Volunteer cartsOnly = d.colleague({kGetCarts});
  auto c = d.client("Ann", "Home");
  world().exec("UPDATE `{s}`.members SET last_name_override = 'Own' WHERE id = ?", c.member);
  const auto start = nowUTC();
  // Two rows share one GUID and one start. The lookup must answer with the later, checked-in row
  // and not with the cancelled one inserted first.
  d.appt(visit, c, start, "cancelled", "shared-guid");
  const int64_t latest = d.appt(visit, c, start, "checked_in", "shared-guid");
  const int64_t guest = d.appt(visit, std::nullopt, start, "scheduled", "guest-guid");

  // Once the cart is linked, either permission will do: the board's view or the cart one.
  for (const fixture::Volunteer* as : {&d.staff, &cartsOnly}) {
    auto r = d.call("GET", "/carts/shared-guid/appointment", {}, as);
    ASSERT_EQ(r.status, 200) << r.body;
    // day_code is copied from the answer itself, so this pins the other values and the set of
    // keys. The last name is the member's override, not "Home".
    EXPECT_EQ(json(r), (J{{"appointment_id", latest}, {"day_code", json(r)["day_code"]}, {"status", "checked_in"},
                          {"member_first_name", "Ann"}, {"family_last_name", "Own"}}));
  }
  EXPECT_EQ(json(d.call("GET", "/carts/guest-guid/appointment"))["appointment_id"], guest);
  EXPECT_EQ(json(d.call("GET", "/carts/guest-guid/appointment"))["member_first_name"], nullptr);
  auto none = d.call("GET", "/carts/unknown/appointment");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"not_found","message":"this cart is not linked to an appointment"})");
  // The same unknown cart gives 404 to a board viewer but 403 here: without a linked appointment,
  // the cart permission does not open this route.
  EXPECT_EQ(d.call("GET", "/carts/unknown/appointment", {}, &cartsOnly).status, 403);
  // %20 decodes to a single space, which counts as blank and is refused before any lookup.
  auto blank = d.call("GET", "/carts/%20/appointment");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(json(blank)["field"], "cartUUID");
  EXPECT_EQ(json(blank)["message"], "a cart id is required");
}

// A linked cart set to done completes its checked-in appointment; a scheduled one stays.
TEST_F(FrontDeskBoard, AFinishedCartCompletesItsAppointment) {
  Desk d = Desk::make({kView, kQueue, kUpdateCart, kGetCarts});
  const int64_t pickup = d.type("order_pickup");
  auto c = d.client();
  const int64_t a = d.appt(pickup, c, nowUTC() + hours(1));
  // Status 5 is one that check-in can link, so the next call ties this cart to the appointment on
  // both sides.
  const std::string guid = d.cart(c, true, 5, nowUTC() - hours(1));
  ASSERT_EQ(d.call("POST", fmt::format("/{}/check-in", a)).status, 200);
  // The status is the last part of the path; setting 6 marks the cart as done.
  auto done = world().client(d.staff).call("GET", fmt::format("/api/{}/cart/{}/status/6", d.fb, guid));
  ASSERT_LT(done.status, 300) << done.body;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND status = 'completed'", a), 1);

  auto other = d.client();
  const int64_t waiting = d.appt(pickup, other, nowUTC() + hours(1));
  // Here the cart names the appointment and the next statement makes the row name the cart. The
  // link is whole without a check-in, so the scheduled status alone is what keeps it from being
  // completed.
  const std::string g2 = d.cart(other, true, 5, nowUTC() - hours(1), waiting);
  world().exec("UPDATE `{s}`.appointments SET cart_uuid = ? WHERE id = ?", g2, waiting);
  ASSERT_LT(world().client(d.staff).call("GET", fmt::format("/api/{}/cart/{}/status/6", d.fb, g2)).status, 300);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND status = 'scheduled'", waiting), 1);
}

// The in-person cart made at check-in, checked out, completes the appointment.
TEST_F(FrontDeskBoard, CheckingOutTheCartMadeAtCheckInCompletesTheAppointment) {
  Desk d = Desk::make({kView, kQueue, kGetCarts, kUpdateCart, kCheckout});
  const int64_t visit = d.type();
  auto c = d.client();
  // Two units of a one-point item cost 2 points, so a balance of 50 keeps checkout from failing
  // for lack of points.
  world().exec("UPDATE `{s}`.family SET PointsAvailable = 50 WHERE id = ?", c.family);
  const int64_t item = world().exec("INSERT INTO `{s}`.items (fbID, name, pointValue) VALUES (?, 'Rice', 1)", d.fb);
  const int64_t a = d.appt(visit, c, nowUTC() - minutes(5));
  auto in = d.call("POST", fmt::format("/{}/check-in", a));
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string guid = json(in)["cart_uuid"];
  auto cart = world().client(d.staff);
  // The extra pair of braces makes "items" an array holding one object; with one pair fewer it
  // would turn into a plain object.
  auto put = cart.call("PUT", fmt::format("/api/{}/cart/{}", d.fb, guid), J{{"items", {{{"itemID", item}, {"qty", 2}}}}});
  ASSERT_LT(put.status, 300) << put.body;
  auto out = cart.call("GET", fmt::format("/api/{}/cart/checkout/{}", d.fb, guid));
  ASSERT_EQ(out.status, 202) << out.body;
  // The completion must also record a volunteer, even though it was set off by a cart checkout and
  // not by a board route.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND status = 'completed' AND "
                          "status_changed_by_volunteer_id IS NOT NULL",
                          a),
            1);
}

TEST_F(FrontDeskBoard, WalkInsForMembersAndGuests) {
  Desk d = Desk::make({kView, kQueue});
  // With an overlap of one, a single guest fills a time; without carts, the walk-in has no cart
  // warning to give.
  const int64_t visit = d.type("generic", /*usesCart=*/false, /*maxOverlap=*/1);
  const int64_t pickup = d.type("order_pickup");
  const std::string needs = "a walk-in needs either a member or a guest's first and last name";
  const std::string both = "give either a member or a guest name, not both";
  auto c = d.client();
  struct Refusal {
    fixture::Body body;
    int status;
    std::string answer;
  };
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, and 1e308 is a valid
  // double far beyond any integer. A blank last name counts as missing, and a single guest name
  // next to a member is already "both". A missing type is reported as 404, not as a malformed
  // request.
  const std::vector<Refusal> refusals = {
      {"[1", 400, R"({"error":"Invalid request"})"},
      {J{{"appointment_type_id", "x"}}, 400, R"({"error":"Invalid request"})"},
      // texts past their columns, numbers past their types
      {J{{"appointment_type_id", visit}, {"guest_first_name", std::string(10000, 'g')}, {"guest_last_name", "Lee"}}, 400,
       R"({"error":"Invalid request"})"},
      {J{{"appointment_type_id", visit}, {"guest_first_name", "Ann"}, {"guest_last_name", std::string(10000, 'g')}}, 400,
       R"({"error":"Invalid request"})"},
      {J{{"appointment_type_id", J::parse("9223372036854775808")}, {"guest_first_name", "Ann"}, {"guest_last_name", "Lee"}},
       400, R"({"error":"Invalid request"})"},
      {J{{"appointment_type_id", visit}, {"memberID", 1e308}}, 400, R"({"error":"Invalid request"})"},
      {J{{"appointment_type_id", visit}, {"guest_first_name", "Ann"}, {"guest_last_name", "  "}}, 400,
       J{{"error", needs}, {"field", "guest_first_name"}, {"message", needs}}.dump()},
      {J{{"appointment_type_id", visit}}, 400, J{{"error", needs}, {"field", "guest_first_name"}, {"message", needs}}.dump()},
      {J{{"appointment_type_id", visit}, {"memberID", c.member}, {"guest_last_name", "X"}}, 400,
       J{{"error", both}, {"field", "memberID"}, {"message", both}}.dump()},
      {J{{"appointment_type_id", visit}, {"memberID", Desk::make({}).client().member}}, 404,
       R"({"error":"not_found","message":"member not found"})"},
      {J{{"guest_first_name", "Ann"}, {"guest_last_name", "Lee"}}, 404,
       R"({"error":"not_found","message":"appointment type is not available"})"},
  };
  for (const auto& r : refusals) {
    auto res = d.call("POST", "/walk-ins", r.body);
    EXPECT_EQ(res.status, r.status) << r.body.text;
    EXPECT_EQ(res.body, r.answer) << r.body.text;
  }
  // This has to run before the first accepted walk-in, while any row of this food bank would mean
  // that a refusal wrote something.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE foodbankID = ?", d.fb), 0) << "nothing written";

  // A guest at an arbitrary second: checked in at once, cut to the minute, details pending a bind.
  const auto odd = nowUTC() + minutes(7) + seconds(13);
  auto guest = d.call("POST", "/walk-ins",
                      J{{"appointment_type_id", visit}, {"guest_first_name", " Gil "}, {"guest_last_name", "Lee"},
                        {"scheduled_at_utc", appttest::utc(odd)}});
  ASSERT_EQ(guest.status, 201) << guest.body;
  J g = json(guest);
  EXPECT_EQ(g["status"], "checked_in");
  EXPECT_EQ(g["booking_source"], "walk_in");
  EXPECT_EQ(g["scheduled_at_utc"], appttest::utc(floor<minutes>(odd)));
  // The first name was sent as " Gil " and is stored trimmed. No email was given, so there is
  // nothing to match.
  EXPECT_EQ(g["guest"], (J{{"first_name", "Gil"}, {"last_name", "Lee"}, {"is_existing_client_claim", false},
                           {"pending_bind_status", "pending"}, {"has_email_match", false}}));
  EXPECT_FALSE(g.contains("warnings"));
  // The same second is cut to the same minute, where Gil already takes the single place.
  auto full = d.call("POST", "/walk-ins",
                     J{{"appointment_type_id", visit}, {"guest_first_name", "Hal"}, {"guest_last_name", "Lee"},
                       {"scheduled_at_utc", appttest::utc(odd)}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, R"({"error":"slot_full","message":"that time is fully booked"})");

  // A member of a pickup type without an online order; then the household has an open appointment.
  auto m = d.call("POST", "/walk-ins", J{{"appointment_type_id", pickup}, {"memberID", c.member}});
  ASSERT_EQ(m.status, 201) << m.body;
  EXPECT_EQ(json(m)["warnings"], J::array({"no_online_cart"}));
  EXPECT_EQ(json(m)["no_order_attached"], true);
  // Another member of the same household: the open-appointment rule counts the family, and it
  // holds across types, since the first visit was a pickup and this one is generic.
  const int64_t housemate = appttest::member(c.family, "Kid");
  auto twice = d.call("POST", "/walk-ins", J{{"appointment_type_id", visit}, {"memberID", housemate}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, (J{{"error", "existing_appointment_today"}, {"message", "this client already has an appointment today"},
                           {"appointment_id", json(m)["id"]}, {"day_code", json(m)["day_code"]}, {"status", "checked_in"}})
                            .dump());
  // A checked-in visit may be completed directly, without passing through serving.
  ASSERT_EQ(d.call("POST", fmt::format("/{}/complete", json(m)["id"].get<int64_t>())).status, 200);
  auto again = d.call("POST", "/walk-ins", J{{"appointment_type_id", pickup}, {"memberID", housemate}});
  EXPECT_EQ(again.status, 201) << "a completed visit does not stop another: " << again.body;
}

TEST_F(FrontDeskBoard, WaitingCountIsCachedForThirtySeconds) {
  Desk d = Desk::make({kView});
  const int64_t visit = d.type();
  // The key holds the food bank and the UTC day, so the count of one day is not read on the next.
  const std::string key = fmt::format("foodbank:{}:appointments:waiting:{}", d.fb, todayUTC());
  redis({"DEL", key});
  // The first read finds no key, counts zero and stores it; that stored zero is what the next read
  // must return.
  EXPECT_EQ(d.call("GET", "/queue/count").body, J({{"date", todayUTC()}, {"waiting", 0}}).dump());
  d.appt(visit, std::nullopt, nowUTC(), "checked_in");
  EXPECT_EQ(json(d.call("GET", "/queue/count"))["waiting"], 0) << "the cached count stands";
  // PTTL answers in milliseconds. The lower bound leaves five seconds for the calls made since the
  // value was stored.
  const int64_t ttl = redis({"PTTL", key}).integer;
  EXPECT_GT(ttl, 25000);
  EXPECT_LE(ttl, 30000);
  // The stored value carries its own date, which is checked as well as the key: the 9 is dropped
  // and the one checked-in guest is counted.
  redis({"SET", key, J({{"date", "2001-01-01"}, {"waiting", 9}}).dump()});
  EXPECT_EQ(json(d.call("GET", "/queue/count"))["waiting"], 1) << "another day's value is counted again";
  // A value that cannot be parsed is treated as a miss. It also forces a fresh count after the
  // next insert, so the answer of 1 shows that someone being served is no longer waiting.
  redis({"SET", key, "not json"});
  d.appt(visit, std::nullopt, nowUTC(), "serving");
  EXPECT_EQ(json(d.call("GET", "/queue/count"))["waiting"], 1);
}

}  // namespace
}  // namespace fdboardtest
