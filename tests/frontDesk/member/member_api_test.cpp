// The internal appointments API as the client ordering site uses it, through the real binary: the
// bearer guard, the member scope re-checked on every request, each route's main path and refusals
// with their texts (nothing written), the household filter that answers another household's and a
// guest's appointment as a missing one, and the last place of a slot raced between this API and a
// staff booking on two instances.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "appointments/appt_world.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace fdmember {
namespace {

using appttest::world;
using fixture::json;
using J = nlohmann::ordered_json;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// Both instances are started with this text and site() sends it by default, so a test that names
// no secret gets past the bearer guard.
constexpr const char* kSecret = "member-api-test-secret";
// The race test denies five numbers by default and then grants the staff volunteer this one, under
// which the desk's booking is made.
constexpr int64_t kQueue = 118;

// The two processes live for the whole suite. Tests that need data make a food bank of their own,
// so counts taken by food bank are not disturbed by other tests. Requests go through site(), while
// appt() and status() work on the table directly to set up and check what the API would refuse or
// hide.
class MemberAPI : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  // Two instances of the binary with the client site's secret (the world's own server signs staff in).
  static void SetUpTestSuite() {
    world().startServer();
    // The loop runs over the addresses of the two static pointers, so the assignment fills a_ and
    // b_ themselves.
    for (auto* s : {&a_, &b_}) {
      *s = std::make_unique<ServerProcess>(world().serverOptions({{"CLIENT_ORDER_INTERNAL_API_SECRET", kSecret}}));
    }
  }
  static void TearDownTestSuite() {
    // Resetting here destroys both process objects when the suite ends. As statics they would
    // otherwise last until the program exits.
    a_.reset();
    b_.reset();
  }
  void SetUp() override {
    fixture::WorldTest<"appointments", fixture::Server::shared>::SetUp();
    // The pointer is tested before ready(), so an instance that was never made fails the test
    // instead of being dereferenced. A fatal failure in SetUp keeps the test body from running,
    // and the process's stderr becomes the message.
    ASSERT_TRUE(a_ && a_->ready()) << (a_ ? a_->stderrText() : "");
    ASSERT_TRUE(b_ && b_->ready()) << (b_ ? b_->stderrText() : "");
  }

  // The target is what follows /internal/appointments, with its query string. The answer comes
  // back unjudged, so callers check the status themselves, refusals included.
  static HttpResponse site(const std::string& method, const std::string& target, const fixture::Body& body = {},
                           std::string_view secret = kSecret, const ServerProcess* on = nullptr) {
    fixture::Headers h;
    // An empty secret leaves the header out altogether instead of sending a bearer with nothing
    // behind it, so a missing and a wrong secret can both be tried.
    if (!secret.empty()) h.emplace_back("Authorization", fmt::format("Bearer {}", secret));
    // A null instance stands for a_, which is looked up on each call.
    return fixture::Client((on ? on : a_.get())->internalAPIPort()).call(method, "/internal/appointments" + target, body, h);
  }

  // A food bank open 09:00-17:00 every day with one fluid 15-minute type, a household with a member
  // who has an address, and a second household.
  struct Bank {
    int64_t fb = 0, type = 0, family = 0, member = 0, otherFamily = 0, otherMember = 0;
    // GET routes take the member scope from the query and POST routes from the JSON body, hence
    // the two forms of the same pair of ids.
    std::string q() const { return fmt::format("fbID={}&memberID={}", fb, member); }
    // The ids are written last, over any fbID or memberID in extra. To send another member a test
    // has to build the object itself, as the "no address" case of the booking test does.
    J body(J extra = J::object()) const {
      extra["fbID"] = fb;
      extra["memberID"] = member;
      return extra;
    }
  };
  // Tests count on the values set here: "Ada" is the expected first name, the hours decide how
  // many slots a day has, and tz decides which UTC instants those hours are.
  static Bank bank(const std::string& tz = "UTC", appttest::TypeSpec spec = {}) {
    Bank b;
    b.fb = appttest::foodbank(tz);
    b.type = appttest::type(b.fb, spec);
    appttest::window(b.fb, 0, -1, "09:00", "17:00");
    b.family = world().household(b.fb, {.lastName = "Okafor"});
    b.member = appttest::member(b.family, "Ada", "ada@example.org");
    b.otherFamily = world().household(b.fb, {.lastName = "Other"});
    b.otherMember = appttest::member(b.otherFamily, "Olu", "olu@example.org");
    return b;
  }

