// Guest booking and manage links through the real binary's internal appointments API, as the client ordering site
// calls it (the bearer secret), with codes read back from the SMTP sink: the guard, the scope, the
// code limits, the lock and the staff unlock, one booking per session (also across two
// instances), the retention sweep in-process on the same schema, and the manage-link routes and
// the e-mail lookup on links issued in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_guest.h"
#include "appointments/appointment_magic_link.h"
#include "appointments/appt_world.h"
#include "core/redis.h"
#include "frontDesk/guest_bookings.h"
#include "frontDesk/jobs.h"
#include "support/eventually.h"
#include "support/mail_services.h"
#include "support/process_redis.h"
#include "support/server_process.h"

namespace frontdesk_guest {

using namespace std::chrono;
using appttest::world;
using fixture::json;
using J = nlohmann::ordered_json;

// Both instances get this value through their environment and site() sends it as the bearer token,
// so the two sides agree only while they use this one constant.
constexpr const char* kSecret = "guest-site-secret";
// The unlock test denies this queue by default in its food bank and then grants it to one of two
// staff members.
constexpr int64_t kQueue = 118;

// The SMTP sink and two instances of the binary that speak to it, shared by the guest suites.
struct Services {
  // Declared before the processes because members are built in order and destroyed in reverse: the
  // port and certificate exist before an instance starts, and the sink outlives both instances.
  fixture::fakes::SMTPSink sink;
  std::unique_ptr<testsupport::ServerProcess> a, b;
  Services() {
    // With no sink the constructor leaves a and b null. ready() then returns false and SetUp fails
    // the test with the sink's log, instead of starting servers that cannot send mail.
    if (!sink.ok()) return;
    // Both instances get the same environment, sink port included, so a mail reaches the same sink
    // whichever instance sends it.
    const fixture::ServerEnv env{{"CLIENT_ORDER_INTERNAL_API_SECRET", kSecret},
                                 {"APPOINTMENT_MANAGE_BASE_URL", "https://portal.test/"},
                                 {"UseAmazonSES", "false"},
                                 {"OstrevanSMTPHost", "localhost"},
                                 {"OstrevanSMTPPort", std::to_string(sink.port())},
                                 {"OstrevanSMTPUsername", fixture::fakes::kSMTPUser},
                                 {"OstrevanSMTPPassword", fixture::fakes::kSMTPPassword},
                                 {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
                                 {"OstrevanSMTPCAFile", sink.certFile()}};
    a = std::make_unique<testsupport::ServerProcess>(world().serverOptions(env));
    b = std::make_unique<testsupport::ServerProcess>(world().serverOptions(env));
  }
  // The null checks come first because the constructor may have returned before making either
  // process.
  bool ready() const { return a && b && a->ready() && b->ready(); }
  // What the first instance and the sink logged last, for a call that failed.
  std::string tail() const {
    const std::string out = a ? a->stdoutText() + a->stderrText() : std::string();
    // Keeps the last 4000 characters: an output of 5000 is cut from offset 1000, and one of 4000
    // or fewer is kept whole from offset 0.
    return "\n-- server --\n" + out.substr(out.size() > 4000 ? out.size() - 4000 : 0) + "\n-- sink --\n" + sink.log();
  }
  // Built on the first call and kept until the program ends, so the sink still holds the mails of
  // earlier tests. Helpers therefore count from what is already there, and addresses have to be
  // unique.
  static Services& get() {
    static Services s;
    return s;
  }
};

// The site's call on an instance (the first unless told), with the secret unless told otherwise.
inline testsupport::HttpResponse site(const std::string& method, const std::string& path, const fixture::Body& body = {},
                                      fixture::Headers headers = {{"Authorization", std::string("Bearer ") + kSecret}},
                                      int instance = 0) {
  // An instance other than 0 goes to b. The client is made anew for each call, so the threads in
  // the race test do not share one.
  auto& s = Services::get();
  const uint16_t port = instance == 0 ? s.a->internalAPIPort() : s.b->internalAPIPort();
  return fixture::Client(port).call(method, path, body, std::move(headers));
}
// These headers replace the default ones of site(), so the bearer secret has to be repeated here.
// The slots route reads the session from this header, while booking carries it in the body.
inline fixture::Headers withSession(const std::string& token) {
  return {{"Authorization", std::string("Bearer ") + kSecret}, {"X-Guest-Session", token}};
}

// Every message the sink holds for the address with a subject beginning so, waiting up to ten
// seconds for the n-th.
inline std::vector<J> mailTo(const std::string& address, const std::string& subjectPrefix, size_t n) {
  // The result may hold fewer than n messages when the wait runs out, or more when older ones
  // match, so callers check the size themselves. With n = 0 the condition holds on the first pass
  // and the call is a plain snapshot.
  std::vector<J> out;
  testsupport::eventually(
      [&] {
        // The condition can run many times; without clearing, each pass would add the same
        // messages again and reach n falsely.
        out.clear();
        for (auto& m : Services::get().sink.messages()) {
          // The recipients are searched as dumped JSON text, so this is a substring match: an
          // address contained in a longer one would match that one's mail too.
          if (m["rcptTo"].dump().find(address) != std::string::npos &&
              m.value("subject", "").starts_with(subjectPrefix)) {
            out.push_back(m);
          }
        }
        return out.size() >= n;
      },
      milliseconds(50));
  return out;
}

// Tests reach the binary over HTTP through site() and read its effects from the sink, from Redis
// and from the database, which this process shares with the two instances. That sharing is what
// lets a test inspect a session key or a row straight after a call.
class GuestAPI : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  void SetUp() override {
    fixture::WorldTest<"appointments", fixture::Server::shared>::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be looked at here
    // before going on to start the services.
    if (IsSkipped()) return;
    // Stands before the first use of Services::get(), which would otherwise try to start the sink
    // without its module.
    if (!fixture::fakes::nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server";
    ASSERT_TRUE(Services::get().ready()) << Services::get().sink.log();
  }
  // A food bank with appointments on and a visible type open every day 08:00-18:00.
  struct Bank {
    int64_t fb = 0, type = 0;
  };
  // Each call makes a new food bank, so codes and counters kept per food bank and address start
  // empty. Tests lower maxOverlap to 1 to fill a slot with one booking, or maxOpen to 1 to reach
  // the cap on open appointments.
  static Bank bank(int maxOverlap = 4, int maxOpen = 5) {
    Bank b;
    b.fb = appttest::foodbank("UTC");
    b.type = appttest::type(b.fb, {.maxOverlap = maxOverlap, .maxOpen = maxOpen});
    appttest::window(b.fb, 0, -1, "08:00", "18:00");
    return b;
  }
  // The unique part keeps one test's mails and counters apart from another's, since the sink and
  // Redis are shared.
  static std::string address(const std::string& tag) { return fixture::uniqueName(tag) + "@example.org"; }
  static J sendBody(int64_t fb, const std::string& email, const J& representative = nullptr) {
    // The names carry spaces on purpose of comparison: the stored session and the guest row are
    // later expected to hold "Nia" and "Guest" trimmed.
    J body{{"fbID", fb}, {"neighbour", {{"first_name", " Nia "}, {"last_name", " Guest "}, {"email", email}}}};
    // Without a representative the key is left out of the body altogether, not sent as null.
    if (!representative.is_null()) body["representative"] = representative;
    return body;
  }
  // Sends a code to the address and reads it from the sink.
  static std::string code(int64_t fb, const std::string& email) {
    // Earlier codes for this address stay in the sink, so the count is taken before the request.
    // After three codes before is 3 and the wait below is for the fourth message, not for an old
    // one.
    const size_t before = mailTo(email, "Your verification code: ", 0).size();
    auto r = site("POST", "/internal/appointments/guest/send-code", sendBody(fb, email));
    EXPECT_EQ(r.status, 200) << r.body << Services::get().tail();
    auto mails = mailTo(email, "Your verification code: ", before + 1);
    EXPECT_GT(mails.size(), before);
    // The expectation above does not stop the function, so this keeps back() from being called on
    // an empty list.
    if (mails.size() <= before) return "";
    // The prefix "Your verification code: " is 24 characters long, so what follows it is the code
    // alone.
    return mails.back().value("subject", "").substr(24);
  }
  // A verified guest's session token.
  static std::string session(int64_t fb, const std::string& email) {
    // Runs the whole exchange, so each call uses up one of the three codes an hour that the
    // address has in this food bank. A test that needs more than three sessions has to use another
    // address.
    const std::string c = code(fb, email);
    auto r = site("POST", "/internal/appointments/guest/verify-code", J{{"fbID", fb}, {"email", email}, {"code", c}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("session_token", "");
  }
  // The claimed names are padded like those in sendBody, and the stored row is expected to hold
  // them trimmed. Callers that care about the HTTP status pass a pointer for it; the others read
  // the answer's body.
  static J book(int64_t fb, int64_t type, const std::string& token, sys_seconds start, int instance = 0,
                int* status = nullptr) {
    auto r = site("POST", "/internal/appointments/guest/book",
                  J{{"fbID", fb},
                    {"session_token", token},
                    {"appointment_type_id", type},
                    {"scheduled_at_utc", appttest::utc(start)},
                    {"existing_client", {{"claimed", true}, {"first_name", " Nia "}, {"last_name", " Known "}}}},
                  {{"Authorization", std::string("Bearer ") + kSecret}}, instance);
    if (status != nullptr) *status = r.status;
    // An answer without JSON becomes an object holding the HTTP status, so a caller can still
    // index it and print it.
    return json(r).is_null() ? J{{"status", r.status}} : json(r);
  }
  // The date goes into the query unchecked, which lets a test pass a malformed one.
  static std::string slotsPath(int64_t fb, int64_t type, const std::string& date) {
    return fmt::format("/internal/appointments/guest/slots?fbID={}&type_id={}&date={}", fb, type, date);
  }
};

// The bearer check comes first and answers 401 with an empty body; after it the scope check
// answers 403 before any field other than fbID matters.
TEST_F(GuestAPI, SecretGuardsEveryRouteAndTheScopeRefusesClosedFoodbanks) {
  Bank open = bank();
  // No header at all, a wrong token under the right scheme, and the right secret under the wrong
  // scheme. Passing the empty set matters, because leaving the argument out would send the valid
  // default.
  for (const auto& headers : std::vector<fixture::Headers>{{}, {{"Authorization", "Bearer wrong"}},
                                                            {{"Authorization", std::string("Basic ") + kSecret}}}) {
    auto r = site("GET", fmt::format("/internal/appointments/guest/config?fbID={}", open.fb), {}, headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
  }
  auto lower = site("GET", fmt::format("/internal/appointments/guest/config?fbID={}", open.fb), {},
                    {{"Authorization", std::string("bearer  ") + kSecret + " "}});
  EXPECT_EQ(lower.status, 200) << "the scheme in any letter case, the token trimmed";

  // Three food banks closed for different reasons: the feature is off, the feature is on but its
  // settings row refuses guests, and an id a million above a fresh one. All have to get the same
  // answer, so a caller cannot tell them apart.
  const int64_t flagOff = appttest::foodbank("UTC", 0);
  const int64_t guestsOff = appttest::foodbank("UTC");
  world().exec("INSERT INTO `{s}`.foodbank_appointment_settings (foodbankID, guest_booking_enabled, created_at, "
               "updated_at) VALUES (?, 0, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
               guestsOff);
  const int64_t unknown = fixture::freshID() + 1000000;
  const std::string email = address("scope");
  for (int64_t fb : {flagOff, guestsOff, unknown}) {
    const std::vector<std::pair<std::string, std::string>> gets = {
        {"GET", fmt::format("/internal/appointments/guest/config?fbID={}", fb)},
        {"GET", slotsPath(fb, 1, "2030-01-01")}};
    for (const auto& [m, p] : gets) {
      auto r = site(m, p);
      EXPECT_EQ(r.status, 403) << p;
      EXPECT_EQ(r.body, R"({"error":"feature_disabled"})") << p;
    }
    // One body carries the fields of all three routes, so the refusal cannot come from a missing
    // field.
    for (const std::string route : {"send-code", "verify-code", "book"}) {
      auto r = site("POST", "/internal/appointments/guest/" + route,
                    J{{"fbID", fb}, {"neighbour", {{"first_name", "A"}, {"last_name", "B"}, {"email", email}}},
                      {"email", email}, {"code", "123456"}, {"session_token", "X"}});
      EXPECT_EQ(r.body, R"({"error":"feature_disabled"})") << route << " " << fb;
    }
  }
  // Absent, zero, negative and non-numeric ids are all a malformed request, answered 400, unlike a
  // well-formed id of a closed food bank, which gets 403.
  for (const std::string q : {"", "?fbID=0", "?fbID=-3", "?fbID=abc"}) {
    auto r = site("GET", "/internal/appointments/guest/config" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, R"({"error":"fbID is required"})") << q;
  }
  EXPECT_EQ(site("POST", "/internal/appointments/guest/send-code", "{not json").body, R"({"error":"Invalid request"})");

  // The config: active types visible to clients only (no settings row: guests allowed).
  EXPECT_EQ(json(site("GET", fmt::format("/internal/appointments/guest/config?fbID={}", appttest::foodbank("UTC"))))["types"],
            J::array());
  // With the hidden type here and the inactive one below, the bank has three types, of which the
  // config may list just the first.
  const int64_t hidden = appttest::type(open.fb, {.name = "Hidden", .prefix = "H"});
  world().exec("UPDATE `{s}`.appointment_types SET visible_to_clients = 0 WHERE id = ?", hidden);
  appttest::type(open.fb, {.name = "Old", .prefix = "O", .active = false});
  auto cfg = json(site("GET", fmt::format("/internal/appointments/guest/config?fbID={}", open.fb)));
  EXPECT_EQ(cfg["timezone"], "UTC");
  ASSERT_EQ(cfg["types"].size(), 1u) << cfg.dump();
  // ordered_json keeps the order of the answer, so this comparison fixes the order of the keys as
  // well as their names; a field added to the answer fails it too.
  std::vector<std::string> keys;
  for (auto it = cfg["types"][0].begin(); it != cfg["types"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "description", "colour", "code_prefix",
                                            "duration_minutes", "scheduling_mode", "max_advance_days",
                                            "min_notice_minutes", "is_active"}));
  EXPECT_EQ(cfg["types"][0]["id"], open.type);
}

// A request is checked person by person, and the answer names the person at fault. When a
// representative is given, the code, the verified address and the session all follow the
// representative's address.
TEST_F(GuestAPI, SendCodeValidatesPeopleAndRepresentativesReceiveTheCode) {
  Bank b = bank();
  const std::string email = address("people");
  struct Case {
    J neighbour, representative;
    std::string field, message;
  };
  // Each row breaks one thing: a blank name, a space in the address, no local part, no domain, a
  // domain without a dot. In the last row the neighbour is valid, so the field has to name the
  // representative.
  const std::vector<Case> cases = {
      {{{"first_name", " "}, {"last_name", "B"}, {"email", email}}, nullptr, "neighbour", "a first and last name are required"},
      {{{"first_name", "A"}, {"last_name", "B"}, {"email", "a b@example.org"}}, nullptr, "neighbour",
       "a valid email address is required"},
      {{{"first_name", "A"}, {"last_name", "B"}, {"email", "@example.org"}}, nullptr, "neighbour",
       "a valid email address is required"},
      {{{"first_name", "A"}, {"last_name", "B"}, {"email", "ann@"}}, nullptr, "neighbour", "a valid email address is required"},
      {{{"first_name", "A"}, {"last_name", "B"}, {"email", "ann@example"}}, nullptr, "neighbour",
       "a valid email address is required"},
      {{{"first_name", "A"}, {"last_name", "B"}, {"email", email}},
       {{"first_name", "Rep"}, {"last_name", "R"}, {"email", "nope"}}, "representative", "a valid email address is required"},
  };
  for (const auto& c : cases) {
    J body{{"fbID", b.fb}, {"neighbour", c.neighbour}};
    if (!c.representative.is_null()) body["representative"] = c.representative;
    auto r = site("POST", "/internal/appointments/guest/send-code", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    // The whole object is compared, so error and message must carry the same text and no further
    // key may appear.
    EXPECT_EQ(json(r), (J{{"error", c.message}, {"field", c.field}, {"message", c.message}})) << body.dump();
  }
  // A blank representative is none; one with an address gets the code and owns every key.
  auto blank = json(site("POST", "/internal/appointments/guest/send-code",
                         sendBody(b.fb, " " + email + " ", {{"first_name", " "}, {"last_name", ""}, {"email", " "}})));
  // The address was sent with spaces around it and comes back trimmed. This was the first of three
  // codes, which leaves 2.
  ASSERT_EQ(blank, (J{{"sent", true}, {"verified_email", email}, {"resends_remaining", 2}})) << Services::get().tail();
  const std::string rep = address("rep");
  auto viaRep = json(site("POST", "/internal/appointments/guest/send-code",
                          sendBody(b.fb, email, {{"first_name", "Rita"}, {"last_name", "Rep"}, {"email", rep}})));
  // The neighbour has an address of their own here, yet the representative's is the one to be
  // verified.
  EXPECT_EQ(viaRep["verified_email"], rep);
  auto mails = mailTo(rep, "Your verification code: ", 1);
  ASSERT_EQ(mails.size(), 1u);
  // The code is taken as the last six characters of the subject and verified under the
  // representative's address, the one it was issued for.
  const std::string subject = mails[0].value("subject", "");
  auto verified = site("POST", "/internal/appointments/guest/verify-code",
                       J{{"fbID", b.fb}, {"email", rep}, {"code", subject.substr(subject.size() - 6)}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  const std::string token = json(verified).value("session_token", "");
  // Reads the session in this process from the Redis the binary wrote to, with the same key
  // function that turns a token into its key.
  auto stored = core::GetRedis()->Get(appointments::appointmentGuestSessionKey(token));
  ASSERT_TRUE(stored);
  auto s = J::parse(*stored);
  EXPECT_EQ(s["fbID"], b.fb);
  EXPECT_EQ(s["verified_email"], rep);
  // The neighbour keeps their own address in the session, apart from verified_email, and the names
  // are stored without the spaces sendBody put around them.
  EXPECT_EQ(s["neighbour"], (J{{"first_name", "Nia"}, {"last_name", "Guest"}, {"email", email}}));
  EXPECT_EQ(s["representative"]["email"], rep);
}

// The steps build on one another through the counters of a single address: four requests, then
// five failures that lock it, then the staff unlock that clears both, then a fresh exchange.
// Moving a step changes the numbers the later ones expect.
TEST_F(GuestAPI, CodesAreLimitedLockedAndUnlockedByStaff) {
  Bank b = bank();
  const std::string email = address("limits");
  auto verify = [&](const std::string& code) {
    return site("POST", "/internal/appointments/guest/verify-code", J{{"fbID", b.fb}, {"email", email}, {"code", code}});
  };
  // Three codes an hour; the fourth request is refused and still counted.
  for (int64_t left : {2, 1, 0}) {
    auto r = json(site("POST", "/internal/appointments/guest/send-code", sendBody(b.fb, email)));
    ASSERT_EQ(r["resends_remaining"], left) << r.dump() << Services::get().tail();
  }
  auto fourth = site("POST", "/internal/appointments/guest/send-code", sendBody(b.fb, email));
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(json(fourth), (J{{"error", "rate_limited"}, {"message", "Too many code requests for this email. Try again later."}}));
  // Four requests against a limit of three would give -1; the remaining count stops at 0.
  EXPECT_EQ(appointments::guestResendsRemaining(b.fb, email), 0);
  EXPECT_EQ(*core::GetRedis()->Get(appointments::appointmentGuestResendsKey(b.fb, email)), "4");
  // Waits for the three codes that were allowed; the refused fourth request must not have sent
  // another.
  const auto codes = mailTo(email, "Your verification code: ", 3);
  ASSERT_EQ(codes.size(), 3u) << Services::get().tail();
  const std::string good = codes.back().value("subject", "").substr(24);

  // Wrong codes (another length never matches) count down; the fifth locks and drops the code.
  const std::string wrong = good == "000000" ? "111111" : "000000";
  // Four wrong tries leave 4, 3, 2 and 1. The one that leaves 3 sends the right code with a zero
  // added, seven digits, so a comparison of just the first six would let it through and fail here.
  for (int64_t left : {4, 3, 2, 1}) {
    auto r = verify(left == 3 ? good + "0" : wrong);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json(r), (J{{"error", "invalid_code"}, {"attempts_remaining", left}}));
  }
  auto locked = verify(wrong);
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(json(locked), (J{{"error", "locked"}, {"message", "Too many incorrect codes. Try again in 15 minutes."}}));
  // The lock is tested before the code, so even the right one gets 423 and not a session.
  EXPECT_EQ(verify(good).status, 423) << "the right code after the lock";
  EXPECT_FALSE(core::GetRedis()->Get(appointments::appointmentGuestCodeKey(b.fb, email)));
  EXPECT_EQ(site("POST", "/internal/appointments/guest/send-code", sendBody(b.fb, email)).status, 429)
      << "a locked address asks in vain";
  EXPECT_EQ(*core::GetRedis()->Get(appointments::appointmentGuestResendsKey(b.fb, email)), "4")
      << "a locked request is not counted";

  // Staff unlock: 118 and the feature gate; a display name is parsed away.
  world().denyByDefault(b.fb, {kQueue});
  // Both staff members belong to the food bank and differ only in the grant, so the 403 below
  // comes from the missing permission and not from a missing membership.
  auto blind = world().tenant({});
  world().membership(blind.staff.id, b.fb);
  auto t = world().tenant({});
  world().membership(t.staff.id, b.fb);
  world().grant(t.staff.id, b.fb, {kQueue});
  const std::string unlock = fmt::format("/api/{}/appointments/guest/unlock", b.fb);
  EXPECT_EQ(world().client(blind.staff).call("POST", unlock, J{{"email", email}}).status, 403);
  auto bad = world().client(t.staff).call("POST", unlock, J{{"email", "not an address"}});
  EXPECT_EQ(json(bad), (J{{"error", "a valid email address is required"}, {"field", "email"},
                          {"message", "a valid email address is required"}}));
  // The display-name form has to lead to the same bare address, or the counters cleared would
  // belong to another key.
  auto ok = world().client(t.staff).call("POST", unlock, J{{"email", "Nia Guest <" + email + ">"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"unlocked":true})");
  // The audit text names the address by its hash, so the expected line is built with the same hash
  // function.
  const std::string audit =
      "cleared guest verification attempts for address hash " + appointments::appointmentGuestEmailHash(email);
  EXPECT_EQ(world().auditCount(b.fb, "APPOINTMENT_GUEST_UNLOCKED", audit), 1);
  EXPECT_EQ(world().client(t.staff).call("POST", unlock, J{{"email", address("none")}}).body, R"({"unlocked":true})")
      << "nothing to clear";

  // Unlocked: codes again, a padded code matches, and the failure counter is gone after it.
  const std::string fresh = code(b.fb, email);
  // The locked address had no attempts left; 4 after this wrong try shows that the unlock set the
  // count back to the full five.
  EXPECT_EQ(json(verify(wrong))["attempts_remaining"], 4);
  auto session = verify("  " + fresh + " ");
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string token = json(session).value("session_token", "");
  // Twenty-six characters of the base32 alphabet are what 16 bytes encode to without padding.
  EXPECT_EQ(token.size(), 26u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(json(session)["expires_in"], 1800);
  // One wrong try came just before the right code, so 5 shows that success removed the counter
  // instead of leaving it at 4.
  EXPECT_EQ(appointments::guestAttemptsRemaining(b.fb, email), 5);
  // The unlock cleared the four earlier requests and one code was sent since, so 3 - 1 = 2.
  // Success clears the failures but not this count.
  EXPECT_EQ(appointments::guestResendsRemaining(b.fb, email), 2) << "the hour's requests stay counted";
  // The token itself names no key: Redis keeps the session under its digest.
  EXPECT_FALSE(core::GetRedis()->Get("foodbank:apptguest:session:" + token));
  EXPECT_TRUE(core::GetRedis()->Get(appointments::appointmentGuestSessionKey(token)));
  // The first success consumed the code, so the same digits now count as a wrong one.
  EXPECT_EQ(json(verify(fresh))["error"], "invalid_code") << "a code opens one session";
}

// Booking first claims the session and then checks the request. Most of the test separates
// refusals that return the session from the two cases that use it up: a request from another food
// bank and a successful booking.
TEST_F(GuestAPI, ASessionBooksOnceInItsFoodbankAndRefusalsGiveItBack) {
  Bank b = bank(/*maxOverlap=*/1);
  // Tomorrow keeps all the hours used below ahead of the present, whatever time the test runs.
  const auto day = appttest::tomorrowUTC();
  const std::string email = address("book");
  const std::string token = session(b.fb, email);
  ASSERT_EQ(token.size(), 26u);
  const std::string date = appttest::dateText(day);

  // Looking at slots does not consume the session; the same token is used for the calls below and
  // for the booking at the end.
  EXPECT_EQ(site("GET", slotsPath(b.fb, b.type, date), {}, withSession(token)).status, 200);
  EXPECT_EQ(site("GET", slotsPath(b.fb, b.type, date)).body, R"({"error":"session_expired"})");
  EXPECT_EQ(json(site("GET", slotsPath(b.fb, 0, date), {}, withSession(token)))["field"], "type_id");
  EXPECT_EQ(json(site("GET", slotsPath(b.fb, b.type, "2030-1-01"), {}, withSession(token)))["message"],
            "date must look like 2026-12-25");
  const int64_t hidden = appttest::type(b.fb, {.name = "Hidden", .prefix = "H"});
  world().exec("UPDATE `{s}`.appointment_types SET visible_to_clients = 0 WHERE id = ?", hidden);
  // A hidden type is answered as if it did not exist, so the caller does not learn that it is
  // there.
  EXPECT_EQ(site("GET", slotsPath(b.fb, hidden, date), {}, withSession(token)).body, R"({"error":"not_found"})");

  // Refusals after the claim put the session back with its time.
  auto noStart = site("POST", "/internal/appointments/guest/book",
                      J{{"fbID", b.fb}, {"session_token", token}, {"appointment_type_id", b.type}});
  EXPECT_EQ(json(noStart)["field"], "scheduled_at_utc");
  EXPECT_EQ(book(b.fb, hidden, token, appttest::onDay(day, 9, 0)), (J{{"error", "not_found"}}));
  // The slot's one place taken by another guest.
  ASSERT_EQ(book(b.fb, b.type, session(b.fb, address("other")), appttest::onDay(day, 9, 0)).value("status", ""),
            "scheduled");
  // The type takes one booking at a time here and the other guest holds 09:00, so this request
  // passes the session and fails on the slot.
  auto full = book(b.fb, b.type, token, appttest::onDay(day, 9, 0));
  EXPECT_EQ(full["error"], "slot_full") << full.dump();
  auto ttl = core::GetRedis()->Do({"TTL", appointments::appointmentGuestSessionKey(token)});
  ASSERT_TRUE(ttl);
  // A session lasts 1800 seconds, so a restored one must show slightly less. Restored without an
  // expiry, TTL would answer -1 and fail this check.
  EXPECT_GT(ttl->integer, 1700);
  EXPECT_LE(ttl->integer, 1800);

  // Another food bank's request uses the session up.
  Bank other = bank();
  const std::string foreign = session(b.fb, address("foreign"));
  // The claim takes the session before the food bank is compared, and this mismatch does not put
  // it back.
  EXPECT_EQ(book(other.fb, other.type, foreign, appttest::onDay(day, 10, 0)), (J{{"error", "session_expired"}}));
  // The right food bank now finds nothing, although the guest has booked nothing.
  EXPECT_EQ(book(b.fb, b.type, foreign, appttest::onDay(day, 10, 0)), (J{{"error", "session_expired"}}));

  int status = 0;
  J made = book(b.fb, b.type, token, appttest::onDay(day, 11, 0), 0, &status);
  ASSERT_EQ(status, 201) << made.dump();
  std::vector<std::string> keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well, since the answer is parsed with its order kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "day_code", "appointment_type", "scheduled_at_utc", "end_at_utc",
                                            "scheduled_at_local", "local_date", "status", "booking_source", "booked_by",
                                            "can_cancel", "can_reschedule", "cart_uuid", "created_at"}));
  EXPECT_EQ(made["booking_source"], "guest");
  EXPECT_EQ(made["booked_by"], nullptr);
  EXPECT_EQ(made["appointment_type"]["id"], b.type);
  // The food bank's zone is UTC, so the local text shows the same 11:00 that was sent.
  EXPECT_EQ(made["scheduled_at_local"], appttest::dateText(day) + "T11:00");
  // A free hour is asked for, so the refusal can only be about the spent session and not about the
  // slot.
  EXPECT_EQ(book(b.fb, b.type, token, appttest::onDay(day, 12, 0)), (J{{"error", "session_expired"}}));
  const int64_t id = made.value("id", int64_t{0});
  // Checks the stored row in one query: trimmed names, the same address as the neighbour's and the
  // verified one, no representative, and the claim waiting to be bound.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointment_guest_details WHERE appointment_id = ? AND "
                          "neighbour_first_name = 'Nia' AND neighbour_email = ? AND verified_email = ? AND "
                          "representative_email IS NULL AND is_existing_client_claim = 1 AND claimed_first_name = "
                          "'Nia' AND claimed_last_name = 'Known' AND pending_bind_status = 'pending' AND "
                          "email_verified_at IS NOT NULL",
                          id, email, email),
            1);
  auto confirm = mailTo(email, "Your appointment at ", 1);
  EXPECT_EQ(confirm.size(), 1u) << "the guest's confirmation goes once its details row stands";
}

// Two races: one session used on both instances, which the session claim must settle, and two
// sessions of one address, which the cap on open appointments must settle. The refused status
// tells them apart, 401 for the first and 409 for the second.
TEST_F(GuestAPI, TwoInstancesShareOneSessionForOneBookingAndTheGuestCapHolds) {
  Bank b = bank(/*maxOverlap=*/4, /*maxOpen=*/1);
  const auto day = appttest::tomorrowUTC();
  const std::string email = address("race");
  const std::string token = session(b.fb, email);
  // A starting gate: both threads wait on the shared future until set_value releases them, so
  // their requests go out as close together as possible.
  std::promise<void> go;
  auto start = go.get_future().share();
  auto attempt = [&](int instance, int hour) {
    // launch::async forces real threads; a deferred call would run inside get(), one after the
    // other, with no race. instance and hour are copied because they are parameters of the outer
    // lambda, gone once it returns.
    return std::async(std::launch::async, [&, instance, hour] {
      start.wait();
      int status = 0;
      book(b.fb, b.type, token, appttest::onDay(day, hour, 0), instance, &status);
      return status;
    });
  };
  // Different hours on different instances, so neither slot contention nor memory shared within
  // one process can decide the result.
  auto one = attempt(0, 9), two = attempt(1, 10);
  go.set_value();
  std::vector<int> got{one.get(), two.get()};
  // Either instance may win, so the statuses are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{201, 401}));

  // The cap of one open appointment per verified address, with two sessions booking at once.
  const std::string s1 = session(b.fb, email), s2 = session(b.fb, email);
  // The race left this address with one open appointment and maxOpen is 1, so a valid new session
  // is still refused. Its two new sessions used the second and third codes of the hour.
  EXPECT_EQ(book(b.fb, b.type, s1, appttest::onDay(day, 13, 0))["error"], "family_cap_reached");
  const std::string cap = address("cap");
  // Both sessions are ready before the gate opens, so the two threads race on the booking alone.
  const std::string c1 = session(b.fb, cap), c2 = session(b.fb, cap);
  std::promise<void> go2;
  auto start2 = go2.get_future().share();
  auto capped = [&](const std::string& t, int instance, int hour) {
    // The token is copied into the thread along with the numbers, so the thread does not depend on
    // the caller's reference.
    return std::async(std::launch::async, [&, t, instance, hour] {
      start2.wait();
      int status = 0;
      book(b.fb, b.type, t, appttest::onDay(day, hour, 0), instance, &status);
      return status;
    });
  };
  auto x = capped(c1, 0, 14), y = capped(c2, 1, 15);
  go2.set_value();
  std::vector<int> capStatuses{x.get(), y.get()};
  std::sort(capStatuses.begin(), capStatuses.end());
  // The loser has a valid session of its own, so it gets 409 for the cap and not 401.
  EXPECT_EQ(capStatuses, (std::vector<int>{201, 409}));
  // Counts the stored rows as well, which shows that the refused request left no appointment
  // behind.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments a JOIN `{s}`.appointment_guest_details g ON "
                          "g.appointment_id = a.id WHERE a.foodbankID = ? AND g.verified_email = ?",
                          b.fb, cap),
            1);
  (void)s2;
}

// The booking and its guest row commit together: a refused row leaves no booking behind and gives
// the session back.
TEST_F(GuestAPI, ABookingWhoseGuestRowFailsIsNotKept) {
  // Clears a trigger left by a run that stopped before its own cleanup, which would make the
  // CREATE below fail.
  world().exec("DROP TRIGGER IF EXISTS `{s}`.test_refuse_guest_details");
  // The trigger refuses only addresses that begin with "refused-", so guest rows of other tests on
  // this schema still go in. The address below has to keep that prefix.
  world().exec("CREATE TRIGGER `{s}`.test_refuse_guest_details BEFORE INSERT ON `{s}`.appointment_guest_details FOR "
               "EACH ROW IF NEW.verified_email LIKE 'refused-%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
               "'guest row refused'; END IF");
  Bank b = bank();
  const std::string email = address("refused-");
  const std::string token = session(b.fb, email);
  int status = 0;
  J answer = book(b.fb, b.type, token, appttest::onDay(appttest::tomorrowUTC(), 9, 0), 0, &status);
  EXPECT_EQ(status, 500) << answer.dump();
  // The food bank is new, so any row here would be the booking left without its guest details.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointments WHERE foodbankID = ?", b.fb), 0);
  // The slots route answers 200 only to a live session, which makes it a check that does not use
  // the session up.
  EXPECT_EQ(site("GET", slotsPath(b.fb, b.type, appttest::dateText(appttest::tomorrowUTC())), {}, withSession(token)).status,
            200)
      << "the session is back";
  world().exec("DROP TRIGGER IF EXISTS `{s}`.test_refuse_guest_details");
}

// The purge depends on age, on the missing member and on a lock per food bank. The first part runs
// two sweeps at once on three records; the second follows the lock through a pass that skips, one
// that fails and one that succeeds.
TEST_F(GuestAPI, RetentionPurgesOldUnboundGuestDetailsOnceAcrossSweeps) {
  Bank b = bank();
  // The two direct sweeps below are given the 30 days as an argument; the passes started with
  // "ticker" name no food bank and no number, so for them the period has to be in this row.
  world().exec("INSERT INTO `{s}`.foodbank_appointment_settings (foodbankID, guest_retention_days, created_at, "
               "updated_at) VALUES (?, 30, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
               b.fb);
  const int64_t household = world().household(b.fb);
  const int64_t member = appttest::member(household);
  // Inserts a completed guest appointment with personal details, dated daysAgo in all three date
  // columns. Without a member the family stays null too, which leaves the record unbound.
  auto appointment = [&](int daysAgo, std::optional<int64_t> memberID, const std::string& code) {
    const int64_t id = world().exec(
        "INSERT INTO `{s}`.appointments (foodbankID, appointment_type_id, memberID, familyID, scheduled_at, end_at, "
        "local_date, status, booking_source, day_code, created_at, updated_at) VALUES (?, ?, ?, ?, "
        "UTC_TIMESTAMP() - INTERVAL ? DAY, UTC_TIMESTAMP() - INTERVAL ? DAY, CURRENT_DATE() - INTERVAL ? DAY, "
        "'completed', 'guest', ?, UTC_TIMESTAMP(), UTC_TIMESTAMP())",
        b.fb, b.type, memberID, memberID ? std::optional<int64_t>(household) : std::nullopt, daysAgo, daysAgo, daysAgo,
        code);
    world().exec("INSERT INTO `{s}`.appointment_guest_details (appointment_id, neighbour_first_name, "
                 "neighbour_last_name, neighbour_email, verified_email, email_verified_at, is_existing_client_claim, "
                 "claimed_first_name, claimed_last_name, pending_bind_status) VALUES (?, 'N', 'G', 'n@x.org', "
                 "'n@x.org', UTC_TIMESTAMP(), 1, 'N', 'G', 'pending')",
                 id);
    return id;
  };
  // With 30 days kept, the record of 31 days is old enough, the one of exactly 30 is not, and the
  // one of 40 is kept because it is bound to a member.
  const int64_t old = appointment(31, std::nullopt, "A1"), edge = appointment(30, std::nullopt, "A2"),
                bound = appointment(40, member, "A3");
  // Two sweeps at once, as two instances run them: one purge.
  auto s1 = std::async(std::launch::async, [&] { frontDesk::sweepGuestRetentionForFoodbank({}, b.fb, 30); });
  // The sweep function is called directly from two threads, so the lock in Redis has to decide
  // which of them purges.
  auto s2 = std::async(std::launch::async, [&] { frontDesk::sweepGuestRetentionForFoodbank({}, b.fb, 30); });
  s1.get();
  s2.get();
  // Gives 1 only for a fully purged row: all personal columns null and purged_at set, with the
  // claim flag and the bind status still there. 0 means that at least one of these does not hold.
  auto personal = [&](int64_t id) {
    return world().count("SELECT COUNT(*) FROM `{s}`.appointment_guest_details WHERE appointment_id = ? AND "
                         "neighbour_first_name IS NULL AND neighbour_last_name IS NULL AND neighbour_email IS NULL AND "
                         "verified_email IS NULL AND claimed_first_name IS NULL AND claimed_last_name IS NULL AND "
                         "purged_at IS NOT NULL AND is_existing_client_claim = 1 AND pending_bind_status = 'pending'",
                         id);
  };
  EXPECT_EQ(personal(old), 1);
  EXPECT_EQ(personal(edge), 0);
  EXPECT_EQ(personal(bound), 0);
  // One audit line counting one record shows that the second sweep neither purged nor reported
  // anything.
  EXPECT_EQ(world().auditCount(b.fb, "APPOINTMENT_GUEST_PURGED",
                               "Purged personal details from 1 guest appointment record(s) older than 30 days"),
            1);
  // The lock stays after the purge: a later pass within four hours leaves the food bank alone.
  const int64_t later = appointment(45, std::nullopt, "A4");
  // The new record is 45 days old and unbound, so only the lock keeps it from being purged in this
  // pass.
  frontDesk::sweepGuestRetention("ticker");
  EXPECT_EQ(personal(later), 0);
  const std::string lock = fmt::format("foodbank:apptGuestRetention:{}", b.fb);
  // Removing the lock by hand lets the next pass run without waiting four hours.
  ASSERT_TRUE(core::GetRedis()->Del({lock}));
  // A failed purge gives the lock back, so that the next pass tries again.
  world().exec("DROP TRIGGER IF EXISTS `{s}`.test_refuse_guest_purge");
  // Confined to the one appointment, so the pass over other food banks is not disturbed. The id is
  // written into the statement because a trigger body takes no bound parameters.
  world().exec("CREATE TRIGGER `{s}`.test_refuse_guest_purge BEFORE UPDATE ON `{s}`.appointment_guest_details FOR "
               "EACH ROW IF OLD.appointment_id = " + std::to_string(later) +
               " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'purge refused'; END IF");
  frontDesk::sweepGuestRetention("ticker");
  // Dropped before the last pass, which needs the update to go through.
  world().exec("DROP TRIGGER IF EXISTS `{s}`.test_refuse_guest_purge");
  EXPECT_EQ(personal(later), 0);
  EXPECT_FALSE(core::GetRedis()->Get(lock)) << "released after the failed purge";
  // Nothing is removed by hand this time: the pass can purge because the failed one released the
  // lock.
  frontDesk::sweepGuestRetention("ticker");
  EXPECT_EQ(personal(later), 1);
  EXPECT_TRUE(core::GetRedis()->Get(lock)) << "kept after the purge";
}


// The code exchange and the one-booking claim on the Redis cluster, where a code, its attempts and
// its requests lie in different slots: an instance of the binary on the cluster, and the unlock's
// clearing in-process on the same cluster.
TEST_F(GuestAPI, OnTheClusterCodesLockUnlockAndASessionBooksOnce) {
  const char* addrs = std::getenv("FB_TEST_REDIS_CLUSTER_ADDRS");
  // An empty variable counts as unset, so the test is skipped rather than started with no address.
  if (addrs == nullptr || *addrs == '\0') GTEST_SKIP() << "FB_TEST_REDIS_CLUSTER_ADDRS not set";
  auto& mail = Services::get().sink;
  fixture::ServerEnv env{{"CLIENT_ORDER_INTERNAL_API_SECRET", kSecret},
                         {"redisAddr", std::nullopt},
                         {"redisClusterAddrs", addrs},
                         {"skipTLS", "true"},
                         {"UseAmazonSES", "false"},
                         {"OstrevanSMTPHost", "localhost"},
                         {"OstrevanSMTPPort", std::to_string(mail.port())},
                         {"OstrevanSMTPUsername", fixture::fakes::kSMTPUser},
                         {"OstrevanSMTPPassword", fixture::fakes::kSMTPPassword},
                         {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
                         {"OstrevanSMTPCAFile", mail.certFile()}};
  testsupport::ServerProcess onCluster(world().serverOptions(env));
  ASSERT_TRUE(onCluster.ready()) << onCluster.stderrText();
  // Turns this process to the cluster as well. The in-process unlock and the key checks below
  // would otherwise look at a different Redis from the one the instance writes to.
  testsupport::ProcessRedis redis;
  ASSERT_TRUE(redis.Use(true));
  // Used in place of site(), which reaches the two shared instances and not the one on the
  // cluster.
  auto call = [&](const std::string& path, const J& body) {
    return fixture::Client(onCluster.internalAPIPort())
        .call("POST", "/internal/appointments/guest/" + path, body, {{"Authorization", std::string("Bearer ") + kSecret}});
  };
  Bank b = bank();
  const std::string email = address("cluster");
  // A Redis cluster refuses a command whose keys lie in different slots. If these two keys shared
  // a slot, the rest of the test would pass without touching that case.
  ASSERT_NE(core::RedisKeySlot(appointments::appointmentGuestCodeKey(b.fb, email)),
            core::RedisKeySlot(appointments::appointmentGuestAttemptsKey(b.fb, email)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("send-code", sendBody(b.fb, email)).status, 200);
  EXPECT_EQ(call("send-code", sendBody(b.fb, email)).status, 429);
  // "abc" cannot equal a six-digit code, so the attempts fail without reading the mail first.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(call("verify-code", J{{"fbID", b.fb}, {"email", email}, {"code", "abc"}}).status, 401);
  }
  EXPECT_EQ(call("verify-code", J{{"fbID", b.fb}, {"email", email}, {"code", "abc"}}).status, 423);
  // Has to remove several keys from different slots; the checks below look at the attempts and the
  // requests one by one.
  auto cleared = appointments::ClearGuestVerificationLock(b.fb, email);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(core::GetRedis()->Get(appointments::appointmentGuestAttemptsKey(b.fb, email)));
  EXPECT_FALSE(core::GetRedis()->Get(appointments::appointmentGuestResendsKey(b.fb, email)));

  // Three codes were mailed before the lock, so the new one is recognised by the count going past
  // that number.
  const size_t before = mailTo(email, "Your verification code: ", 0).size();
  // This would be 429 if the unlock had left the request counter in place.
  ASSERT_EQ(call("send-code", sendBody(b.fb, email)).status, 200);
  auto mails = mailTo(email, "Your verification code: ", before + 1);
  ASSERT_GT(mails.size(), before);
  // One failure creates the attempts counter again; without it the check after the success would
  // pass with nothing to clear.
  EXPECT_EQ(call("verify-code", J{{"fbID", b.fb}, {"email", email}, {"code", "abc"}}).status, 401);
  auto verified = call("verify-code", J{{"fbID", b.fb}, {"email", email}, {"code", mails.back().value("subject", "").substr(24)}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_FALSE(core::GetRedis()->Get(appointments::appointmentGuestAttemptsKey(b.fb, email)))
      << "the code's success clears its attempts in their own slot";
  const std::string token = json(verified).value("session_token", "");
  const J booking{{"fbID", b.fb}, {"session_token", token}, {"appointment_type_id", b.type},
                  {"scheduled_at_utc", appttest::utc(appttest::onDay(appttest::tomorrowUTC(), 9, 0))}};
  EXPECT_EQ(call("book", booking).status, 201);
  // The same request again: the type has room for more than one booking at that hour, so the spent
  // session is what refuses it.
  EXPECT_EQ(call("book", booking).body, R"({"error":"session_expired"})");
}

// Bookings and links are made in this process, while the link routes are called on the binary.
// That works because both use the same database and Redis.
class ManageLinks : public GuestAPI {
 protected:
  // A member with an address and an appointment of the bank's type, booked in-process.
  static appointments::Appointment memberAppointment(const Bank& b, const std::string& email, sys_seconds start) {
    const int64_t member = appttest::member(world().household(b.fb), "Mo", email);
    auto a = appointments::BookAppointment({.FoodbankID = b.fb, .TypeID = b.type, .MemberID = member,
                                            .ScheduledAtUTC = start, .Source = "client"});
    // A failed booking is recorded but does not stop the test; the caller then gets a default
    // appointment and its own checks fail on it.
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    return a ? *a : appointments::Appointment{};
  }
  static appointments::Appointment guestAppointment(const Bank& b, const std::string& email, sys_seconds start) {
    // The session is put together by hand, without a code or Redis, with the same address as the
    // neighbour's and the verified one and no representative.
    appointments::appointmentGuestSession s{b.fb, email, {"Gia", "Guest", email}, std::nullopt};
    auto a = frontDesk::BookGuestAppointment({.FoodbankID = b.fb, .TypeID = b.type, .ScheduledAtUTC = start,
                                              .Source = "guest", .GuestEmail = email},
                                             s, {});
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    return a ? *a : appointments::Appointment{};
  }
  static std::string tokenOf(const std::string& link) {
    // A token is 43 characters of URL-friendly base64, the length of 32 bytes without padding. The
    // equals sign may be plain, as in a link, or escaped as an HTML entity, as in the body of a
    // mail.
    static const std::regex token(R"(token(?:=|&#x3D;|&#61;)([A-Za-z0-9_-]{43}))");
    std::smatch m;
    // Text without a token gives an empty string, which then fails the caller's check of the
    // length or of the answer.
    return std::regex_search(link, m, token) ? m[1].str() : std::string();
  }
  static std::string issue(const std::vector<int64_t>& ids) {
    return tokenOf(appointments::IssueMagicLinkForAppointments(ids, ""));
  }
  static J magic(const std::string& route, const J& body, int* status = nullptr) {
    auto r = site("POST", "/internal/appointments/magic/" + route, body);
    if (status != nullptr) *status = r.status;
    return json(r);
  }
  // Keeps the order of the answer, so comparisons also check the sorting. An answer without
  // appointments, such as an invalid link, gives an empty list.
  static std::vector<int64_t> ids(const J& answer) {
    std::vector<int64_t> out;
    for (const auto& a : answer.value("appointments", J::array())) out.push_back(a.value("id", int64_t{0}));
    return out;
  }
  static std::string fbName(int64_t fb) {
    std::string name;
    auto db = database::GetDB(false);
    if (db) (void)(*db)->QueryRow(fmt::format("SELECT name FROM `{}`.foodbank WHERE id = ?", world().schema()), fb).Scan(name);
    return name;
  }
  static std::string cancelledBy(int64_t id) {
    auto db = database::GetDB(false);
    std::optional<std::string> by;
    // The column may be null, so it is read into an optional. A null and a failed read both come
    // back as an empty string.
    if (db) (void)(*db)->QueryRow(fmt::format("SELECT cancelled_by FROM `{}`.appointments WHERE id = ?", world().schema()), id).Scan(by);
    return by.value_or("");
  }
};

// A link is bound to the appointments it was issued for, and the answer to a bad token is the same
// as to an appointment outside the link. The cancellations come last because they take
// appointments off the link until it is gone.
TEST_F(ManageLinks, ALinkActsOnlyOnItsAppointments) {
  Bank b = bank();
  const auto day = appttest::tomorrowUTC();
  const auto member = memberAppointment(b, address("mo"), appttest::onDay(day, 10, 0));
  const auto guest = guestAppointment(b, address("gia"), appttest::onDay(day, 9, 0));
  const auto outside = memberAppointment(b, address("out"), appttest::onDay(day, 11, 0));
  // The link is issued with the member's 10:00 before the guest's 09:00, so the answer can be
  // earliest first only if it is sorted.
  const std::string token = issue({member.ID, guest.ID});
  ASSERT_EQ(token.size(), 43u);
  const J invalid{{"valid", false}, {"reason", "invalid_link"}};

  auto valid = magic("validate", J{{"token", "  " + token + " "}});
  EXPECT_EQ(valid["valid"], true);
  EXPECT_EQ(ids(valid), (std::vector<int64_t>{guest.ID, member.ID})) << "earliest first";
  EXPECT_EQ(valid["appointments"][0].value("foodbank_name", ""), fbName(b.fb));
  EXPECT_EQ(valid["appointments"][0]["booked_by"], nullptr);
  EXPECT_EQ(valid["appointments"][1]["booked_by"]["first_name"], "Mo");

  // Has the length and alphabet of a real token, so it is refused because no link exists and not
  // because of its form.
  const std::string unknown(43, 'A');
  const std::string date = appttest::dateText(day);
  // The first four use an unknown token on an appointment that exists; the last two use the valid
  // token on one it does not cover. All six must give the same body and status 200.
  for (const auto& [route, body] : std::vector<std::pair<std::string, J>>{
           {"validate", {{"token", unknown}}},
           {"cancel", {{"token", unknown}, {"appointment_id", guest.ID}}},
           {"reschedule", {{"token", unknown}, {"appointment_id", guest.ID}, {"scheduled_at_utc", appttest::utc(appttest::onDay(day, 12, 0))}}},
           {"slots", {{"token", unknown}, {"appointment_id", guest.ID}, {"date", date}}},
           {"cancel", {{"token", token}, {"appointment_id", outside.ID}}},
           {"slots", {{"token", token}, {"appointment_id", outside.ID}, {"date", date}}}}) {
    int status = 0;
    EXPECT_EQ(magic(route, body, &status), invalid) << route << " " << body.dump();
    EXPECT_EQ(status, 200) << route;
  }
  EXPECT_EQ(cancelledBy(outside.ID), "") << "an appointment the link does not name stays";
  EXPECT_EQ(site("POST", "/internal/appointments/magic/validate", "[1]").body, R"({"error":"Invalid request"})");

  // Refusals tested before the token, then the engine's.
  int status = 0;
  // The token is unknown here too, yet the answer is about the missing time, which shows that the
  // fields are checked before the link is looked up.
  EXPECT_EQ(magic("reschedule", J{{"token", unknown}, {"appointment_id", guest.ID}}, &status),
            (J{{"error", "invalid_request"}, {"field", "scheduled_at_utc"}, {"message", "a new start time is required"}}));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(magic("slots", J{{"token", unknown}, {"appointment_id", guest.ID}, {"date", "2030-1-05"}}, &status),
            (J{{"error", "invalid_request"}, {"field", "date"}, {"message", "dates must look like 2026-12-25"}}));
  EXPECT_EQ(status, 400);
  // 12:01 is inside the opening hours but is not a slot start, so the booking engine refuses it
  // with 409 after the link has been accepted.
  auto notSlot = magic("reschedule", J{{"token", token}, {"appointment_id", guest.ID},
                                       {"scheduled_at_utc", appttest::utc(appttest::onDay(day, 12, 1))}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(notSlot["error"], "slot_invalid");
  auto moved = magic("reschedule", J{{"token", token}, {"appointment_id", guest.ID},
                                     {"scheduled_at_utc", appttest::utc(appttest::onDay(day, 12, 0))}}, &status);
  EXPECT_EQ(status, 200);
  // The guest's appointment went from 09:00 to 12:00 and so now comes after the member's at 10:00.
  EXPECT_EQ(ids(moved), (std::vector<int64_t>{member.ID, guest.ID})) << "the link shows the new time";
  // The appointment's own type is shown to the link even when hidden from clients.
  world().exec("UPDATE `{s}`.appointment_types SET visible_to_clients = 0 WHERE id = ?", b.type);
  // The guest booking route answers not_found for a hidden type; a link must still offer new times
  // for an appointment already made.
  auto slots = magic("slots", J{{"token", token}, {"appointment_id", member.ID}, {"date", date}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(slots["date"], date);

  // Cancelling one of two leaves the other; the guest's records the actor "guest".
  auto left = magic("cancel", J{{"token", token}, {"appointment_id", guest.ID}});
  EXPECT_EQ(ids(left), (std::vector<int64_t>{member.ID}));
  EXPECT_EQ(cancelledBy(guest.ID), "guest");
  // The last one: the cancellation stands and the link is gone.
  EXPECT_EQ(magic("cancel", J{{"token", token}, {"appointment_id", member.ID}}, &status), invalid);
  EXPECT_EQ(status, 200);
  // The answer to the last cancellation looks like a refused link, so the stored row is what shows
  // that it took effect. A member's appointment records "client" where the guest's records
  // "guest".
  EXPECT_EQ(cancelledBy(member.ID), "client");
  EXPECT_EQ(magic("validate", J{{"token", token}}), invalid);

  // An appointment already cancelled, still on its link: nothing changes.
  const auto again = memberAppointment(b, address("again"), appttest::onDay(day, 13, 0));
  const std::string second = issue({again.ID});
  // The booking's confirmation mail rereads the stored status and, finding it cancelled, takes the
  // appointment off every link, this one's too: it must be over before the row changes behind it.
  ASSERT_TRUE(testsupport::backgroundTasksEnded("goSendAppointmentEmail"));
  // Written straight to the table, so the link is not updated and still names a cancelled
  // appointment.
  world().exec("UPDATE `{s}`.appointments SET status = 'cancelled', cancelled_by = 'staff' WHERE id = ?", again.ID);
  auto same = magic("cancel", J{{"token", second}, {"appointment_id", again.ID}});
  EXPECT_EQ(ids(same), (std::vector<int64_t>{again.ID}));
  EXPECT_EQ(same["appointments"][0]["status"], "cancelled");
  // Still "staff": the second cancellation did not overwrite who cancelled first.
  EXPECT_EQ(cancelledBy(again.ID), "staff");
}

// The route gives one answer whatever the address, so results are read from the sink, the counter
// in Redis and the server's log. The work runs after the answer, which is why each step waits for
// a visible effect before the next one changes the counter.
TEST_F(ManageLinks, LookupAnswersAlikeAndMailsOneLinkUnderTheHourlyCap) {
  Bank later = bank(), earlier = bank();
  const std::string email = address("lookup");
  const auto day = appttest::tomorrowUTC();
  // One address is used for a member's appointment in one food bank and a guest's in another, so
  // the lookup has to find both kinds across food banks.
  const auto m = memberAppointment(later, email, appttest::onDay(day, 15, 0));
  const auto g = guestAppointment(earlier, email, appttest::onDay(day, 9, 0));
  const std::string unknown = address("nobody");
  // Empty, malformed, lacking a dot in the domain, and well formed but unknown: all have to be
  // answered like a known address.
  for (const std::string& e : std::vector<std::string>{"", "not an address", "a@b", unknown}) {
    auto r = site("POST", "/internal/appointments/magic/lookup", J{{"email", e}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"sent":true})") << e;
  }
  auto r = site("POST", "/internal/appointments/magic/lookup", J{{"email", "  " + email + " "}});
  EXPECT_EQ(r.body, R"({"sent":true})");
  auto mails = mailTo(email, "Your appointment link", 1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string html = mails[0].value("html", "");
  const std::string earlierName = fbName(earlier.fb);
  EXPECT_NE(html.find(earlierName), std::string::npos) << "in the name of the earliest appointment's food bank";
  EXPECT_NE(html.find("We found 2 upcoming"), std::string::npos) << html;
  // The token comes out of the mail's HTML and opens both appointments, the 09:00 one before the
  // 15:00 one.
  EXPECT_EQ(ids(magic("validate", J{{"token", tokenOf(html)}})), (std::vector<int64_t>{g.ID, m.ID}));
  // Looked at after the known address has had its mail, since an immediate look could come before
  // the work for the unknown one had run.
  EXPECT_TRUE(mailTo(unknown, "Your appointment link", 0).empty());

  // Five acted on within the hour; the sixth and later are dropped until the counter goes.
  const std::string key = "foodbank:apptmagic:lookup:" + appointments::appointmentGuestEmailHash(email);
  EXPECT_EQ(*core::GetRedis()->Get(key), "1");
  // Moves the counter to the cap without five mails. keepTTL leaves its expiry running; a plain
  // SET would remove it.
  ASSERT_TRUE(core::GetRedis()->Set(key, "5", {.keepTTL = true}));
  // The lookup is answered before its work runs: that work must have dropped it before the
  // counter goes below, or it would count and mail beside the next one.
  const auto dropped = [] {
    const std::string out = Services::get().a->stdoutText() + Services::get().a->stderrText();
    size_t n = 0;
    // Counts the occurrences by searching again from one character past the last match, until find
    // reports none.
    for (size_t at = 0; (at = out.find("Appointment lookup suppressed by the per-address cap", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The log grows for as long as the instance runs, so the line counts only as an increase over
  // this number.
  const size_t droppedBefore = dropped();
  site("POST", "/internal/appointments/magic/lookup", J{{"email", email}});
  ASSERT_TRUE(testsupport::eventually([&] { return dropped() > droppedBefore; })) << Services::get().tail();
  EXPECT_EQ(mailTo(email, "Your appointment link", 0).size(), 1u);
  EXPECT_EQ(*core::GetRedis()->Get(key), "5") << "a dropped lookup is not counted";
  ASSERT_TRUE(core::GetRedis()->Del({key}));
  site("POST", "/internal/appointments/magic/lookup", J{{"email", email}});
  // The first mail plus one new one. The dropped lookup would make it three if it had been sent
  // late.
  EXPECT_EQ(mailTo(email, "Your appointment link", 2).size(), 2u);
}

}  // namespace frontdesk_guest
