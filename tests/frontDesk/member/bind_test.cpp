// Binding guest bookings at the desk, through the real binary: the hint of members sharing the
// guest's address, binding under the null-member guard, creating a household and binding it in one
// transaction with the starting-quota rules, rejecting the claim, each refusal with its text and
// nothing written, and two desks binding one booking at once on two instances.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "appointments/appt_world.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace fdbind {
namespace {

using appttest::world;
using fixture::json;
using J = nlohmann::ordered_json;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// desk() denies all five of these for its food bank and then grants just the ones it is passed, so
// a volunteer's access in a test is exactly that list.
constexpr int64_t kTypes = 116, kView = 117, kQueue = 118, kReminders = 119, kOrdering = 120;

// The tests share one server and one database, so each test builds its own food banks through
// desk() and counts rows by food bank, booking or household id. The helpers are static because
// they work on the shared world() and hold no per-test state.
class GuestBinding : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  // second_ is static and would otherwise live until the program exits; resetting it here ends the
  // extra server process with the suite. When no test started one, the pointer is null and the
  // reset does nothing.
  static void TearDownTestSuite() { second_.reset(); }

  // A food bank with the feature on and one type, and a desk member holding 118.
  struct Desk {
    // Ids of the food bank and of its one appointment type; every guest booking is inserted under
    // this pair.
    int64_t fb = 0, type = 0;
    fixture::Volunteer staff;
    std::string base;
    // Port 0 stands for the shared server. Any other port sends the same volunteer's session to
    // another instance, which is how the race test puts one desk on two servers. A new client is
    // built for each call, so two threads calling at once do not share one.
    HttpResponse call(const std::string& method, const std::string& path, const fixture::Body& body = {},
                      uint16_t port = 0) const {
      return fixture::Client(port ? port : world().port(), staff.session).call(method, base + path, body);
    }
  };
  // Each call makes a separate food bank, so a second desk() also serves as the foreign one in
  // tests of tenant boundaries. The deny comes before the grant, leaving the volunteer with the
  // listed permissions only.
  static Desk desk(std::initializer_list<int64_t> perms = {kQueue}) {
    auto t = world().tenant({});
    world().denyByDefault(t.fb, {kTypes, kView, kQueue, kReminders, kOrdering});
    world().grant(t.staff.id, t.fb, perms);
    world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
    // guestBooking() takes local_date from the UTC start time, so the food bank is kept on UTC to
    // make the stored date and the local day agree.
    world().exec("UPDATE `{s}`.foodbank SET timezone = 'UTC' WHERE id = ?", t.fb);
    Desk d{t.fb, appttest::type(t.fb), t.staff, fmt::format("/api/{}/appointments", t.fb)};
    return d;
  }