  // An appointment row written straight into the table.
  struct Row {
    // With a family but no member the row is a household's appointment with nobody as its booker.
    // With neither it belongs to no household, which is how the guest rows are made.
    std::optional<int64_t> member;
    std::optional<int64_t> family;
    std::chrono::sys_seconds start;
    std::string status = "scheduled";
    std::string source = "staff";
    std::optional<std::string> cart;
    int minutes = 15;
  };
  // The insert goes round the booking rules, so a test can have rows that a booking would not give
  // it, such as past starts, closed statuses or a linked cart. The result is the new row's id.
  static int64_t appt(int64_t fb, int64_t type, const Row& r) {
    // The counter runs on across tests in this process, so the codes T1, T2 and so on do not
    // repeat. The T also keeps them apart from the prefixes A to E that the types here use.
    static int n = 0;
    const auto end = r.start + std::chrono::minutes(r.minutes);
    // DATE(?) takes the date of the start as it is sent, with no change to the food bank's time
    // zone. The tests that call this use UTC food banks, where both dates are the same.
    return world().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
        "local_date, status, booking_source, day_code, cart_uuid, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
        "DATE(?), ?, ?, ?, ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        fb, type, r.member, r.family, r.start, end, r.start, r.status, r.source, fmt::format("T{}", ++n), r.cart);
  }
  // Rows count whatever their status, so zero after a run of refusals means that nothing was
  // inserted at all, not even a cancelled row.
  static int64_t appointments(int64_t fb) {
    return world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE foodbankID = ?", fb);
  }
  // The column is read past the API, so this also works for appointments that the API answers as
  // missing. A failed read is reported but does not stop the test, and the result is then empty.
  static std::string status(int64_t id) {
    auto db = database::GetDB(false);
    std::string s;
    EXPECT_TRUE((*db)->QueryRow(fmt::format("SELECT status FROM `{}`.appointments WHERE id = ?", world().schema()), id)
                    .Scan(s));
    return s;
  }

  // a_ answers the client site's calls. b_ takes the staff booking of the race test on its public
  // port. Both are null until SetUpTestSuite has run.
  static inline std::unique_ptr<ServerProcess> a_, b_;
};

// The 1 in these paths need not exist, because both tests that use the list expect a refusal
// before the id matters. A route added to the API is covered by those two tests only once it is
// listed here.
const std::vector<std::pair<std::string, std::string>>& memberRoutes() {
  static const std::vector<std::pair<std::string, std::string>> r = {
      {"GET", "/config"},          {"GET", "/types/1/slots"},    {"GET", "/pickup-candidates"},
      {"POST", "/bookings"},       {"GET", "/bookings"},         {"GET", "/bookings/1"},
      {"POST", "/bookings/1/cancel"}, {"POST", "/bookings/1/reschedule"}};
  return r;
}

TEST_F(MemberAPI, NoOrAWrongSecretGetsABare401) {
  for (const auto& [m, p] : memberRoutes()) {
    // The wrong secret has the right length and differs only in the case of its last letter, so a
    // comparison that ignored case or stopped early would let it through.
    for (std::string_view secret : {std::string_view{}, std::string_view{"member-api-test-secreT"}}) {
      auto r = site(m, p, J::object(), secret);
      EXPECT_EQ(r.status, 401) << m << " " << p;
      EXPECT_EQ(r.body, "") << m << " " << p;
    }
  }
}

TEST_F(MemberAPI, EveryRouteResolvesTheMemberFirst) {
  Bank b = bank();
  // Neither food bank has the feature on. The first has a real member; the second is asked about
  // with a member id that does not exist, so its 403 rather than 404 shows that the flag is
  // checked before the member.
  const int64_t off = appttest::foodbank("UTC", 0), zero = appttest::foodbank("UTC", -1);
  const int64_t offMember = appttest::member(world().household(off), "Off", "off@example.org");
  const int64_t deletedMember = appttest::member(b.family, "Gone", "gone@example.org");
  // The row stays in the table, so a lookup by id alone would still find this member.
  world().exec("UPDATE `{s}`.members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", deletedMember);
  // Here the household is deleted and its member is not, so the 404 has to come from checking the
  // household too.
  const int64_t deletedHouse = world().household(b.fb, {.deleted = true});
  const int64_t inDeletedHouse = appttest::member(deletedHouse, "Lost", "lost@example.org");
  const int64_t elsewhere = appttest::member(world().household(appttest::foodbank()), "Far", "far@example.org");

  // The ids are kept as text so that the query can carry values that are no number, such as an
  // empty one or "12abc".
  struct Case {
    std::string name;
    std::string fb, member;
    int status;
    std::string body;
  };
  const std::string required = R"({"error":"fbID and memberID are required"})";
  const std::string disabled = R"({"error":"feature_disabled"})";
  const std::string notFound = R"({"error":"not_found","message":"member not found"})";
  const std::string fb = std::to_string(b.fb), mem = std::to_string(b.member);
  const std::vector<Case> cases = {
      {"no food bank", "", mem, 400, required},
      {"zero member", fb, "0", 400, required},
      {"negative food bank", "-3", mem, 400, required},
      {"not a number", fb, "12abc", 400, required},
      {"flag off", std::to_string(off), std::to_string(offMember), 403, disabled},
      {"flag off before the member", std::to_string(zero), "999999999", 403, disabled},
      {"another food bank's member", fb, std::to_string(elsewhere), 404, notFound},
      {"deleted member", fb, std::to_string(deletedMember), 404, notFound},
      {"member of a deleted household", fb, std::to_string(inDeletedHouse), 404, notFound},
  };
  for (const auto& c : cases) {
    std::string q = "fbID=" + c.fb + "&memberID=" + c.member;
    J body = J::object();
    // The body carries numbers, so a text that is no number is left out: "12abc" becomes a body
    // without memberID, which must get the same answer as the bad query. "-3" passes the filter
    // and is sent as -3. The empty text needs its own test because find_first_not_of finds nothing
    // in it either, and stoll would then throw.
    if (!c.fb.empty() && c.fb.find_first_not_of("-0123456789") == std::string::npos) body["fbID"] = std::stoll(c.fb);
    if (c.member.find_first_not_of("-0123456789") == std::string::npos) body["memberID"] = std::stoll(c.member);
    for (const auto& [m, p] : memberRoutes()) {
      // Each GET carries a valid date, so that a refusal from the slots route cannot be put down
      // to a missing one.
      auto r = m == "GET" ? site(m, p + "?" + q + "&date=2030-01-01") : site(m, p, body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << m << " " << p << " " << r.body;
      EXPECT_EQ(r.body, c.body) << c.name << ": " << m << " " << p;
    }
  }
  // The list includes the booking route, so this shows that its refused calls wrote nothing for
  // the food bank.
  EXPECT_EQ(appointments(b.fb), 0);
}

TEST_F(MemberAPI, ConfigShowsTheOfferTheMemberAndTheHousehold) {
  Bank b = bank("America/Toronto", {.name = "Walk-in help"});
  appttest::type(b.fb, {.name = "B pickup", .prefix = "B", .kind = "order_pickup"});
  appttest::type(b.fb, {.name = "A delivery", .prefix = "C", .kind = "delivery"});
  appttest::type(b.fb, {.name = "Asleep", .prefix = "D", .active = false});
  // This type is active, so only its visibility can keep it out of the list. "Asleep" is the
  // opposite case: visible but inactive.
  const int64_t hidden = appttest::type(b.fb, {.name = "Hidden", .prefix = "E"});
  world().exec("UPDATE `{s}`.appointment_types SET visible_to_clients = 0 WHERE id = ?", hidden);
  // The fraction shows that points come back as a number and are not rounded.
  world().exec("UPDATE `{s}`.family SET PointsAvailable = 12.5, nextResetDate = 1900000000 WHERE id = ?", b.family);

  auto r = site("GET", "/config?" + b.q());
  ASSERT_EQ(r.status, 200) << r.body;
  J c = json(r);
  // ordered_json keeps the keys as they were sent, so this comparison fails on a reordered field
  // as well as on a missing or added one.
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "timezone", "types", "member", "family", "fulfillment_mode",
                                            "effective_pickup_mode", "effective_delivery_mode", "ordering_gate",
                                            "pickup_types", "delivery_types"}));
  EXPECT_EQ(c["enabled"], true);
  EXPECT_EQ(c["timezone"], "America/Toronto");
  std::vector<std::string> names;
  for (const auto& t : c["types"]) names.push_back(t["name"]);
  // The types were created in another order, so the list has to be sorted by name. The index 2
  // used next relies on that.
  EXPECT_EQ(names, (std::vector<std::string>{"A delivery", "B pickup", "Walk-in help"}));
  // The order of keys counts in this comparison too. Description and colour were not set and must
  // appear as null rather than be left out.
  EXPECT_EQ(c["types"][2], (J{{"id", b.type}, {"name", "Walk-in help"}, {"kind", "generic"}, {"description", nullptr},
                              {"colour", nullptr}, {"code_prefix", "A"}, {"duration_minutes", 15},
                              {"scheduling_mode", "fluid"}, {"max_advance_days", 30}, {"min_notice_minutes", 0},
                              {"is_active", true}}));
  EXPECT_EQ(c["member"], (J{{"first_name", "Ada"}, {"has_email", true}}));
  EXPECT_EQ(c["family"], (J{{"next_reset_date", 1900000000}, {"points_available", 12.5}}));
  // Each list holds one kind only, and the generic "Walk-in help" is in neither.
  ASSERT_EQ(c["pickup_types"].size(), 1u);
  EXPECT_EQ(c["pickup_types"][0]["name"], "B pickup");
  ASSERT_EQ(c["delivery_types"].size(), 1u);
  EXPECT_EQ(c["delivery_types"][0]["name"], "A delivery");
  EXPECT_TRUE(c["ordering_gate"].contains("enabled") && c["ordering_gate"].contains("days"));

  // The column holds no NULL; an empty or blank address is no address.
  for (const char* blank : {"''", "'  '"}) {
    // fmt::format turns the doubled braces into `{s}`, the schema placeholder the other statements
    // pass to exec, and puts the quoted blank into the SQL as a literal.
    world().exec(fmt::format("UPDATE `{{s}}`.members SET email = {} WHERE id = ?", blank), b.member);
    EXPECT_EQ(json(site("GET", "/config?" + b.q()))["member"]["has_email"], false) << blank;
  }
}