  // An empty optional is stored as NULL, so a test can leave out a name or the address. The
  // defaults describe a scheduled booking whose guest makes no claim to be an existing client.
  struct Guest {
    std::optional<std::string> first = "Gail", last = "Guest";
    std::optional<std::string> email = "gail@example.org";
    bool claim = false;
    std::optional<std::string> claimedFirst, claimedLast;
    std::string status = "scheduled";
  };
  // A guest booking (no member, no household) with its details row.
  static int64_t guestBooking(const Desk& d) { return guestBooking(d, Guest()); }
  // The counter is shared by all tests in the process. It is read for the start time before it is
  // raised for the day code: the first booking is 09:00 with code G1, the second 09:15 with G2.
  // After 30 slots, the last at 16:15, the times start again at 09:00 while the codes go on, so
  // codes stay distinct. It is a plain int, so call this from the test's own thread.
  static int64_t guestBooking(const Desk& d, const Guest& g) {
    static int n = 0;
    const auto start = appttest::onDay(appttest::tomorrowUTC(), 9, 0) + std::chrono::minutes(15 * (n % 30));
    const int64_t id = world().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
        "booking_source, day_code, created_at, updated_at) VALUES (?, ?, ?, ?, DATE(?), ?, 'guest', ?, "
        "UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        d.fb, d.type, start, start + std::chrono::minutes(15), start, g.status, fmt::format("G{}", ++n));
    // A claim starts with pending_bind_status 'pending'; without a claim the column is NULL, which
    // guestRow() reads back as an empty string.
    world().exec(
        "INSERT INTO `{s}`.appointment_guest_details (appointment_id, neighbour_first_name, neighbour_last_name, "
        "verified_email, email_verified_at, is_existing_client_claim, claimed_first_name, claimed_last_name, "
        "pending_bind_status) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(), ?, ?, ?, ?)",
        id, g.first, g.last, g.email, g.claim ? 1 : 0, g.claimedFirst, g.claimedLast,
        g.claim ? std::optional<std::string>("pending") : std::nullopt);
    return id;
  }
  // The expression is a bracketed subquery, so guestRow() turns it into a SELECT of a scalar.
  // Audit messages name a booking by this code and not by its id, so the audit checks need it.
  static std::string dayCode(int64_t id) { return guestRow(id, "(SELECT day_code FROM `{s}`.appointments WHERE id = ?)"); }
  // One text column of the appointment's rows ("" for NULL).
  static std::string guestRow(int64_t id, const std::string& expr) {
    // The caller passes everything after SELECT, normally a column with its FROM and WHERE, and it
    // must hold exactly one placeholder, which takes the id.
    auto db = database::GetDB(false);
    std::optional<std::string> v;
    std::string sql = "SELECT " + expr;
    // The loop replaces every schema marker, since an expression may name more than one table.
    // Each search starts again from the front, which ends because the schema name does not itself
    // contain the marker.
    for (size_t p; (p = sql.find("{s}")) != std::string::npos;) sql.replace(p, 3, world().schema());
    // A fatal assertion cannot be used in a function that returns a value. If the query fails, the
    // test is marked failed and the caller gets an empty string, the same text as for NULL.
    EXPECT_TRUE((*db)->QueryRow(sql, id).Scan(v)) << sql;
    return v.value_or("");
  }
  // Counts households by last name inside one food bank; zero after a refused create shows that no
  // household row was left behind.
  static int64_t familiesNamed(int64_t fb, const std::string& name) {
    return world().count("SELECT COUNT(*) FROM `{s}`.family WHERE fbID = ? AND LastName = ?", fb, name);
  }
  // Starts the second instance on first use, with the same options as the shared server. The check
  // and the creation are not locked, so the race test calls this once on its own thread before it
  // launches any others.
  static ServerProcess& second() {
    if (!second_) second_ = std::make_unique<ServerProcess>(world().serverOptions());
    return *second_;
  }
  static inline std::unique_ptr<ServerProcess> second_;
};