TEST_F(MemberAPI, SlotsAnswerForVisibleTypesOnly) {
  Bank b = bank();
  // Tomorrow's opening hours are all still ahead whatever the time of the run, so no slot drops
  // out as already past.
  const std::string day = appttest::dateText(appttest::tomorrowUTC());
  auto ok = site("GET", fmt::format("/types/{}/slots?{}&date={}", b.type, b.q(), day));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json(ok)["date"], day);
  // Eight hours of four quarters make 32 starts, the last at 16:45 so that it ends with the
  // window.
  EXPECT_EQ(json(ok)["slots"].size(), 32u) << "09:00-17:00 in quarters";

  // Seeing the slots does not mean they can be booked: the booking test gets a 404 for an inactive
  // type.
  const int64_t asleep = appttest::type(b.fb, {.name = "Asleep", .prefix = "B", .active = false});
  EXPECT_EQ(site("GET", fmt::format("/types/{}/slots?{}&date={}", asleep, b.q(), day)).status, 200)
      << "an inactive type still lists its slots";
  const int64_t hidden = appttest::type(b.fb, {.name = "Hidden", .prefix = "C"});
  world().exec("UPDATE `{s}`.appointment_types SET visible_to_clients = 0 WHERE id = ?", hidden);
  const std::string typeGone = R"({"error":"not_found","message":"appointment type not found"})";
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A hidden type and one that does not exist get the same answer, so the client cannot tell that
  // the hidden one is there. 2030-1-05 lacks a digit in the month and is malformed (400), while
  // 2020-01-01 is well formed but over (409).
  const std::vector<Case> cases = {
      {fmt::format("/types/{}/slots?{}&date={}", hidden, b.q(), day), 404, typeGone},
      {fmt::format("/types/999999999/slots?{}&date={}", b.q(), day), 404, typeGone},
      {fmt::format("/types/0/slots?{}&date={}", b.q(), day), 400, R"({"error":"invalid id"})"},
      {fmt::format("/types/{}/slots?{}&date=2030-1-05", b.type, b.q()), 400,
       R"({"error":"invalid_date","field":"date","message":"date must look like 2026-12-25"})"},
      {fmt::format("/types/{}/slots?{}&date=2020-01-01", b.type, b.q()), 409,
       R"({"error":"past_date","message":"date is in the past"})"},
  };
  for (const auto& c : cases) {
    auto r = site("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(MemberAPI, BookingMakesAClientAppointmentOrRefusesWithoutWriting) {
  // One open appointment per household is what the last step runs into. The zone makes local and
  // UTC times differ: 10:00 in Toronto is 14:00 or 15:00 UTC, depending on the season.
  Bank b = bank("America/Toronto", {.maxOpen = 1});
  const auto day = appttest::tomorrowUTC();
  // The date is tomorrow by UTC but is read as a Toronto date. At 01:00 UTC on the 5th it is still
  // the 4th there and the date used is the 6th, so the start is in the future either way.
  const auto start = appttest::at("America/Toronto", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                                  static_cast<unsigned>(day.day()), 10, 0);
  const int64_t asleep = appttest::type(b.fb, {.name = "Asleep", .prefix = "B", .active = false});
  const int64_t hidden = appttest::type(b.fb, {.name = "Hidden", .prefix = "C"});
  world().exec("UPDATE `{s}`.appointment_types SET visible_to_clients = 0 WHERE id = ?", hidden);
  // The address is a single space, which must count as none when booking, just as it does in the
  // config answer.
  const int64_t quiet = appttest::member(b.family, "Quiet", " ");

  struct Case {
    std::string name;
    fixture::Body body;
    int status;
    std::string answer;
  };
  const std::string when = appttest::utc(start);
  // Apart from the first, each case spoils one thing in a booking that would otherwise go through,
  // so the answer can be traced to that one thing. In the last, 10:07 is within opening hours but
  // not on a quarter.
  const std::vector<Case> refusals = {
      {"not an object", "[1]", 400, R"({"error":"Invalid request"})"},
      {"a text for an id", b.body({{"appointment_type_id", "1"}, {"scheduled_at_utc", when}}), 400,
       R"({"error":"Invalid request"})"},
      {"not a time", b.body({{"appointment_type_id", b.type}, {"scheduled_at_utc", "tomorrow"}}), 400,
       R"({"error":"Invalid request"})"},
      {"no start", b.body({{"appointment_type_id", b.type}, {"scheduled_at_utc", nullptr}}), 400,
       R"({"error":"invalid_request","field":"scheduled_at_utc","message":"a start time is required"})"},
      {"no address", J{{"fbID", b.fb}, {"memberID", quiet}, {"appointment_type_id", b.type}, {"scheduled_at_utc", when}},
       422, R"({"error":"email_required"})"},
      {"hidden type", b.body({{"appointment_type_id", hidden}, {"scheduled_at_utc", when}}), 404,
       R"({"error":"not_found","message":"appointment type not found"})"},
      {"inactive type", b.body({{"appointment_type_id", asleep}, {"scheduled_at_utc", when}}), 404,
       R"({"error":"not_found","message":"appointment type is not available"})"},
      {"not a slot start", b.body({{"appointment_type_id", b.type}, {"scheduled_at_utc", appttest::utc(start + std::chrono::minutes(7))}}),
       409, R"({"error":"slot_invalid","message":"that is not an available start time"})"},
  };
  for (const auto& c : refusals) {
    auto r = site("POST", "/bookings", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // The cap of one also depends on this: had a refusal left an open row for the household, the
  // booking below would be turned down.
  EXPECT_EQ(appointments(b.fb), 0);

  // A field the API does not know is ignored, not refused.
  auto made = site("POST", "/bookings", b.body({{"appointment_type_id", b.type}, {"scheduled_at_utc", when}, {"extra", 1}}));
  ASSERT_EQ(made.status, 201) << made.body;
  J a = json(made);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "day_code", "appointment_type", "scheduled_at_utc", "end_at_utc",
                                            "scheduled_at_local", "local_date", "status", "booking_source", "booked_by",
                                            "can_cancel", "can_reschedule", "cart_uuid", "created_at"}))
      << "no foodbank_name on this API";
  // The code is the type's prefix and the number 1, so the refused attempts above did not use up a
  // number.
  EXPECT_EQ(a["day_code"], "A1");
  EXPECT_EQ(a["appointment_type"]["id"], b.type);
  EXPECT_EQ(a["scheduled_at_utc"], when);
  EXPECT_EQ(a["end_at_utc"], appttest::utc(start + std::chrono::minutes(15)));
  // The local text is the Toronto wall clock without an offset, and local_date follows from it
  // rather than from the UTC time.
  EXPECT_EQ(a["scheduled_at_local"], appttest::dateText(day) + "T10:00");
  EXPECT_EQ(a["local_date"], appttest::dateText(day));
  EXPECT_EQ(a["status"], "scheduled");
  EXPECT_EQ(a["booking_source"], "client");
  EXPECT_EQ(a["booked_by"], (J{{"memberID", b.member}, {"first_name", "Ada"}}));
  EXPECT_EQ(a["can_cancel"], true);
  EXPECT_EQ(a["can_reschedule"], true);
  EXPECT_EQ(a["cart_uuid"], nullptr);
  // The request never names the family, so it must have been taken from the member. No volunteer
  // is recorded because the booking did not come from staff.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND familyID = ? AND memberID = ? AND "
                          "created_by_volunteer_id IS NULL",
                          a["id"].get<int64_t>(), b.family, b.member),
            1);

  // The household holds its one open place now.
  auto capped = site("POST", "/bookings",
                     b.body({{"appointment_type_id", b.type}, {"scheduled_at_utc", appttest::utc(start + std::chrono::hours(1))}}));
  // 11:00 is a free slot within opening hours, so only the household's cap can refuse it.
  EXPECT_EQ(capped.status, 409);
  EXPECT_EQ(json(capped)["error"], "family_cap_reached");
  EXPECT_EQ(appointments(b.fb), 1);
}