// Four unusable bookings are tried on four routes, and all sixteen requests must give the same
// bare 404, so the answer does not tell a foreign booking from one that does not exist.
TEST_F(GuestBinding, EveryRouteFindsOnlyTheFoodbanksBindableGuestBookings) {
  Desk d = desk();
  Desk other = desk();
  const int64_t household = world().household(d.fb);
  const int64_t member = appttest::member(household, "Mia", "mia@example.org");
  const int64_t theirs = guestBooking(other);
  // In the right food bank, but it already has a member, so it no longer counts as a guest
  // booking.
  const int64_t memberBooking = world().exec(
      "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
      "local_date, status, booking_source, day_code, created_at, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(), "
      "UTC_TIMESTAMP(), UTC_DATE(), 'scheduled', 'staff', 'M1', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
      d.fb, d.type, member, household);
  // Has no member and says 'guest', but lacks the appointment_guest_details row, and that alone
  // makes it not found.
  const int64_t noDetails = world().exec(
      "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, scheduled_at, end_at, local_date, status, "
      "booking_source, day_code, created_at, updated_at) VALUES (?, ?, UTC_TIMESTAMP(), UTC_TIMESTAMP(), UTC_DATE(), "
      "'scheduled', 'guest', 'N1', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
      d.fb, d.type);
  // A complete body with a starting balance. The create route checks its details before it looks
  // up the booking, so an incomplete body would give 400 and never reach the 404 under test.
  const J create = {{"family", {{"last_name", "Newhouse"}, {"monthly_points", 10}}}, {"member", {{"first_name", "Nia"}}}};
  for (int64_t id : {theirs, memberBooking, noDetails, int64_t{999999999}}) {
    for (const auto& [m, p, body] : std::vector<std::tuple<std::string, std::string, J>>{
             {"GET", "/bind-hint", J()}, {"POST", "/bind", J{{"memberID", member}}}, {"POST", "/bind/create", create},
             {"POST", "/bind/reject", J::object()}}) {
      auto r = d.call(m, fmt::format("/{}{}", id, p), body);
      EXPECT_EQ(r.status, 404) << id << " " << p;
      EXPECT_EQ(r.body, R"({"error":"not_found"})") << id << " " << p;
    }
  }
  // An id that is not a number, or is zero, is refused as malformed, with a different error from
  // that of a well-formed id that matches nothing.
  EXPECT_EQ(d.call("GET", "/x1/bind-hint").body, R"({"error":"invalid id"})");
  EXPECT_EQ(d.call("POST", "/0/bind/reject").body, R"({"error":"invalid id"})");
  EXPECT_EQ(familiesNamed(d.fb, "Newhouse"), 0);
  // This booking was made without a claim, so its status began as NULL; a rejection that got
  // through from the wrong food bank would show here as 'rejected'.
  EXPECT_EQ(guestRow(theirs, "pending_bind_status FROM `{s}`.appointment_guest_details WHERE appointment_id = ?"), "");
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND memberID = ?", memberBooking, member), 1);

  // Without 118 the desk is refused before anything is read.
  Desk viewer = desk({kView});
  // The booking belongs to the viewer's own food bank and could be bound, so the 403 can only come
  // from the missing permission. The empty body sent below would be a 400 on the bind route for a
  // permitted desk, which shows that permission is checked first.
  const int64_t g = guestBooking(viewer);
  for (const auto& p : {"/bind", "/bind/create", "/bind/reject"}) {
    EXPECT_EQ(viewer.call("POST", fmt::format("/{}{}", g, p), J::object()).status, 403) << p;
  }
  EXPECT_EQ(viewer.call("GET", fmt::format("/{}/bind-hint", g)).status, 403);
}

// Ann and Gus are the only expected matches. Bo has another address, Cy is deleted, Ed's household
// is deleted and Fi belongs to another food bank. Di's stored address has spaces around it and is
// not matched either.
TEST_F(GuestBinding, TheHintListsLiveMembersOfTheFoodbankWithTheGuestsAddress) {
  Desk d = desk();
  const int64_t home = world().household(d.fb, {.lastName = "Ames"});
  // Differs from the guest's address in letter case only, and must still match.
  const int64_t first = appttest::member(home, "Ann", "Gail@Example.ORG");
  appttest::member(home, "Bo", "bo@example.org");
  const int64_t gone = appttest::member(home, "Cy", "gail@example.org");
  world().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", gone);
  appttest::member(home, "Di", " gail@example.org ");
  appttest::member(world().household(d.fb, {.deleted = true}), "Ed", "gail@example.org");
  appttest::member(world().household(desk().fb), "Fi", "gail@example.org");
  const int64_t fresh = world().household(d.fb, {.lastName = "Bell"});
  const int64_t second = appttest::member(fresh, "Gus", "gail@example.org");
  world().exec("UPDATE `{s}`.members SET external_id = 'X-9' WHERE id = ?", second);
  // A reset row counts as a visit too.
  world().exec("INSERT INTO `{s}`.pointHistory (familyID, time) VALUES (?, UNIX_TIMESTAMP('2026-03-04 10:00:00'))", home);
  // An older visit than the row above. The hint reports the newest one for the household, so
  // 2026-03-04 is expected and not 2025-01-02.
  world().exec("INSERT INTO `{s}`.pointHistory (familyID, time, memberID) VALUES (?, UNIX_TIMESTAMP('2025-01-02 10:00:00'), ?)",
               home, first);

  // The address is trimmed and compared without regard to case for the search, yet the reply shows
  // it as the guest typed it. The missing claimed last name comes back as an empty string, not
  // null.
  const int64_t g = guestBooking(d, {.email = "  GAIL@example.org ", .claim = true, .claimedFirst = "Gail",
                                     .claimedLast = std::nullopt});
  auto r = d.call("GET", fmt::format("/{}/bind-hint", g));
  ASSERT_EQ(r.status, 200) << r.body;
  // The count of 3 for Ames is Ann, Bo and Di: deleted Cy is left out, while members whose address
  // does not match still count. Gus's household has no visits, so its date is null.
  EXPECT_EQ(json(r), (J{{"claimed", {{"first_name", "Gail"}, {"last_name", ""}}},
                        {"guest", {{"first_name", "Gail"}, {"last_name", "Guest"}, {"email", "  GAIL@example.org "}}},
                        {"email_matches",
                         J::array({J{{"memberID", first}, {"first_name", "Ann"}, {"external_id", nullptr},
                                     {"family", {{"id", home}, {"last_name", "Ames"}}}, {"family_member_count", 3},
                                     {"last_visit_date", "2026-03-04"}},
                                   J{{"memberID", second}, {"first_name", "Gus"}, {"external_id", "X-9"},
                                     {"family", {{"id", fresh}, {"last_name", "Bell"}}}, {"family_member_count", 1},
                                     {"last_visit_date", nullptr}}})}}));

  // With no address there is nothing to search by, so the list is empty and not a match on members
  // who lack one. Absent names become empty strings, while the absent address and claim stay null.
  const int64_t anonymous = guestBooking(d, {.first = std::nullopt, .last = std::nullopt, .email = std::nullopt});
  EXPECT_EQ(json(d.call("GET", fmt::format("/{}/bind-hint", anonymous))),
            (J{{"claimed", nullptr}, {"guest", {{"first_name", ""}, {"last_name", ""}, {"email", nullptr}}},
               {"email_matches", J::array()}}));
}