TEST_F(MemberAPI, ListsHoldTheHouseholdsAppointmentsInTheirWindow) {
  Bank b = bank();
  using std::chrono::hours;
  // Row::start holds whole seconds, and a finer time point does not convert to that by itself.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The empty first name is deliberate: booked_by must then show null, not an empty text.
  const int64_t second = appttest::member(b.family, "", "kid@example.org");
  const int64_t gone = appttest::type(b.fb, {.name = "Gone", .prefix = "B"});
  // An appointment outlives its type. The row made with this one must still be listed, with a null
  // type and no way to reschedule it.
  world().exec("UPDATE `{s}`.appointment_types SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", gone);
  const int64_t soon = appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = now + hours(5)});
  const int64_t later = appt(b.fb, b.type, {.member = second, .family = b.family, .start = now + hours(30)});
  const int64_t household = appt(b.fb, gone, {.family = b.family, .start = now + hours(10)});
  // This one ended an hour and three quarters ago and is still open, so it stays in the upcoming
  // list. The next is open as well, but at 26 hours back it has moved to the past list.
  const int64_t justOver = appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = now - hours(2), .status = "checked_in"});
  const int64_t longOver = appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = now - hours(26)});
  // The start is still ahead, yet a cancelled appointment belongs to the past list: here the
  // status outweighs the time.
  const int64_t done = appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = now + hours(1), .status = "cancelled"});
  // The ids of these three rows are not kept. One is a day beyond the 90-day limit, one is another
  // household's and one a guest's. The lists are compared whole, so any of them turning up fails
  // the test.
  appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = now - hours(24 * 91), .status = "completed"});
  appt(b.fb, b.type, {.member = b.otherMember, .family = b.otherFamily, .start = now + hours(6)});
  appt(b.fb, b.type, {.start = now + hours(7), .source = "guest"});

  auto ids = [](const J& list) {
    std::vector<int64_t> out;
    for (const auto& a : list["appointments"]) out.push_back(a["id"]);
    return out;
  };
  J up = json(site("GET", "/bookings?" + b.q()));
  EXPECT_EQ(up["scope"], "upcoming");
  // Earliest first: 2 hours ago, then 5, 10 and 30 hours ahead.
  EXPECT_EQ(ids(up), (std::vector<int64_t>{justOver, soon, household, later}));
  J past = json(site("GET", "/bookings?" + b.q() + "&scope=past"));
  EXPECT_EQ(past["scope"], "past");
  EXPECT_EQ(ids(past), (std::vector<int64_t>{done, longOver})) << "latest first, 90 days back";
  EXPECT_EQ(past["appointments"][1]["can_cancel"], true) << "still open, though long over";

  // Rows are picked by id, so a missing one would skip its checks here. The comparison of ids
  // above is what reports that.
  for (const auto& a : up["appointments"]) {
    if (a["id"] == household) {
      EXPECT_EQ(a["booked_by"], nullptr);
      EXPECT_EQ(a["appointment_type"], nullptr);
      EXPECT_EQ(a["can_reschedule"], false);
    }
    if (a["id"] == later) {
      EXPECT_EQ(a["booked_by"], (J{{"memberID", second}, {"first_name", nullptr}}));
    }
  }
  auto bad = site("GET", "/bookings?" + b.q() + "&scope=all");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid_request","field":"scope","message":"scope must be upcoming or past"})");
  // Another member of the household sees the same list.
  EXPECT_EQ(ids(json(site("GET", fmt::format("/bookings?fbID={}&memberID={}", b.fb, second)))), ids(up));
}