TEST_F(GuestBinding, BindingWritesTheMemberOnceAndAudits) {
  Desk d = desk();
  const int64_t home = world().household(d.fb, {.lastName = "Ames"});
  const int64_t ann = appttest::member(home, "Ann", "ann@example.org");
  const int64_t gone = appttest::member(home, "Gone", "");
  world().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", gone);
  const int64_t foreign = appttest::member(world().household(desk().fb), "Far", "");
  const int64_t g = guestBooking(d, {.claim = true, .claimedFirst = "Ann", .claimedLast = "Ames"});

  const std::string needed = R"({"error":"a member is required","field":"memberID","message":"a member is required"})";
  // Broken JSON, a missing id, zero, a numeric string and a negative number all get the same
  // answer here, unlike the create route, which answers broken JSON with "Invalid request".
  for (const fixture::Body& body : {fixture::Body("{"), fixture::Body(J::object()), fixture::Body(J{{"memberID", 0}}),
                                    fixture::Body(J{{"memberID", "7"}}), fixture::Body(J{{"memberID", -2}})}) {
    auto r = d.call("POST", fmt::format("/{}/bind", g), body);
    EXPECT_EQ(r.status, 400) << body.text;
    EXPECT_EQ(r.body, needed) << body.text;
  }
  // A deleted member, another food bank's member and an unknown id look alike to the desk. The
  // extra message sets this 404 apart from the one for a booking that cannot be bound.
  for (int64_t m : {gone, foreign, int64_t{999999999}}) {
    auto r = d.call("POST", fmt::format("/{}/bind", g), J{{"memberID", m}});
    EXPECT_EQ(r.status, 404) << m;
    EXPECT_EQ(r.body, R"({"error":"not_found","message":"member not found"})") << m;
  }
  // After eight refusals the booking must still be a guest's, or the reject and bind steps below
  // would answer 404.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND memberID IS NULL", g), 1);

  // A rejection keeps the booking bindable; the later bind overwrites it.
  auto rejected = d.call("POST", fmt::format("/{}/bind/reject", g));
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(json(rejected)["id"], g);
  // CONCAT gives NULL if any part is NULL, and guestRow() would return that as an empty string, so
  // one comparison proves the status, the volunteer and the time were all written.
  EXPECT_EQ(guestRow(g, "CONCAT(pending_bind_status, '/', confirmed_by_volunteer_id, '/', confirmed_at IS NOT NULL) "
                        "FROM `{s}`.appointment_guest_details WHERE appointment_id = ?"),
            fmt::format("rejected/{}/1", d.staff.id));
  EXPECT_EQ(world().auditCount(d.fb, "APPOINTMENT_BIND_REJECTED",
                               fmt::format("Rejected the existing-client claim on guest appointment {}", dayCode(g))),
            1);

  auto bound = d.call("POST", fmt::format("/{}/bind", g), J{{"memberID", ann}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  J card = json(bound);
  EXPECT_EQ(card["id"], g);
  EXPECT_EQ(card["member"]["id"], ann);
  // The request names only the member; the household written to the booking is taken from that
  // member's own.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND memberID = ? AND familyID = ?", g,
                          ann, home),
            1);
  // The earlier 'rejected' gives way to 'confirmed', and the chosen member is recorded beside the
  // volunteer.
  EXPECT_EQ(guestRow(g, "CONCAT(pending_bind_status, '/', confirmed_member_id, '/', confirmed_by_volunteer_id) FROM "
                        "`{s}`.appointment_guest_details WHERE appointment_id = ?"),
            fmt::format("confirmed/{}/{}", ann, d.staff.id));
  EXPECT_EQ(world().auditCount(d.fb, "APPOINTMENT_BOUND",
                               fmt::format("Volunteer {} Bound guest appointment {} to member {}", d.staff.id,
                                           dayCode(g), ann)),
            1);
  // Bound for good: every route answers as for any member booking.
  EXPECT_EQ(d.call("POST", fmt::format("/{}/bind", g), J{{"memberID", ann}}).body, R"({"error":"not_found"})");
  EXPECT_EQ(d.call("POST", fmt::format("/{}/bind/reject", g)).body, R"({"error":"not_found"})");

  // No status is checked.
  const int64_t cancelled = guestBooking(d, {.status = "cancelled"});
  EXPECT_EQ(d.call("POST", fmt::format("/{}/bind", cancelled), J{{"memberID", ann}}).status, 200);
}