TEST_F(MemberAPI, SingleAppointmentRoutesReachOnlyTheHouseholdsOwn) {
  Bank b = bank();
  const auto start = appttest::onDay(appttest::tomorrowUTC(), 11, 0);
  const int64_t mine = appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = start});
  const int64_t theirs = appt(b.fb, b.type, {.member = b.otherMember, .family = b.otherFamily, .start = start});
  const int64_t guest = appt(b.fb, b.type, {.start = start + std::chrono::hours(1), .source = "guest"});
  // A second call makes a separate food bank, so this appointment is valid there while the request
  // names the first one.
  Bank elsewhere = bank();
  const int64_t foreign = appt(elsewhere.fb, elsewhere.type, {.member = elsewhere.member, .family = elsewhere.family, .start = start});

  const std::string missing = R"({"error":"not_found","message":"appointment not found"})";
  const std::string later = appttest::utc(start + std::chrono::hours(2));
  // The braces give the unused id the same type as the others, which the compiler needs to deduce
  // the list's type.
  for (int64_t id : {theirs, guest, foreign, int64_t{999999999}}) {
    auto get = site("GET", fmt::format("/bookings/{}?{}", id, b.q()));
    auto cancel = site("POST", fmt::format("/bookings/{}/cancel", id), b.body());
    auto move = site("POST", fmt::format("/bookings/{}/reschedule", id), b.body({{"scheduled_at_utc", later}}));
    for (const auto* r : {&get, &cancel, &move}) {
      EXPECT_EQ(r->status, 404) << id;
      EXPECT_EQ(r->body, missing) << id;
    }
  }
  // The unused id has no row to read, so it is left out here.
  for (int64_t id : {theirs, guest, foreign}) EXPECT_EQ(status(id), "scheduled");
  EXPECT_EQ(site("GET", fmt::format("/bookings/abc?{}", b.q())).body, R"({"error":"invalid id"})");

  // This is the counterpart to the refusals: with the same member and route, the household's own
  // appointment is found.
  auto one = site("GET", fmt::format("/bookings/{}?{}", mine, b.q()));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json(one)["id"], mine);
}