TEST_F(GuestBinding, ACheckedInBookingGetsItsCartWhenBound) {
  Desk d = desk();
  const int64_t home = world().household(d.fb, {.lastName = "Cart"});
  const int64_t ann = appttest::member(home, "Ann", "");
  const int64_t g = guestBooking(d, {.status = "checked_in"});
  auto bound = d.call("POST", fmt::format("/{}/bind", g), J{{"memberID", ann}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  J card = json(bound);
  // Fatal on purpose: reading a null as a string in the next check would throw.
  ASSERT_TRUE(card["cart_uuid"].is_string()) << card.dump();
  EXPECT_EQ(guestRow(g, "cart_uuid FROM `{s}`.appointments WHERE id = ?"), card["cart_uuid"].get<std::string>());
}

TEST_F(GuestBinding, CreateAndBindChecksTheDetailsBeforeTheBooking) {
  Desk d = desk();
  const int64_t g = guestBooking(d);
  struct Case {
    std::string name;
    fixture::Body body;
    std::string answer;
  };
  const J member = {{"first_name", "Nia"}};
  // None of these bodies has a monthly_points value, and the food bank has no month settings, yet
  // none is answered with the quota error. The checks on shape, names and members therefore run
  // before the quota is worked out. Member positions count from zero, so the second member's field
  // is members.1.first_name.
  const std::vector<Case> cases = {
      {"not JSON", "{", R"({"error":"Invalid request"})"},
      {"a number for a name", J{{"family", {{"last_name", 5}}}, {"member", member}}, R"({"error":"Invalid request"})"},
      // texts past their columns, numbers past their types
      {"a last name past its column", J{{"family", {{"last_name", std::string(10000, 'n')}}}, {"member", member}},
       R"({"error":"Invalid request"})"},
      {"an address past its column", J{{"family", {{"last_name", "New"}, {"address", std::string(10000, 'a')}}}, {"member", member}},
       R"({"error":"Invalid request"})"},
      {"a first name past its column", J{{"family", {{"last_name", "New"}}}, {"member", {{"first_name", std::string(10000, 'f')}}}},
       R"({"error":"Invalid request"})"},
      {"an e-mail past its column",
       J{{"family", {{"last_name", "New"}}}, {"member", {{"first_name", "Nia"}, {"email", std::string(10000, 'e')}}}},
       R"({"error":"Invalid request"})"},
      {"adults 2^63", J{{"family", {{"last_name", "New"}, {"adults", J::parse("9223372036854775808")}}}, {"member", member}},
       R"({"error":"Invalid request"})"},
      {"children 1e308", J{{"family", {{"last_name", "New"}, {"children", 1e308}}}, {"member", member}},
       R"({"error":"Invalid request"})"},
      {"blank last name", J{{"family", {{"last_name", "  "}}}, {"member", member}},
       R"({"error":"a family last name is required","field":"family.last_name","message":"a family last name is required"})"},
      {"no member", J{{"family", {{"last_name", "New"}}}, {"members", J::array()}},
       R"({"error":"a household needs at least one member","field":"members","message":"a household needs at least one member"})"},
      {"blank second first name", J{{"family", {{"last_name", "New"}}}, {"members", J::array({member, {{"first_name", " "}}})}},
       R"({"error":"a first name is required","field":"members.1.first_name","message":"a first name is required"})"},
  };
  for (const auto& c : cases) {
    // The details are read before the booking is looked up: an unknown id answers the same.
    for (int64_t id : {g, int64_t{999999999}}) {
      auto r = d.call("POST", fmt::format("/{}/bind/create", id), c.body);
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }
  // A balance is given here so that the missing quota cannot be the reason for the 400. Month 13
  // has the right shape but is no real date, and this refusal puts its text under error_message,
  // not error.
  auto dob = d.call("POST", fmt::format("/{}/bind/create", g),
                    J{{"family", {{"last_name", "New"}, {"monthly_points", 1}}},
                      {"member", {{"first_name", "Nia"}, {"date_of_birth", "2020-13-01"}}}});
  EXPECT_EQ(dob.status, 400);
  EXPECT_EQ(json(dob)["error_message"], "Invalid date of birth for member Nia: must be in YYYY-MM-DD format");
  // The same kind of body with a valid member and no balance: everything else passes, so the quota
  // rule is what refuses it.
  auto quota = d.call("POST", fmt::format("/{}/bind/create", g), J{{"family", {{"last_name", "New"}}}, {"member", member}});
  EXPECT_EQ(quota.status, 400);
  EXPECT_EQ(json(quota),
            (J{{"error", "point_quota_required"},
               {"field", "family.monthly_points"},
               {"message", "This food bank has no monthly point settings configured for this month, so a starting "
                           "point balance cannot be calculated. Enter one, or confirm zero."}}));
  // Checked once after all the refusals above, since any one of them leaving a household or a
  // bound booking would show here.
  EXPECT_EQ(familiesNamed(d.fb, "New"), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND memberID IS NULL", g), 1);
}

TEST_F(GuestBinding, CreateAndBindMakesTheHouseholdAndItsQuota) {
  struct Case {
    std::string name;
    bool monthTemplate;
    J family;
    J members;  // "members" when an array, else "member"
    // The expected starting quota, which must be stored in both MonthlyPoints and PointsAvailable.
    double quota;
    int64_t adults, children, infants;
  };
  // In the template case the base of 10 covers one adult, two more add 2 * 5, one child adds 3 and
  // two infants add 2 * 1, giving 25 in place of the entered 999. Leaving adults out counts as
  // one, but a negative number is stored as 0, as the second case shows.
  const std::vector<Case> cases = {
      {"classic, entered balance", false, J{{"monthly_points", 12.5}}, J{{"first_name", "Solo"}}, 12.5, 1, 0, 0},
      {"classic, negative raised to 0", false, J{{"monthly_points", -5}, {"adults", -1}, {"children", 2}},
       J{{"first_name", "Solo"}}, 0, 0, 2, 0},
      {"template projects and ignores the entry", true,
       J{{"monthly_points", 999}, {"adults", 3}, {"children", 1}, {"infants", 2}},
       J::array({J{{"first_name", "One"}}, J{{"first_name", "Two"}}}), 10 + 2 * 5 + 3 + 2 * 1, 3, 1, 2},
      {"template with no adults given counts one", true, J::object(), J{{"first_name", "Solo"}}, 10, 1, 0, 0},
  };
  for (const auto& c : cases) {
    Desk d = desk();
    if (c.monthTemplate) {
      // Months are stored as 0 to 11. Filling all twelve makes the result independent of the month
      // in which the test runs.
      for (int m = 0; m < 12; ++m) {
        world().exec("INSERT INTO `{s}`.monthlyPointDetails (fbID, month, base, adult, child, infant, adultsInBase, "
                     "active) VALUES (?, ?, 10, 5, 3, 1, 1, 1)",
                     d.fb, m);
      }
    }
    const int64_t g = guestBooking(d);
    // The spaces around the name must be trimmed, since the row and audit checks below look for
    // plain Okoye.
    J family = c.family;
    family["last_name"] = "  Okoye ";
    J body = {{"family", family}};
    body[c.members.is_array() ? "members" : "member"] = c.members;
    // The array case also sends a single member, so both keys are present; the household is
    // expected to be built from the array.
    if (c.members.is_array()) body["member"] = {{"first_name", "Ignored"}};
    auto r = d.call("POST", fmt::format("/{}/bind/create", g), body);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    J out = json(r);
    const int64_t fam = out["familyID"], mem = out["memberID"];
    EXPECT_EQ(out["appointment"]["id"], g) << c.name;
    EXPECT_EQ(out["appointment"]["member"]["id"], mem) << c.name;
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.family WHERE id = ? AND fbID = ? AND LastName = 'Okoye' AND "
                            "Adults = ? AND Children = ? AND Infants = ? AND MonthlyPoints = ? AND PointsAvailable = ?",
                            fam, d.fb, c.adults, c.children, c.infants, c.quota, c.quota),
              1)
        << c.name;
    // With several new members, the booking goes to the first one created, which has the lowest id
    // in the household.
    EXPECT_EQ(world().count("SELECT MIN(id) FROM `{s}`.members WHERE FamilyID = ?", fam), mem) << c.name;
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE FamilyID = ? AND FirstName <> 'Ignored'", fam),
              c.members.is_array() ? static_cast<int64_t>(c.members.size()) : 1)
        << c.name;
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND memberID = ? AND familyID = ?", g,
                            mem, fam),
              1)
        << c.name;
    // Creating and binding writes the same action type as a plain bind, with a different text. The
    // race test relies on this when it counts a single audit row whichever desk won.
    EXPECT_EQ(world().auditCount(d.fb, "APPOINTMENT_BOUND",
                                 fmt::format("Volunteer {} Created client Okoye and bound guest appointment {} to them",
                                             d.staff.id, dayCode(g))),
              1)
        << c.name;
  }

  // The member's address is stored in its normal form; an override equal to the last name goes.
  Desk d = desk();
  const int64_t g = guestBooking(d);
  // An entered balance of 0 is accepted, while leaving it out is refused when no month settings
  // exist. RUIZ equals Ruiz when case is ignored, so the override is dropped and stored as NULL.
  auto r = d.call("POST", fmt::format("/{}/bind/create", g),
                  J{{"family", {{"last_name", "Ruiz"}, {"monthly_points", 0}}},
                    {"member", {{"first_name", " Rosa "}, {"email", " Rosa@Example.ORG "}, {"last_name_override", "RUIZ"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.members WHERE id = ? AND FirstName = 'Rosa' AND email = "
                          "'rosa@example.org' AND last_name_override IS NULL",
                          json(r)["memberID"].get<int64_t>()),
            1);
}

TEST_F(GuestBinding, TwoDesksBindingOneBookingOnTwoInstancesBindItOnce) {
  // Starts the second instance and waits for it before any thread runs, so both requests meet a
  // running server.
  ASSERT_TRUE(second().ready()) << second().stderrText();
  Desk d = desk();
  const int64_t ann = appttest::member(world().household(d.fb, {.lastName = "Ann"}), "Ann", "");
  const int64_t bo = appttest::member(world().household(d.fb, {.lastName = "Bo"}), "Bo", "");
  // Even rounds race two binds with different members; odd rounds race a bind against a create.
  // Each round uses a fresh booking, since a bound one cannot be bound again.
  for (int round = 0; round < 4; ++round) {
    const int64_t g = guestBooking(d);
    const std::string house = fmt::format("Raced{}", round);
    // The async policy forces a separate thread. Without it the call could be put off until get(),
    // and the two requests would run one after the other. Capturing by reference is fine because
    // both results are collected before the round's variables go out of scope.
    auto one = std::async(std::launch::async, [&] {
      return d.call("POST", fmt::format("/{}/bind", g), J{{"memberID", ann}});
    });
    auto two = std::async(std::launch::async, [&] {
      // Every other round the second desk creates a household instead.
      if (round % 2 == 0) return d.call("POST", fmt::format("/{}/bind", g), J{{"memberID", bo}}, second().publicPort());
      return d.call("POST", fmt::format("/{}/bind/create", g),
                    J{{"family", {{"last_name", house}, {"monthly_points", 1}}}, {"member", {{"first_name", "Cy"}}}},
                    second().publicPort());
    });
    auto a = one.get();
    auto b = two.get();
    // Exactly one success is required: two would mean a double bind, none would mean the desks
    // blocked each other.
    ASSERT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
    const auto& loser = a.status == 200 ? b : a;
    // The loser saw the booking as a guest's (409) or, arriving late, as a member's (404).
    EXPECT_TRUE(loser.body == R"({"error":"already_bound"})" || loser.body == R"({"error":"not_found"})") << loser.body;
    // The household exists only when the round was a create and the second desk won it. In even
    // rounds the name is never sent, so the count must be 0.
    EXPECT_EQ(familiesNamed(d.fb, house), round % 2 == 1 && b.status == 200 ? 1 : 0) << "a losing create leaves nothing";
    // Spaces around the code keep G1 from also matching G12; both audit texts have a space on each
    // side of it. One row means the losing desk left no audit entry.
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.auditLog WHERE foodbankID = ? AND actionType = "
                            "'APPOINTMENT_BOUND' AND message LIKE ?",
                            d.fb, fmt::format("% {} %", dayCode(g))),
              1);
  }
}

}  // namespace
}  // namespace fdbind