TEST_F(MemberAPI, CancelAndRescheduleGoThroughTheEngine) {
  Bank b = bank();
  const auto day = appttest::tomorrowUTC();
  const auto start = appttest::onDay(day, 11, 0);
  // The steps up to the second cancel all act on this one appointment and depend on their order:
  // it is moved while still open, then cancelled, then cancelled again.
  const int64_t a = appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = start});

  // A well-formed body without a start names the missing field, while broken JSON gets only the
  // general text.
  auto noStart = site("POST", fmt::format("/bookings/{}/reschedule", a), b.body());
  EXPECT_EQ(noStart.body, R"({"error":"invalid_request","field":"scheduled_at_utc","message":"a new start time is required"})");
  EXPECT_EQ(site("POST", fmt::format("/bookings/{}/reschedule", a), "{").body, R"({"error":"Invalid request"})");
  // 12:05 is within opening hours but not on a quarter, so a move is held to the same slot starts
  // as a new booking.
  auto offSlot = site("POST", fmt::format("/bookings/{}/reschedule", a),
                      b.body({{"scheduled_at_utc", appttest::utc(appttest::onDay(day, 12, 5))}}));
  EXPECT_EQ(offSlot.status, 409);
  EXPECT_EQ(json(offSlot)["error"], "slot_invalid");
  auto moved = site("POST", fmt::format("/bookings/{}/reschedule", a),
                    b.body({{"scheduled_at_utc", appttest::utc(appttest::onDay(day, 13, 0))}}));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json(moved)["scheduled_at_utc"], appttest::utc(appttest::onDay(day, 13, 0)));

  EXPECT_EQ(site("POST", fmt::format("/bookings/{}/cancel", a), b.body({{"delete_cart", "yes"}})).body,
            R"({"error":"Invalid request"})");
  auto cancelled = site("POST", fmt::format("/bookings/{}/cancel", a), b.body({{"delete_cart", false}}));
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json(cancelled)["status"], "cancelled");
  EXPECT_EQ(json(cancelled)["can_cancel"], false);
  // The row records that the client side cancelled it, which the API's answer is not checked for.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE id = ? AND cancelled_by = 'client'", a), 1);
  auto again = site("POST", fmt::format("/bookings/{}/cancel", a), b.body());
  EXPECT_EQ(again.status, 200) << "cancelling a cancelled appointment is done already";
  EXPECT_EQ(json(again)["status"], "cancelled");

  struct Case {
    std::string status;
    int cancel;
    int reschedule;
  };
  // Completed and missed appointments can be neither moved nor cancelled. Those checked in or
  // being served can no longer be moved but can still be cancelled.
  for (const Case& c : std::vector<Case>{{"completed", 409, 409}, {"no_show", 409, 409}, {"checked_in", 200, 409},
                                         {"serving", 200, 409}}) {
    const int64_t id = appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = start, .status = c.status});
    // The move is tried before the cancel, because a cancel that succeeds changes the very status
    // under test.
    auto r = site("POST", fmt::format("/bookings/{}/reschedule", id),
                  b.body({{"scheduled_at_utc", appttest::utc(appttest::onDay(day, 14, 0))}}));
    EXPECT_EQ(r.status, c.reschedule) << c.status;
    if (c.reschedule == 409) {
      EXPECT_EQ(json(r)["error"], "not_reschedulable") << c.status;
    }
    auto x = site("POST", fmt::format("/bookings/{}/cancel", id), b.body());
    EXPECT_EQ(x.status, c.cancel) << c.status << " " << x.body;
    if (c.cancel == 409) {
      EXPECT_EQ(x.body, R"({"error":"not_cancellable","message":"a completed or missed appointment cannot be cancelled"})");
      EXPECT_EQ(status(id), c.status);
    }
  }
}

TEST_F(MemberAPI, PickupCandidatesAreTheHouseholdsOpenUnlinkedComingOnes) {
  Bank b = bank();
  const int64_t pickup = appttest::type(b.fb, {.name = "Pickup", .prefix = "B", .kind = "order_pickup"});
  const int64_t delivery = appttest::type(b.fb, {.name = "Drop", .prefix = "C", .kind = "delivery"});
  const auto day = appttest::tomorrowUTC();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The 15:00 row goes in before the 9:00 one, so ids and starts run in opposite directions and
  // the expected order can only come from the start.
  const int64_t second = appt(b.fb, pickup, {.member = b.member, .family = b.family, .start = appttest::onDay(day, 15, 0)});
  // No member is set: an appointment of the household as a whole is a candidate too.
  const int64_t first = appt(b.fb, pickup, {.family = b.family, .start = appttest::onDay(day, 9, 0)});
  // From here each row fails one condition for the default list: a cart is linked, the start is
  // past, the status is no longer scheduled, the household is another, or the kind differs. The
  // one that began 5 minutes ago runs for 10 more, so it is the start that counts, not the end.
  appt(b.fb, pickup, {.member = b.member, .family = b.family, .start = appttest::onDay(day, 10, 0), .cart = "cart-1"});
  appt(b.fb, pickup, {.member = b.member, .family = b.family, .start = now - std::chrono::minutes(5)});
  appt(b.fb, pickup, {.member = b.member, .family = b.family, .start = appttest::onDay(day, 11, 0), .status = "checked_in"});
  appt(b.fb, pickup, {.member = b.otherMember, .family = b.otherFamily, .start = appttest::onDay(day, 12, 0)});
  appt(b.fb, b.type, {.member = b.member, .family = b.family, .start = appttest::onDay(day, 13, 0)});
  const int64_t drop = appt(b.fb, delivery, {.member = b.member, .family = b.family, .start = appttest::onDay(day, 14, 0)});

  auto ids = [](const testsupport::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    const J body = json(r);
    std::vector<int64_t> out;
    for (const auto& a : body["appointments"]) out.push_back(a["id"]);
    return out;
  };
  // Without a kind the answer is the same as for order_pickup.
  EXPECT_EQ(ids(site("GET", "/pickup-candidates?" + b.q())), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(ids(site("GET", "/pickup-candidates?" + b.q() + "&kind=order_pickup")), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(ids(site("GET", "/pickup-candidates?" + b.q() + "&kind=delivery")), (std::vector<int64_t>{drop}));
  // With no candidates the answer is an empty array, not null or an error.
  EXPECT_EQ(json(site("GET", fmt::format("/pickup-candidates?fbID={}&memberID={}", b.fb, b.otherMember) + "&kind=delivery")),
            (J{{"appointments", J::array()}}));
  auto bad = site("GET", "/pickup-candidates?" + b.q() + "&kind=generic");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid_request","field":"kind","message":"kind must be order_pickup or delivery"})");
}

TEST_F(MemberAPI, TheLastPlaceGoesToOneOfTheSiteAndTheDeskOnTwoInstances) {
  // bank() has no staff, so this test takes a tenant with a signed-in volunteer and turns on the
  // feature, time zone and opening hours itself.
  auto t = world().tenant({});
  world().denyByDefault(t.fb, {116, 117, kQueue, 119, 120});
  world().grant(t.staff.id, t.fb, {kQueue});
  world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'UTC' WHERE id = ?", t.fb);
  // Each household could win all three rounds without reaching five open appointments, so the cap
  // never decides a round and only the slot's own place can.
  const int64_t type = appttest::type(t.fb, {.maxOpen = 5});
  appttest::window(t.fb, 0, -1, "09:00", "17:00");
  const int64_t site1 = appttest::member(world().household(t.fb), "Site", "site@example.org");
  const int64_t desk1 = appttest::member(world().household(t.fb), "Desk", "desk@example.org");
  // The rounds use 10:00, 11:00 and 12:00, so each starts with an empty slot.
  for (int round = 0; round < 3; ++round) {
    const std::string when = appttest::utc(appttest::onDay(appttest::tomorrowUTC(), 10 + round, 0));
    // launch::async puts each request on a thread of its own. Under the default policy a call may
    // wait until get() and the two would run one after the other. The captured references stay
    // valid because both results are fetched within the round.
    auto fromSite = std::async(std::launch::async, [&] {
      return site("POST", "/bookings",
                  J{{"fbID", t.fb}, {"memberID", site1}, {"appointment_type_id", type}, {"scheduled_at_utc", when}});
    });
    auto fromDesk = std::async(std::launch::async, [&] {
      return fixture::Client(b_->publicPort(), t.staff.session)
          .call("POST", fmt::format("/api/{}/appointments/bookings", t.fb),
                J{{"appointment_type_id", type}, {"memberID", desk1}, {"scheduled_at_utc", when}});
    });
    auto s = fromSite.get();
    auto d = fromDesk.get();
    // Adding the two comparisons counts the winners: two would be a double booking, and none would
    // mean that the requests had blocked each other.
    EXPECT_EQ((s.status == 201) + (d.status == 201), 1) << s.body << " / " << d.body;
    auto& loser = s.status == 201 ? d : s;
    EXPECT_EQ(loser.status, 409) << loser.body;
    EXPECT_EQ(json(loser)["error"], "slot_full");
  }
  // Three rounds leave three rows, so no losing request wrote one.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE foodbankID = ?", t.fb), 3);
}

}  // namespace
}  // namespace fdmember
