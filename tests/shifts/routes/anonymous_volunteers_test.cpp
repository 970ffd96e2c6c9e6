// Anonymous volunteers through the real binary: the staff routes, the double opt-in by e-mail (the
// SMTP sink reads what was sent), the gated shift e-mails with their one-click unsubscribe, the
// daily limit of consent e-mails, assignments racing profile sign-ups for the last place, and the
// upgrade into a profile by link and by invitation.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "core/redis.h"
#include "messaging/emails.h"
#include "shifts/routes/shifts_fixture.h"
#include "support/eventually.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace {

using namespace shiftstest;
using fixture::fakes::SMTPSink;

// The one permission the staff member of each test is given; a member without it gets 403, as
// Refusals checks.
constexpr int64_t kManageAnonymous = 105;

// One server and one SMTP sink serve the whole suite, while SetUp gives each test a food bank and
// staff member of its own. Lists, audit counts and the look-up of addresses that unsubscribed
// before therefore see one test's records and not its neighbours'. Helpers that watch for mail or
// events poll, because the server may send after it has answered.
class AnonymousVolunteersE2E : public fixture::WorldTest<"e2e_anon_volunteers", fixture::Server::suite> {
 protected:
  // Returns early, with no server started, when the sink cannot run; SetUp tests the same
  // condition and skips. The sink has to come first, since its port and certificate file are
  // settings the server is started with.
  static void SetUpTestSuite() {
    if (!fixture::fakes::nodeModulesPresent()) return;
    sink_ = std::make_unique<SMTPSink>();
    if (!sink_->ok()) return;
    world().startServer({{"UseAmazonSES", "false"},
                         {"OstrevanSMTPHost", "localhost"},
                         {"OstrevanSMTPPort", std::to_string(sink_->port())},
                         {"OstrevanSMTPUsername", fixture::fakes::kSMTPUser},
                         {"OstrevanSMTPPassword", fixture::fakes::kSMTPPassword},
                         {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
                         {"OstrevanSMTPCAFile", sink_->certFile()}});
    // Record ids far from other runs': the consent counters in the shared Redis are keyed by them.
    if (!world().schema().empty()) {
      // The doubled braces survive fmt::format as a plain {s}, the placeholder that the world's
      // SQL helpers take for the schema name.
      world().exec(fmt::format("ALTER TABLE `{{s}}`.anonymous_volunteers AUTO_INCREMENT = {}", fixture::freshID()));
    }
  }
  // The base teardown runs before the sink is released, so the sink is still there while the
  // suite's world is being taken down.
  static void TearDownTestSuite() {
    WorldTest::TearDownTestSuite();
    sink_.reset();
  }
  void SetUp() override {
    // GTEST_SKIP leaves this function at once. The base SetUp may skip or fail as well, but that
    // does not return from here, so its result is asked for before the world is used.
    if (!sink_ || !sink_->ok()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shifts_ = std::make_unique<ShiftWorld>(world(), world().port());
    fb_ = shifts_->foodbank();
    staff_ = shifts_->member(fb_, {kManageAnonymous}, "Sam", "Staff");
  }

  // The path is relative to this food bank's collection: an empty one lists or creates, "/12" is a
  // record and "/12/active" something below it. The request carries the staff session.
  Answer call(const std::string& method, const std::string& path, const std::string& body = {}) const {
    return shifts_->call(method, fmt::format("/api/{}/anonymous-volunteers{}", fb_, path), staff_.session, body);
  }
  // Sends no session, as someone who clicks a link in an e-mail has none; the token in the target
  // is what identifies the record.
  Answer publicCall(const std::string& method, const std::string& target) const {
    return shifts_->call(method, target, "");
  }
  // A record through the create route; its id.
  int64_t create(const json& body) const {
    auto a = call("POST", "", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    json j = a.parsed();
    // The create route answers with the bare record, or with the record under "volunteer" beside a
    // "warning". Both shapes are read here, and an answer without an id gives 0, which callers
    // check with an assertion.
    if (j.contains("volunteer")) j = j["volunteer"];
    return j.value("id", int64_t{0});
  }
  // The states as these tests meet them: 0 without an address, 1 once the confirmation was asked
  // for, 2 when confirmed, 3 after an unsubscribe.
  int64_t consentState(int64_t anon) const {
    return world().count("SELECT email_consent_status FROM `{s}`.anonymous_volunteers WHERE id = ?", anon);
  }
  // The messages to the address, waiting up to five seconds for at least `atLeast`.
  std::vector<json> mailsTo(const std::string& address, size_t atLeast = 1) const {
    std::vector<json> out;
    // A hundred rounds of 50 ms make the five seconds. On a timeout the messages found so far are
    // returned, so a caller that expects none, or no more than it has, waits the full time and
    // then compares the count. The list is cleared in each round because the sink hands out its
    // messages from the start again.
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (auto& m : sink_->messages()) {
        for (const auto& r : m["rcptTo"]) {
          if (r == address) out.push_back(json::parse(m.dump()));
        }
      }
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  // Finds the link to the given page, "consent" or "unsubscribe", and returns its 36 characters of
  // lower-case hex digits and hyphens. The result is empty when no such link is there, so callers
  // assert that before they build a URL from it.
  static std::string tokenIn(const std::string& html, const std::string& page) {
    std::smatch m;
    std::regex re("https://localhost/fb/" + page + "/([0-9a-f-]{36})");
    return std::regex_search(html, m, re) ? m[1].str() : std::string();
  }
  // Alert events of the volunteer with the status and detail, waiting for background sends.
  int64_t events(int64_t anon, const std::string& status, const std::string& detail, int64_t atLeast = 1) const {
    // The last count is returned even when atLeast was not reached, so the caller's comparison
    // reports the number found. Since atLeast is a lower bound, an event too many that is already
    // stored shows up as well.
    int64_t n = 0;
    testsupport::eventually([&] {
      n = world().count(
          "SELECT COUNT(*) FROM `{s}`.alert_events WHERE JSON_VALUE(context_json, '$.anonymous_volunteer_id') = ? "
          "AND JSON_VALUE(context_json, '$.status') = ? AND JSON_VALUE(context_json, '$.detail') = ?",
          anon, status, detail);
      return n >= atLeast;
    }, std::chrono::milliseconds(50));
    return n;
  }
  int64_t futureShift(int dayOffset, int maxVol = 5) const {
    // The division cuts the time to a UTC midnight, so the shift starts 10 + dayOffset days after
    // the current day and lasts two hours. Different offsets can thus never overlap, and one
    // volunteer may hold several. The offset is also in the role, which is why a mail subject
    // later reads "Role 0".
    const int64_t start = (std::time(nullptr) / kDay + 10 + dayOffset) * kDay;
    return shifts_->shift(fb_, start, start + 2 * kHour, maxVol, fmt::format("Role {}", dayOffset));
  }
  // A fresh name per call keeps mails, outbox entries and earlier unsubscribes of other tests from
  // matching this address.
  std::string address(std::string_view base) const { return fmt::format("{}@example.org", uniqueName(base)); }
  // The token of the newest invitation e-mail queued for the address; empty when none came.
  static std::string inviteToken(const std::string& email) {
    std::string url;
    testsupport::eventually(
        [&] {
          // Goes through the queued e-mails without stopping at the first match, so of several
          // invitations to one address the last in the list wins.
          auto list = core::RedisGetAllElementsInList<messaging::OutboxEmail>(messaging::kEmailOutboxKey);
          for (auto& e : list.value) {
            if (e.recipient == email && e.kind == "VolunteerInvite") url = e.data.value("inviteURL", std::string());
          }
          return !url.empty();
        },
        std::chrono::milliseconds(50));
    // The token is what follows the last slash of the invitation URL.
    return url.empty() ? url : url.substr(url.rfind('/') + 1);
  }
  // Accepts the invitation with a new account through the invitation route; the account's id.
  int64_t acceptInvite(const std::string& token, const std::string& first, const std::string& last) const {
    // The account is found again by this unique user name, since the id is read from the database
    // and not from the answer. If the acceptance failed, the expectation below reports it and the
    // callers' check for an id above 0 stops the test.
    const std::string user = uniqueName("invited");
    auto accepted = shifts_->call("POST", "/api/invites/" + token + "/accept", "",
                                  json({{"first_name", first}, {"last_name", last}, {"user_name", user},
                                        {"password", std::string(fixture::kPassword)}, {"email_alerts", true}})
                                      .dump());
    EXPECT_LT(accepted.status, 300) << accepted.body;
    return world().count("SELECT id FROM `{s}`.volunteer WHERE username = ?", user);
  }

  // Static because the suite's set-up and teardown, which have no test object, own it; the members
  // below are made anew for each test.
  static inline std::unique_ptr<SMTPSink> sink_;
  std::unique_ptr<ShiftWorld> shifts_;
  int64_t fb_ = 0;
  Person staff_;
};

// Create with an address, confirm by the link, an assignment e-mail with the unsubscribe pair and a
// SENT event, one-click unsubscribe, and the next assignment skipped without mail.
TEST_F(AnonymousVolunteersE2E, ConsentAssignmentUnsubscribe) {
  const std::string email = address("anna");
  // The blanks around the first name and the address must be trimmed: the mail is looked up under
  // the bare address, and the audit text further down expects "Anna Nonymous" with single spacing.
  const int64_t anon = create({{"first_name", " Anna "}, {"last_name", "Nonymous"}, {"email", "  " + email + " "}});
  ASSERT_GT(anon, 0);
  EXPECT_EQ(consentState(anon), 1);
  auto consentMails = mailsTo(email);
  ASSERT_EQ(consentMails.size(), 1u);
  // rfind with position 0 tests for a prefix. The subject goes on after "Shift FB ", so its start
  // alone is compared.
  EXPECT_EQ(consentMails[0]["subject"].get<std::string>().rfind("Confirm shift alerts from Shift FB ", 0), 0u)
      << consentMails[0]["subject"];
  const std::string consentToken = tokenIn(consentMails[0]["html"].get<std::string>(), "consent");
  ASSERT_FALSE(consentToken.empty()) << consentMails[0]["html"];
  EXPECT_FALSE(consentMails[0]["headers"].contains("list-unsubscribe")) << "the consent request has no unsubscribe";
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.anonymous_volunteers WHERE id = ? AND consent_token = ?", anon,
                          consentToken),
            0)
      << "only the token's digest is stored";

  auto confirmed = publicCall("GET", "/api/anonymous-volunteers/consent/" + consentToken);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.parsed()["status"], "confirmed");
  EXPECT_FALSE(confirmed.parsed().value("foodbank_name", std::string()).empty());
  EXPECT_EQ(consentState(anon), 2);
  EXPECT_EQ(publicCall("GET", "/api/anonymous-volunteers/consent/" + consentToken).parsed()["status"], "invalid")
      << "the link works once";

  const int64_t first = futureShift(0);
  auto assigned = call("POST", fmt::format("/{}/shifts/{}", anon, first));
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_EQ(assigned.parsed(), json({{"assigned", true}}));
  // The helper counts every message to the address, so the consent request is the first and the
  // assignment e-mail the second, at index 1.
  auto shiftMails = mailsTo(email, 2);
  ASSERT_EQ(shiftMails.size(), 2u);
  const json& mail = shiftMails[1];
  EXPECT_EQ(mail["subject"], "You have been added to Role 0");
  // The token is taken from the page link in the body and then searched for in the raw headers,
  // which proves that both name the same one.
  const std::string unsubscribeToken = tokenIn(mail["html"].get<std::string>(), "unsubscribe");
  ASSERT_FALSE(unsubscribeToken.empty()) << mail["html"];
  const std::string raw = mail["raw"].get<std::string>();
  EXPECT_NE(raw.find("List-Unsubscribe: <https://localhost/api/anonymous-volunteers/unsubscribe/" + unsubscribeToken +
                     ">"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("List-Unsubscribe-Post: List-Unsubscribe=One-Click"), std::string::npos) << raw;
  EXPECT_EQ(events(anon, "SENT", ""), 1);
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_SHIFT_ASSIGN",
                               fmt::format("Assigned anonymous volunteer Anna Nonymous to shift {}", first)),
            1);

  // Opening the link with GET redirects to the page and leaves the consent alone. Mail programs
  // and scanners may follow links by themselves, so the change is left to the POST.
  auto redirect = fixture::Client(world().port(), "").call("GET", "/api/anonymous-volunteers/unsubscribe/" + unsubscribeToken);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location").value_or(""), "https://localhost/fb/unsubscribe/" + unsubscribeToken);
  EXPECT_EQ(consentState(anon), 2) << "a GET changes nothing";
  // The second round repeats the request with the same token and must get the same answer, so a
  // mail provider that sends its one-click request twice sees no error.
  for (int i = 0; i < 2; ++i) {
    auto unsub = publicCall("POST", "/api/anonymous-volunteers/unsubscribe/" + unsubscribeToken);
    ASSERT_EQ(unsub.status, 200);
    EXPECT_EQ(unsub.parsed(), json({{"status", "unsubscribed"}}));
  }
  EXPECT_EQ(consentState(anon), 3);
  EXPECT_EQ(publicCall("POST", "/api/anonymous-volunteers/unsubscribe/not-a-token").parsed(),
            json({{"status", "invalid"}}));

  // A new day, so no overlap with the first shift stands in the way. The assignment itself still
  // succeeds after an unsubscribe; what is withheld is the e-mail, and the event says why.
  const int64_t second = futureShift(1);
  ASSERT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, second)).status, 200);
  EXPECT_EQ(events(anon, "SKIPPED", "unsubscribed"), 1);
  EXPECT_EQ(mailsTo(email, 3).size(), 2u) << "no mail after the unsubscribe";
}

// Three consent e-mails per window, the one sent on creation included; the window runs from the
// first counted e-mail (later ones do not extend it) and lets the count start again when it ends.
TEST_F(AnonymousVolunteersE2E, ResendLimit) {
  const std::string email = address("rita");
  const int64_t anon = create({{"first_name", "Rita"}, {"last_name", "Resend"}, {"email", email}});
  ASSERT_GT(anon, 0);
  const std::string key = fmt::format("foodbank:anonvol:consentResend:{}", anon);
  // PTTL gives the milliseconds left and, in Redis, a negative number for a key that is gone or
  // has no expiry. Both kinds of answer are used below.
  auto pttl = [&] { return core::GetRedis()->Do({"PTTL", key})->integer; };
  // Creating the record has already sent one e-mail and started the day-long window, before any
  // re-send.
  EXPECT_GT(pttl(), 23 * 3600 * 1000);
  // As if the first e-mail went out 24 hours less eight seconds ago.
  ASSERT_TRUE(core::GetRedis()->Do({"PEXPIRE", key, "8000"}));
  // The e-mail sent on creation counts as 1. The first re-send makes it 2 and leaves 3 - 2 = 1,
  // the second makes it 3 and leaves 0. These requests and the refused one have to fit into the
  // eight seconds set above, because an expired counter would start again.
  for (int64_t remaining : {1, 0}) {
    auto r = call("POST", fmt::format("/{}/resend-consent", anon));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.parsed(), json({{"sent", true}, {"remaining_today", remaining}}));
  }
  // This attempt takes the counter to 4, past the limit of 3, and gets 429 with no mail sent.
  auto refused = call("POST", fmt::format("/{}/resend-consent", anon));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.parsed(),
            json({{"error", "This volunteer has already been sent the maximum number of confirmation emails today."}}));
  EXPECT_EQ(core::GetRedis()->Do({"GET", key})->str, "4") << "a refused attempt is counted";
  EXPECT_LE(pttl(), 8000) << "later e-mails do not extend the window";
  EXPECT_GT(pttl(), 0);
  // Waits for Redis to drop the key by itself. A missing key reads as a negative time, which
  // satisfies the condition.
  testsupport::eventually([&] { return pttl() <= 0; }, std::chrono::milliseconds(50));
  auto reopened = call("POST", fmt::format("/{}/resend-consent", anon));
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  // The counter is gone, so this e-mail is number 1 of a new window and leaves 3 - 1 = 2.
  EXPECT_EQ(reopened.parsed()["remaining_today"], 2);
  EXPECT_GT(pttl(), 23 * 3600 * 1000) << "a new window from its first e-mail";
  // Two re-sends in the first window and one in the second; the refused attempt leaves no audit
  // entry.
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_RESEND_CONSENT",
                               "Resent email confirmation to anonymous volunteer Rita Resend"),
            3);
  // Each re-send replaced the link: only the newest confirms.
  auto mails = mailsTo(email, 4);
  // One message from the creation and three from the re-sends that went through.
  ASSERT_EQ(mails.size(), 4u);
  const std::string oldest = tokenIn(mails.front()["html"].get<std::string>(), "consent");
  const std::string newest = tokenIn(mails.back()["html"].get<std::string>(), "consent");
  EXPECT_EQ(publicCall("GET", "/api/anonymous-volunteers/consent/" + oldest).parsed()["status"], "invalid");
  EXPECT_EQ(publicCall("GET", "/api/anonymous-volunteers/consent/" + newest).parsed()["status"], "confirmed");
}

// Re-sends refused by the record's state count nothing; one refused for an address that
// unsubscribed here before counts, and marks the record.
TEST_F(AnonymousVolunteersE2E, ResendRefusals) {
  const std::string gone = address("resendgone");
  // This record holds the address in state 3 at the same food bank. It is what the last case runs
  // into, although that case's own record is still in state 1.
  const int64_t earlier = shifts_->anonymous(fb_, "Earlier", "Record");
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = 3 WHERE id = ?", gone, earlier);
  struct Case {
    std::string email;
    int64_t state;
    int status;
    std::string error;
    std::string counted;  // the counter afterwards, "" when absent
    int64_t stateAfter;
  };
  // The first three are refused for the record's own state before the counter is touched. The last
  // passes those checks and is counted, and only then does the earlier unsubscribe of its address
  // refuse it and set its state from 1 to 3.
  const std::vector<Case> cases = {
      {"", 0, 400, "This volunteer has no email address on file.", "", 0},
      {address("resendconfirmed"), 2, 409, "This volunteer has already confirmed their email.", "", 2},
      {address("resendunsub"), 3, 409,
       "This volunteer unsubscribed. To contact them again, enter a new email address with their permission.", "", 3},
      {gone, 1, 409,
       "This email address previously unsubscribed from this food bank's emails. Ask them directly before contacting "
       "them again.",
       "1", 3},
  };
  for (const Case& c : cases) {
    const int64_t anon = shifts_->anonymous(fb_, "Ray", "Refused");
    // NULLIF stores the empty string of the first case as NULL, which makes it a record without an
    // address.
    world().exec("UPDATE `{s}`.anonymous_volunteers SET email = NULLIF(?, ''), email_consent_status = ? WHERE id = ?",
                 c.email, c.state, anon);
    auto r = call("POST", fmt::format("/{}/resend-consent", anon));
    EXPECT_EQ(r.status, c.status) << c.email;
    EXPECT_EQ(r.parsed(), json({{"error", c.error}})) << c.email;
    // A key that does not exist gives an empty string here, so "" in the table means that nothing
    // was counted.
    auto counter = core::GetRedis()->Do({"GET", fmt::format("foodbank:anonvol:consentResend:{}", anon)});
    EXPECT_EQ(counter->str, c.counted) << c.email;
    EXPECT_EQ(consentState(anon), c.stateAfter) << c.email;
  }
  EXPECT_TRUE(mailsTo(gone, 1).empty());
}

// A link opened at the 30-day boundary confirms; one day later it has expired and changes nothing.
TEST_F(AnonymousVolunteersE2E, ConsentLinkExpiresAfterThirtyDays) {
  struct Case {
    std::string age;
    std::string status;
    int64_t state;
  };
  // Requested 30 days minus 5 seconds ago (still valid), and 30 days and 5 seconds ago.
  for (const Case& c : {Case{"INTERVAL 30 DAY + INTERVAL 5 SECOND", "confirmed", 2},
                        Case{"INTERVAL 30 DAY - INTERVAL 5 SECOND", "expired", 1}}) {
    // Each round makes a record and a link of its own, so the confirmation in the first cannot
    // influence the expiry in the second.
    const std::string email = address("thirty");
    const int64_t anon = create({{"first_name", "Tess"}, {"last_name", "Thirty"}, {"email", email}});
    auto mails = mailsTo(email);
    ASSERT_EQ(mails.size(), 1u);
    const std::string token = tokenIn(mails[0]["html"].get<std::string>(), "consent");
    // MySQL works the expression out from left to right: now less 30 days plus 5 seconds is 5
    // seconds short of the limit, and now less 30 days less 5 seconds is past it. In the first
    // case the request has those 5 seconds to arrive. The interval is part of the statement's
    // syntax, so it is joined to the text, while the id is bound.
    world().exec("UPDATE `{s}`.anonymous_volunteers SET consent_requested_at = UTC_TIMESTAMP() - " + c.age +
                     " WHERE id = ?",
                 anon);
    auto r = publicCall("GET", "/api/anonymous-volunteers/consent/" + token);
    EXPECT_EQ(r.parsed()["status"], c.status) << c.age;
    // An expired link leaves the record in state 1, still waiting for a confirmation.
    EXPECT_EQ(consentState(anon), c.state) << c.age;
  }
}

// The public links are refused with 429 to a client address with more than 50 failed logins, before
// their handlers run; at 50 they answer as usual. The address is one of this test's own, through a
// trusted proxy, so no other test's requests are affected.
TEST_F(AnonymousVolunteersE2E, PublicLinksBehindTheLoginAttemptGuard) {
  // A second server that trusts the local machine as a proxy, so the address in X-Forwarded-For is
  // taken for the client's. Without that the failures would have to be counted against the address
  // the whole suite calls from.
  testsupport::ServerProcess proxied(world().serverOptions({{"OstrevanTrustedProxies", "127.0.0.1/32,::1/128"}}));
  ASSERT_TRUE(proxied.ready());
  // The last part is 1 plus a remainder below 250, so it lies between 1 and 250 and never becomes
  // 0 or 255.
  const std::string client = fmt::format("198.51.100.{}", 1 + fixture::freshID() % 250);
  const std::string key = "foodbank:loginAttmptsIPAddresses:" + client;
  const fixture::Headers from{{"X-Forwarded-For", client}};
  struct Case {
    std::string failures;
    int consent, redirect, unsubscribe;
  };
  // The two sides of the limit: 51 failures are refused and 50 are not, so the comparison is "more
  // than 50". The second round overwrites the counter of the first.
  for (const Case& c : {Case{"51", 429, 429, 429}, Case{"50", 200, 302, 200}}) {
    // The expiry removes the counter after a minute even if an assertion ends the test before the
    // clean-up at its end.
    ASSERT_TRUE(core::GetRedis()->Do({"SET", key, c.failures, "EX", "60"}));
    const fixture::Client on(proxied.publicPort(), "");
    // The token is unknown on purpose. The handlers answer it with 200, or with 302 for the
    // redirect, so a 429 can only come from the guard in front of them.
    EXPECT_EQ(on.call("GET", "/api/anonymous-volunteers/consent/no-such-token", {}, from).status, c.consent)
        << c.failures;
    EXPECT_EQ(on.call("GET", "/api/anonymous-volunteers/unsubscribe/no-such-token", {}, from).status, c.redirect)
        << c.failures;
    EXPECT_EQ(on.call("POST", "/api/anonymous-volunteers/unsubscribe/no-such-token", {}, from).status, c.unsubscribe)
        << c.failures;
  }
  (void)core::GetRedis()->Del({key});
}

// The one-click unsubscribe takes the token exactly: another letter case or a trailing blank is an
// unknown token and leaves the consent as it was.
TEST_F(AnonymousVolunteersE2E, UnsubscribeTokenMatchesExactly) {
  const int64_t anon = shifts_->anonymous(fb_, "Una", "Exact");
  // The fixed part and the id padded to twelve digits give the usual 36-character form, with a
  // different token for each record.
  const std::string token = fmt::format("8d1c5e2a-7b3f-4a6e-9c0d-{:012}", anon);
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = 2, unsubscribe_token = ? "
               "WHERE id = ?",
               address("exact"), token, anon);
  // One variant changes every letter, the other the leading "d" alone. Under a collation that
  // ignores case and trailing blanks, as MySQL has them, a plain comparison in the database would
  // accept all four variants tried below.
  std::string upper = token, oneLetter = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  oneLetter[0] = 'D';
  for (const std::string& other : {upper, oneLetter, token + "%20", token + "%20%20"}) {
    auto r = publicCall("POST", "/api/anonymous-volunteers/unsubscribe/" + other);
    // An unknown token is answered with 200 and the status "invalid", so the body and the stored
    // state tell the outcome, not the HTTP status.
    ASSERT_EQ(r.status, 200) << other;
    EXPECT_EQ(r.parsed(), json({{"status", "invalid"}})) << other;
    EXPECT_EQ(consentState(anon), 2) << other;
  }
  // The unchanged token still works afterwards, so the refusals above were due to the spelling and
  // not to a token that was never usable.
  EXPECT_EQ(publicCall("POST", "/api/anonymous-volunteers/unsubscribe/" + token).parsed(),
            json({{"status", "unsubscribed"}}));
  EXPECT_EQ(consentState(anon), 3);
}

// An address that unsubscribed at this food bank before: saved with a warning, marked, no e-mail.
TEST_F(AnonymousVolunteersE2E, PreviouslyUnsubscribedAddress) {
  const std::string email = address("gone");
  const int64_t before = shifts_->anonymous(fb_, "Old", "Record");
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = 3 WHERE id = ?", email, before);
  // The record is saved with 201 although the address is refused for mail. Because there is a
  // warning, the record sits under "volunteer" in the answer.
  auto a = call("POST", "", json({{"first_name", "New"}, {"last_name", "Record"}, {"email", email}}).dump());
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.parsed()["warning"],
            "The volunteer was saved, but this email address previously unsubscribed from this food bank's emails, so "
            "no confirmation was sent. Ask them directly before using a different address.");
  // The new record starts in state 3, so the earlier unsubscribe follows the address within the
  // food bank and is not tied to the old record.
  EXPECT_EQ(consentState(a.parsed()["volunteer"]["id"].get<int64_t>()), 3);
  // Changing another record's address to it: saved, marked, the update's warning, no e-mail.
  const int64_t other = create({{"first_name", "Other"}, {"last_name", "Record"}});
  auto changed =
      call("PUT", fmt::format("/{}", other), json({{"first_name", "Other"}, {"last_name", "Record"}, {"email", email}}).dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.parsed()["warning"],
            "Saved, but this email address previously unsubscribed from this food bank's emails, so no confirmation "
            "was sent.");
  EXPECT_EQ(changed.parsed()["volunteer"]["email_consent_status"], 3) << "the answer is read back";
  // Covers both the creation and the change of address, and waits the full five seconds for a mail
  // that must not come.
  EXPECT_TRUE(mailsTo(email, 1).empty());
}

// The record routes: list order and counts, the body rules, and the active flag.
TEST_F(AnonymousVolunteersE2E, RecordRoutes) {
  // No body at all gives 400 with nothing in the answer, whereas "{}" is read and refused with a
  // message about the first missing field.
  auto none = call("POST", "", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(call("POST", "", "{}").parsed(), json({{"error", "first name is required"}}));
  EXPECT_EQ(call("POST", "", R"({"first_name": 5, "last_name": "x"})").status, 400);

  // The client also sends an inactive flag, a confirmed state and a linked profile. None of them
  // may be taken over, or a caller could confirm an address or mark a record as upgraded without
  // the steps meant for it. The answer must show state 0, active and no link.
  auto plain = call("POST", "", json({{"first_name", "Zed"}, {"last_name", "Zulu"}, {"is_active", false},
                                      {"email_consent_status", 2}, {"linked_volunteer_id", 9}})
                                    .dump());
  ASSERT_EQ(plain.status, 201) << plain.body;
  const json record = plain.parsed();
  EXPECT_EQ(record["email_consent_status"], 0);
  EXPECT_EQ(record["is_active"], true);
  EXPECT_FALSE(record.contains("linked_volunteer_id"));
  // The record as built, not read back: no stamps yet, no creator, keys in the record's order.
  std::vector<std::string> keys;
  // The order of keys is compared, so the answer is parsed into the ordered type; the plain json
  // type would sort them by name.
  const auto ordered = nlohmann::ordered_json::parse(plain.body);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "foodbank_id", "first_name", "last_name", "email", "phone", "notes",
                                            "email_consent_status", "is_active", "created_at", "updated_at",
                                            "total_shifts", "total_hours"}));
  EXPECT_EQ(record["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(record["updated_at"], "0001-01-01T00:00:00Z");
  const int64_t zed = record["id"].get<int64_t>();
  const int64_t amy = create({{"first_name", "Amy"}, {"last_name", "Alpha"}});
  const int64_t s = futureShift(3);
  // Thirty minutes on one shift, which the list below shows as one shift and 30 / 60 = 0.5 hours.
  shifts_->anonymousSignup(s, amy, 30.0);

  // Setting the flag to the value it has is answered with 404, and a missing or null flag with
  // 400. The audit count of 1 after these requests shows that just the one that changed something
  // was logged.
  ASSERT_EQ(call("PUT", fmt::format("/{}/active", zed), R"({"is_active": false})").status, 204);
  EXPECT_EQ(call("PUT", fmt::format("/{}/active", zed), R"({"is_active": false})").status, 404) << "unchanged flag";
  EXPECT_EQ(call("PUT", fmt::format("/{}/active", zed), R"({})").status, 400);
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_SET_ACTIVE", fmt::format("Deactivated anonymous volunteer {}", zed)),
            1);
  // Off and on again, then off for the lists below.
  ASSERT_EQ(call("PUT", fmt::format("/{}/active", zed), R"({"is_active": true})").status, 204);
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_SET_ACTIVE", fmt::format("Reactivated anonymous volunteer {}", zed)),
            1);
  ASSERT_EQ(call("PUT", fmt::format("/{}/active", zed), R"({"is_active": false})").status, 204);
  EXPECT_EQ(call("PUT", fmt::format("/{}/active", zed), R"({"is_active": null})").status, 400);
  // Unlike the creation's answer, this one comes from the stored row, so it has the time stamps
  // and the staff member who created the record.
  const json read = call("GET", fmt::format("/{}", zed)).parsed();
  EXPECT_EQ(read["is_active"], false) << "inactive records are read too";
  EXPECT_NE(read["created_at"], "0001-01-01T00:00:00Z") << "a stored record has its stamps";
  EXPECT_EQ(read["created_by"], staff_.id);

  // Zed was switched off above, so the default list holds Amy alone; with includeInactive both
  // appear.
  auto active = call("GET", "").parsed();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], amy);
  EXPECT_EQ(active[0]["total_shifts"], 1);
  EXPECT_DOUBLE_EQ(active[0]["total_hours"].get<double>(), 0.5);
  auto all = call("GET", "?includeInactive=true").parsed();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["id"], zed) << "inactive records come last";

  // Only case and blanks differ: no address change, no consent reset.
  const std::string email = address("case");
  const int64_t casey = create({{"first_name", "Casey"}, {"last_name", "Case"}, {"email", email}});
  std::string upper = email;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The address differs from the stored one in case and a leading blank. Were it taken for a new
  // one, the consent would be asked for again and a second mail would arrive.
  auto same = call("PUT", fmt::format("/{}", casey),
                   json({{"first_name", "Casey"}, {"last_name", "Case"}, {"email", " " + upper}}).dump());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_FALSE(same.parsed().contains("warning"));
  EXPECT_EQ(mailsTo(email, 2).size(), 1u);
  // Removing the address resets consent.
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email_consent_status = 2, unsubscribe_token = UUID() WHERE id = ?",
               casey);
  // The body leaves the address out, and the edit takes that as removing it, not as "unchanged".
  // State and unsubscribe token go with the address they belonged to.
  auto cleared = call("PUT", fmt::format("/{}", casey), json({{"first_name", "Casey"}, {"last_name", "Case"}}).dump());
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.parsed()["email_consent_status"], 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.anonymous_volunteers WHERE id = ? AND unsubscribe_token IS NULL",
                          casey),
            1);
}

// Every route that takes an id refuses a bad one with 400, another food bank's record with 404 and
// an upgraded record's edit with 409.
TEST_F(AnonymousVolunteersE2E, Refusals) {
  const int64_t s = futureShift(5);
  struct Route {
    std::string method, suffix, body;
  };
  // The bodies are acceptable to their routes, so a refusal below is due to the id and not to the
  // content.
  const std::vector<Route> routes = {{"GET", "", ""},
                                     {"PUT", "", R"({"first_name":"A","last_name":"B"})"},
                                     {"PUT", "/active", R"({"is_active":false})"},
                                     {"POST", "/resend-consent", ""},
                                     {"POST", fmt::format("/shifts/{}", s), ""},
                                     {"DELETE", fmt::format("/shifts/{}", s), ""},
                                     {"PUT", fmt::format("/shifts/{}/hours", s), R"({"minutes":5})"},
                                     {"POST", "/upgrade", R"({"invite":true})"}};
  const int64_t otherFB = shifts_->foodbank();
  // A record of another food bank gets the same 404 as one that does not exist, though the staff
  // member holds the permission in their own.
  const int64_t foreign = shifts_->anonymous(otherFB);
  for (const auto& r : routes) {
    for (const std::string bad : {"0", "-3", "abc"}) {
      auto a = call(r.method, "/" + bad + r.suffix, r.body);
      EXPECT_EQ(a.status, 400) << r.method << " " << bad << r.suffix;
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(call(r.method, fmt::format("/{}{}", foreign, r.suffix), r.body).status, 404) << r.method << r.suffix;
  }
  const int64_t anon = shifts_->anonymous(fb_);
  for (const std::string bad : {"0", "-1", "x"}) {
    EXPECT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, bad)).status, 400) << bad;
  }
  const int64_t deleted = futureShift(6);
  // A deleted shift and, below, a live shift of another food bank are both answered as not found.
  shifts_->deleteShift(deleted);
  EXPECT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, deleted)).status, 404);
  EXPECT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, shifts_->shift(otherFB, 1, 2))).status, 404);

  const Person profile = shifts_->member(fb_, {});
  // Writes the state that an upgrade leaves behind, linked to a profile and inactive, without
  // running one.
  world().exec("UPDATE `{s}`.anonymous_volunteers SET linked_volunteer_id = ?, is_active = 0 WHERE id = ?", profile.id,
               anon);
  // The body has no names. The answer is still 409, so the check for an upgraded record comes
  // before the rules for the body.
  auto upgraded = call("PUT", fmt::format("/{}", anon), "{}");
  EXPECT_EQ(upgraded.status, 409);
  EXPECT_EQ(upgraded.parsed(), json({{"error", "This volunteer has been upgraded to a full profile and is read-only."}}));
  EXPECT_EQ(call("POST", fmt::format("/{}/upgrade", anon), json({{"volunteer_id", profile.id}}).dump()).parsed(),
            json({{"error", "This volunteer has already been upgraded to a full profile."}}));
  // An upgraded record is inactive too, and the assignment is refused for that, with the id in the
  // message.
  auto inactive = call("POST", fmt::format("/{}/shifts/{}", anon, s));
  EXPECT_EQ(inactive.status, 409);
  EXPECT_EQ(inactive.parsed(), json({{"error", fmt::format("anonymous volunteer {} is not active", anon)}}));

  const Person outsider = shifts_->member(fb_, {});
  EXPECT_EQ(shifts_->call("GET", fmt::format("/api/{}/anonymous-volunteers", fb_), outsider.session).status, 403);
}

// Shifts: assignment again, a full shift, an overlap, removal and hours.
TEST_F(AnonymousVolunteersE2E, AssignmentRemovalHours) {
  const int64_t anon = shifts_->anonymous(fb_, "Otto", "Overlap");
  // Holds a quote, a backslash, a control character and a trailing newline, which would break an
  // event context put together by joining strings. The newline is missing from the name expected
  // below.
  const int64_t quoted = shifts_->anonymous(fb_, "Q\"uote\\d", "Na\x01me\n");
  const int64_t start = (std::time(nullptr) / kDay + 30) * kDay;
  // Counted from midnight, this shift runs from hour 0 to 2, the touching one from 2 to 3 and the
  // overlapping one from 1 to 3, so the last clashes with both others.
  const int64_t s = shifts_->shift(fb_, start, start + 2 * kHour, 2);
  const int64_t touching = shifts_->shift(fb_, start + 2 * kHour, start + 3 * kHour, 2, "Next");
  const int64_t overlapping = shifts_->shift(fb_, start + kHour, start + 3 * kHour, 2, "Overlapping");
  ASSERT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, s)).status, 200);
  // Assigning again is a success with an extra flag and writes no second sign-up; the audit count
  // further down stays at 1.
  EXPECT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, s)).parsed(),
            json({{"assigned", true}, {"already_assigned", true}}));
  EXPECT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, touching)).status, 200) << "end on start is no overlap";
  auto clash = call("POST", fmt::format("/{}/shifts/{}", anon, overlapping));
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.parsed()["error"], "This volunteer is already assigned to an overlapping shift.");
  // The shift has two places. Together with the anonymous volunteer this member fills it, and from
  // then on even the repeated assignment is told that the shift is full, so that check comes
  // before the one for an existing sign-up.
  shifts_->signup(s, shifts_->member(fb_, {}).id);
  EXPECT_EQ(call("POST", fmt::format("/{}/shifts/{}", anon, s)).parsed(), json({{"error", "This shift is already full."}}))
      << "the count includes the volunteer's own sign-up";
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_SHIFT_ASSIGN",
                               fmt::format("Assigned anonymous volunteer Otto Overlap to shift {}", s)),
            1);
  // The two events belong to the first shift and the touching one; neither the repeated assignment
  // nor the refusals add another.
  EXPECT_EQ(events(anon, "SKIPPED", "no email on file", 2), 2) << "no consent: assigned, not told";
  // The context is compared as one text, so the order of its keys and the absence of blanks are
  // fixed as well. The doubled braces are fmt's way of writing single ones.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.alert_events WHERE context_json = ?",
                          fmt::format(R"({{"anonymous_volunteer_id":{},"anonymous_volunteer_name":"Otto Overlap",)"
                                      R"("status":"SKIPPED","detail":"no email on file"}})",
                                      anon)),
            2)
      << "the context's text for an ordinary name";
  // The event context is JSON whatever the name holds: quotes, backslashes, control characters.
  ASSERT_EQ(call("POST", fmt::format("/{}/shifts/{}", quoted, touching)).status, 200);
  ASSERT_EQ(events(quoted, "SKIPPED", "no email on file"), 1);
  // JSON_VALUE undoes the escaping, so it gives the name back as stored only if the context is
  // valid JSON.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.alert_events WHERE JSON_VALUE(context_json, "
                          "'$.anonymous_volunteer_name') = ? AND reference_type = 'SHIFT' AND reference_id = ?",
                          std::string("Q\"uote\\d Na\x01me"), touching),
            1);

  struct Hours {
    std::string body;
    int status;
  };
  // Zero and fractions are taken; a negative, a missing and a null value are refused. The refused
  // ones come last, so the value read afterwards must still be the 42.5 of the second case.
  for (const auto& h : {Hours{R"({"minutes": 0})", 204}, Hours{R"({"minutes": 42.5})", 204},
                        Hours{R"({"minutes": -1})", 400}, Hours{R"({})", 400}, Hours{R"({"minutes": null})", 400}}) {
    EXPECT_EQ(call("PUT", fmt::format("/{}/shifts/{}/hours", anon, s), h.body).status, h.status) << h.body;
  }
  // The helper returns an integer, so the minutes are multiplied by ten to keep their fraction:
  // 42.5 becomes 425.
  EXPECT_EQ(world().count("SELECT ROUND(minutes_volunteered * 10) FROM `{s}`.volunteer_shifts WHERE idshift = ? AND "
                          "idAnonymousVolunteer = ?",
                          s, anon),
            425);
  EXPECT_EQ(call("PUT", fmt::format("/{}/shifts/{}/hours", anon, overlapping), R"({"minutes": 5})").status, 204)
      << "not on the shift: nothing changes";

  EXPECT_EQ(call("DELETE", fmt::format("/{}/shifts/{}", anon, s)).status, 204);
  // The sign-up is gone, so a second removal finds nothing and gives 404.
  EXPECT_EQ(call("DELETE", fmt::format("/{}/shifts/{}", anon, s)).status, 404);
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_SHIFT_UNASSIGN",
                               fmt::format("Removed anonymous volunteer Otto Overlap from shift {}", s)),
            1);
}

// The gate reads the record afresh: confirmed but inactive is skipped as "confirmed", confirmed
// without an unsubscribe token is skipped as such; neither gets mail.
TEST_F(AnonymousVolunteersE2E, GateSkipsWhatMayNotBeMailed) {
  const std::string inactiveMail = address("inactive"), tokenlessMail = address("tokenless");
  const int64_t inactive = shifts_->anonymous(fb_, "In", "Active"), tokenless = shifts_->anonymous(fb_, "No", "Token");
  // Confirmed and with an unsubscribe token, so being inactive is the one thing that stands
  // against a mail. The event's detail is the consent state, which is why it reads "confirmed".
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = 2, unsubscribe_token = UUID(), "
               "is_active = 0 WHERE id = ?",
               inactiveMail, inactive);
  // Confirmed and active but without an unsubscribe token. Mail without a way to unsubscribe is
  // not sent, although the assignment goes through.
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = 2 WHERE id = ?", tokenlessMail,
               tokenless);
  const int64_t s = futureShift(70);
  // The sign-up is written directly because the assignment route refuses an inactive record. The
  // removal is what triggers the notification here.
  shifts_->anonymousSignup(s, inactive);
  ASSERT_EQ(call("DELETE", fmt::format("/{}/shifts/{}", inactive, s)).status, 204) << "inactive records can be removed";
  EXPECT_EQ(events(inactive, "SKIPPED", "confirmed"), 1);
  ASSERT_EQ(call("POST", fmt::format("/{}/shifts/{}", tokenless, s)).status, 200);
  EXPECT_EQ(events(tokenless, "SKIPPED", "missing unsubscribe token"), 1);
  EXPECT_TRUE(mailsTo(inactiveMail, 1).empty());
  EXPECT_TRUE(mailsTo(tokenlessMail, 1).empty());
}

// Without SMTP settings (and no SES) a permitted e-mail fails and the gate records it as FAILED.
TEST_F(AnonymousVolunteersE2E, FailedSendIsRecorded) {
  // The empty option leaves the SMTP host unset for this server, while the suite's own keeps using
  // the sink.
  testsupport::ServerProcess bare(world().serverOptions({{"UseAmazonSES", "false"}, {"OstrevanSMTPHost", std::nullopt}}));
  ASSERT_TRUE(bare.ready());
  const int64_t anon = shifts_->anonymous(fb_, "Fay", "Failed");
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = 2, unsubscribe_token = UUID() "
               "WHERE id = ?",
               address("fay"), anon);
  // Same database, other port: the records made through the suite's world are seen by this server
  // too.
  ShiftWorld on(world(), bare.publicPort());
  auto r = on.call("POST", fmt::format("/api/{}/anonymous-volunteers/{}/shifts/{}", fb_, anon, futureShift(80)),
                   staff_.session);
  // The assignment is answered with 200 although its e-mail cannot be sent, so a mail failure does
  // not undo it and is to be found in the event alone.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(events(anon, "FAILED", "failed to get email dialer for anonymous volunteer email"), 1);
}

// Through SES: the consent request is a version-1 templated send without headers, the shift e-mail
// a version-2 templated send with the unsubscribe pair, recorded SENT; the unsubscribe it names works.
TEST_F(AnonymousVolunteersE2E, SESConsentRequestAndShiftMail) {
  using namespace fixture::fakes;
  SESv2Emulator emu;
  ASSERT_TRUE(emu.ok());
  FakeSESv1 v1;
  // Every template stored, so the start-up uploads none; the shift e-mail's also in the emulator.
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES")) {
    names.push_back(f.path().stem().string());
  }
  v1.setTemplates(names);
  // The emulator needs the template's text because it fills it in: the subject checked below is
  // the finished one, with the role in it.
  const auto stored =
      json::parse(readFile(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES/AnonVolunteerShiftAssigned.json"));
  ASSERT_TRUE(emu.createTemplate("AnonVolunteerShiftAssigned", stored["Subject"], stored["Html"]));
  testsupport::ServerProcess ses(world().serverOptions({{"UseAmazonSES", "true"},
                                                        {"FB_SES_ENDPOINT", v1.url()},
                                                        {"FB_SESV2_ENDPOINT", emu.url()},
                                                        {"SES_SENDER_EMAIL", "noreply@foodbank.test"},
                                                        {"AWS_ACCESS_KEY_ID", kAccessKey},
                                                        {"AWS_SECRET_ACCESS_KEY", kSecretKey},
                                                        {"AWS_SESSION_TOKEN", std::nullopt},
                                                        {"AWS_REGION", "us-east-1"},
                                                        {"AWS_EC2_METADATA_DISABLED", "true"}}));
  ASSERT_TRUE(ses.ready()) << ses.stdoutText();
  ShiftWorld on(world(), ses.publicPort());
  const std::string base = fmt::format("/api/{}/anonymous-volunteers", fb_);
  const std::string email = address("sesmail");
  auto created = on.call("POST", base, staff_.session,
                         json({{"first_name", "Sela"}, {"last_name", "Mail"}, {"email", email}}).dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // No warning means that the request was sent and that the id is at the top level of the answer.
  EXPECT_FALSE(created.parsed().contains("warning")) << created.body;
  const int64_t anon = created.parsed()["id"].get<int64_t>();

  std::string confirmURL;
  // Looked up once without polling, so the consent request must have gone out before the creation
  // was answered. Template and address are both compared, so other sends at start-up or to others
  // are passed over.
  for (auto& c : v1.calls("SendTemplatedEmail")) {
    if (c.params["Template"] != "AnonVolunteerConsentRequest") continue;
    if (c.params["Destination.ToAddresses.member.1"].find(email) == std::string::npos) continue;
    const json data = json::parse(c.params["TemplateData"]);
    EXPECT_EQ(data["name"], "Sela Mail");
    EXPECT_TRUE(data.contains("foodbank") && data.contains("expires_on")) << data;
    confirmURL = data.value("confirm_url", std::string());
  }
  // Also fails when no call matched, since the URL is then still empty.
  ASSERT_EQ(confirmURL.rfind("https://localhost/fb/consent/", 0), 0u) << confirmURL;
  EXPECT_TRUE(mailsTo(email, 1).empty()) << "nothing by SMTP";
  // The token is the last part of the URL that the template data carried, so the link is followed
  // as the recipient would.
  auto confirmed = on.call("GET", "/api/anonymous-volunteers/consent/" + confirmURL.substr(confirmURL.rfind('/') + 1), "");
  EXPECT_EQ(confirmed.parsed()["status"], "confirmed") << confirmed.body;

  const int64_t s = futureShift(95);
  ASSERT_EQ(on.call("POST", fmt::format("{}/{}/shifts/{}", base, anon, s), staff_.session).status, 200);
  std::optional<nlohmann::ordered_json> mail;
  // The shift e-mail may leave after the assignment was answered, hence the polling. The address
  // is searched in the dumped list of recipients, whatever form the entry has there.
  testsupport::eventually(
      [&] {
        for (auto& e : emu.emails()) {
          if (e["destination"]["to"].dump().find(email) != std::string::npos) mail = e;
        }
        return mail.has_value();
      },
      std::chrono::milliseconds(50));
  ASSERT_TRUE(mail) << "no version-2 send to " << email;
  EXPECT_EQ((*mail)["subject"], "You have been added to Role 95");
  // Exactly the unsubscribe pair and no further header; the one-click value in the second is what
  // lets a mail provider send the POST itself.
  ASSERT_EQ((*mail)["headers"].size(), 2u) << mail->dump();
  EXPECT_EQ((*mail)["headers"][0]["name"], "List-Unsubscribe");
  EXPECT_EQ((*mail)["headers"][1]["name"], "List-Unsubscribe-Post");
  EXPECT_EQ((*mail)["headers"][1]["value"], "List-Unsubscribe=One-Click");
  const std::string header = (*mail)["headers"][0]["value"];
  const std::string prefix = "<https://localhost/api/anonymous-volunteers/unsubscribe/";
  ASSERT_EQ(header.rfind(prefix, 0), 0u) << header;
  // Cuts the fixed beginning and the closing angle bracket, which leaves the token. The same token
  // must then appear in the page link of the body.
  const std::string token = header.substr(prefix.size(), header.size() - prefix.size() - 1);
  EXPECT_NE((*mail)["body"]["html"].get<std::string>().find("https://localhost/fb/unsubscribe/" + token),
            std::string::npos)
      << "the page link in the body";
  EXPECT_EQ(events(anon, "SENT", ""), 1);
  EXPECT_EQ(on.call("POST", "/api/anonymous-volunteers/unsubscribe/" + token, "").parsed(),
            json({{"status", "unsubscribed"}}));
  EXPECT_EQ(consentState(anon), 3);
}

// Anonymous assignments and profile sign-ups racing for the last places, over two servers.
TEST_F(AnonymousVolunteersE2E, AssignmentsAndSignupsShareTheLastPlaces) {
  // The two servers share the database and nothing in memory, so a lock inside one process could
  // not keep the limit; it has to hold in the database.
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready());
  const int64_t start = (std::time(nullptr) / kDay + 40) * kDay;
  const int64_t s = shifts_->shift(fb_, start, start + 2 * kHour, 3, "Race");
  std::vector<int64_t> anons;
  std::vector<Person> people;
  for (int i = 0; i < 6; ++i) anons.push_back(shifts_->anonymous(fb_, "Racer", fmt::format("A{}", i)));
  for (int i = 0; i < 6; ++i) people.push_back(shifts_->member(fb_, {kSignup}));
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 12; ++i) {
    // Requests 0, 1, 4, 5, 8 and 9 go to the first server and the rest to the second. Even numbers
    // are anonymous assignments and odd ones profile sign-ups, so each server gets three of each
    // kind.
    const uint16_t port = i % 4 < 2 ? world().port() : second.publicPort();
    // The number and the port are copied, because the loop has moved on by the time the thread
    // reads them. Each thread also uses a ShiftWorld of its own.
    answers.push_back(std::async(std::launch::async, [&, i, port] {
      ShiftWorld on(world(), port);
      if (i % 2 == 0) {
        return on.call("POST", fmt::format("/api/{}/anonymous-volunteers/{}/shifts/{}", fb_, anons[i / 2], s),
                       staff_.session)
            .status;
      }
      return on.call("GET", fmt::format("/api/shifts/{}/signup?shiftID={}", fb_, s), people[i / 2].session).status;
    }));
  }
  int ok = 0;
  for (auto& f : answers) {
    const int status = f.get();
    // Both 200 and 202 count as a place won; the other requests are expected to be refused.
    if (status == 200 || status == 202) ++ok;
  }
  // Exactly three: more would break the limit, and fewer would mean that a place was refused while
  // it was still free.
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(shifts_->signups(s), 3) << "never more sign-ups than max_vol";
}

// Linking moves the history in one go: a shared shift keeps the profile's row.
TEST_F(AnonymousVolunteersE2E, UpgradeMovesHistory) {
  const int64_t anon = shifts_->anonymous(fb_, "Una", "Upgrade");
  const Person profile = shifts_->member(fb_, {}, "Una", "Profile");
  // The shared shift is the one both hold. The past one lies at the very beginning of Unix time
  // and shows that finished shifts move as well.
  const int64_t shared = futureShift(50), own = futureShift(51), past = shifts_->shift(fb_, 1000, 2000);
  shifts_->anonymousSignup(shared, anon, 15.0);
  shifts_->anonymousSignup(own, anon);
  shifts_->anonymousSignup(past, anon, 60.0);
  shifts_->signup(shared, profile.id);

  // The refusals come first and must leave the record as it is, or the upgrade further down could
  // not succeed with its full counts.
  const Person stranger = shifts_->member(shifts_->foodbank(), {});
  EXPECT_EQ(call("POST", fmt::format("/{}/upgrade", anon), json({{"volunteer_id", stranger.id}}).dump()).parsed(),
            json({{"error", "that volunteer is not a member of this foodbank"}}));
  EXPECT_EQ(call("POST", fmt::format("/{}/upgrade", anon), "{}").parsed(),
            json({{"error", "Choose an existing volunteer to link, or send an invite."}}));
  EXPECT_EQ(call("POST", fmt::format("/{}/upgrade", anon), json({{"volunteer_id", profile.id}, {"invite", true}}).dump())
                .parsed(),
            json({{"error", "Choose either an existing volunteer or an invite, not both."}}));
  EXPECT_EQ(call("POST", fmt::format("/{}/upgrade", anon), "not json").status, 400);

  auto r = call("POST", fmt::format("/{}/upgrade", anon), json({{"volunteer_id", profile.id}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // Of three sign-ups two change their owner. The third is for the shift the profile already
  // holds, so it is dropped, because moving it would put the profile on that shift twice.
  EXPECT_EQ(r.parsed(), json({{"anonymous_volunteer_id", anon},
                              {"volunteer_id", profile.id},
                              {"shifts_migrated", 2},
                              {"duplicate_shifts_dropped", 1},
                              {"positions_migrated", 0}}));
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idAnonymousVolunteer = ?", anon), 0);
  // The two moved rows and the profile's own make three.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idvolunteer = ? AND idshift IN (?, ?, ?)",
                          profile.id, shared, own, past),
            3);
  // The anonymous sign-up had 15 minutes and the profile's has none, so the empty minutes show
  // which of the two rows was kept and that nothing was added to it.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idshift = ? AND minutes_volunteered IS NULL",
                          shared),
            1)
      << "the profile's own row stays";
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.anonymous_volunteers WHERE id = ? AND linked_volunteer_id = ? "
                          "AND is_active = 0",
                          anon, profile.id),
            1);
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_UPGRADE",
                               fmt::format("Upgraded anonymous volunteer Una Upgrade to volunteer profile {}", profile.id)),
            1);
}

// Where the database has permanent positions the upgrade moves them with the history; a failure in
// that step rolls the whole move back.
TEST_F(AnonymousVolunteersE2E, UpgradeMovesPermanentPositionsOrRollsBack) {
  const int64_t anon = shifts_->anonymous(fb_, "Pia", "Position");
  const Person profile = shifts_->member(fb_, {});
  const int64_t shared = futureShift(52), own = futureShift(53);
  shifts_->anonymousSignup(shared, anon);
  shifts_->anonymousSignup(own, anon);
  shifts_->signup(shared, profile.id);
  const std::string upgrade = json({{"volunteer_id", profile.id}}).dump();
  world().exec("DROP TABLE IF EXISTS `{s}`.permanent_shift_positions");
  // A table the statement cannot run on (no volunteer_id column): not a missing table, so a failure.
  world().exec("CREATE TABLE `{s}`.permanent_shift_positions (id INT AUTO_INCREMENT PRIMARY KEY, "
               "anonymous_volunteer_id BIGINT NULL)");
  // The step for the positions comes after the sign-ups were changed, so this failure has
  // something to undo: the two sign-ups counted next must be back, and the record must be active
  // and unlinked.
  auto failed = call("POST", fmt::format("/{}/upgrade", anon), upgrade);
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.parsed().value("error", std::string()).rfind("migrating permanent positions: ", 0), 0u)
      << failed.body;
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idAnonymousVolunteer = ?", anon), 2)
      << "the dropped duplicate and the moved row are back";
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.anonymous_volunteers WHERE id = ? AND linked_volunteer_id IS NULL "
                          "AND is_active = 1",
                          anon),
            1);

  world().exec("DROP TABLE `{s}`.permanent_shift_positions");
  world().exec("CREATE TABLE `{s}`.permanent_shift_positions (id INT AUTO_INCREMENT PRIMARY KEY, "
               "volunteer_id BIGINT NULL, anonymous_volunteer_id BIGINT NULL)");
  // Two rows belong to the record and one to the next id, which must stay where it is, so the
  // count moved is 2 and not 3.
  world().exec("INSERT INTO `{s}`.permanent_shift_positions (anonymous_volunteer_id) VALUES (?), (?), (?)", anon, anon,
               anon + 1);
  auto r = call("POST", fmt::format("/{}/upgrade", anon), upgrade);
  // The result is read and the table dropped before anything is checked. An assertion that ended
  // the test earlier would leave the table in the schema the suite's tests share.
  const int64_t moved = world().count(
      "SELECT COUNT(*) FROM `{s}`.permanent_shift_positions WHERE volunteer_id = ? AND anonymous_volunteer_id IS NULL",
      profile.id);
  world().exec("DROP TABLE `{s}`.permanent_shift_positions");
  EXPECT_EQ(moved, 2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.parsed(), json({{"anonymous_volunteer_id", anon},
                              {"volunteer_id", profile.id},
                              {"shifts_migrated", 1},
                              {"duplicate_shifts_dropped", 1},
                              {"positions_migrated", 2}}));
}

// Two upgrades of one record to two profiles at once: one moves the history, the other is refused.
TEST_F(AnonymousVolunteersE2E, ConcurrentUpgradesOneWins) {
  // Which request wins, and how far the loser gets first, depends on timing, so three rounds give
  // both ways of refusal a chance to occur.
  for (int round = 0; round < 3; ++round) {
    const int64_t anon = shifts_->anonymous(fb_, "Twin", "Upgrade");
    // The rounds use offsets 60 to 63, 70 to 73 and 80 to 83, so no shift is used twice.
    for (int i = 0; i < 4; ++i) shifts_->anonymousSignup(futureShift(60 + 10 * round + i), anon);
    const Person a = shifts_->member(fb_, {}), b = shifts_->member(fb_, {});
    auto upgrade = [&](int64_t profile) {
      // The profile id is copied because the parameter is gone once this function has returned;
      // the record's id outlives the threads, as both futures are waited for within the round.
      return std::async(std::launch::async, [&, profile] {
        return call("POST", fmt::format("/{}/upgrade", anon), json({{"volunteer_id", profile}}).dump());
      });
    };
    auto fa = upgrade(a.id), fb = upgrade(b.id);
    const Answer ra = fa.get(), rb = fb.get();
    // Sorted, since either request may be the winner.
    std::vector<int> statuses{ra.status, rb.status};
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<int>{200, 409})) << ra.body << " / " << rb.body;
    const Answer& lost = ra.status == 409 ? ra : rb;
    // Refused by the transaction, or (when it read the record after the winner committed) by the route.
    const std::string why = lost.parsed().value("error", std::string());
    EXPECT_TRUE(why == "this volunteer has already been upgraded to a profile" ||
                why == "This volunteer has already been upgraded to a full profile.")
        << why;
    const int64_t winner = ra.status == 200 ? a.id : b.id, loser = winner == a.id ? b.id : a.id;
    // The four sign-ups end up together with the winner. Had both upgrades run side by side, they
    // could be divided between the profiles.
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idvolunteer = ?", winner), 4);
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idvolunteer = ?", loser), 0);
    EXPECT_EQ(world().count("SELECT linked_volunteer_id FROM `{s}`.anonymous_volunteers WHERE id = ?", anon), winner);
  }
}

// An invitation from the upgrade route, accepted through the invitation routes, moves the history.
TEST_F(AnonymousVolunteersE2E, InvitationAcceptedMovesHistory) {
  const std::string email = address("invitee");
  const int64_t noEmail = shifts_->anonymous(fb_, "No", "Mail");
  // Without an address there is nowhere to send an invitation, so this is a 400 before anything is
  // queued.
  EXPECT_EQ(call("POST", fmt::format("/{}/upgrade", noEmail), R"({"invite":true})").status, 400);

  const int64_t anon = shifts_->anonymous(fb_, "Ivy", "Invitee");
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ? WHERE id = ?", email, anon);
  const int64_t s = futureShift(90);
  shifts_->anonymousSignup(s, anon, 20.0);
  auto invited = call("POST", fmt::format("/{}/upgrade", anon), R"({"invite":true})");
  // 202 and not 200, because nothing has moved yet: the history follows when the invitation is
  // accepted.
  ASSERT_EQ(invited.status, 202) << invited.body;
  EXPECT_EQ(invited.parsed(), json({{"invited", true},
                                    {"invite_id", 1},
                                    {"message", "Invite sent. Their shift history will move across when they accept it."}}));
  EXPECT_EQ(world().auditCount(fb_, "ANONYMOUS_VOLUNTEER_INVITE", "Sent volunteer invite to anonymous volunteer Ivy Invitee"),
            1);

  // The token is not in the route's answer, so it is read from the e-mail queued for the address.
  const std::string token = inviteToken(email);
  ASSERT_FALSE(token.empty());
  // The account does not exist before this call, so the link to the record can only be made during
  // the acceptance.
  const int64_t volunteer = acceptInvite(token, "Ivy", "Invitee");
  ASSERT_GT(volunteer, 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idvolunteer = ? AND idshift = ?", volunteer, s),
            1);
  EXPECT_EQ(world().count("SELECT linked_volunteer_id FROM `{s}`.anonymous_volunteers WHERE id = ?", anon), volunteer);
}

// Invitations refused for an unsubscribed record and for an address two records share; an
// acceptance whose address two records share links neither; an address that already accepted is
// refused a second invitation.
TEST_F(AnonymousVolunteersE2E, InvitationRefusalsAndAmbiguousAcceptance) {
  const std::string invite = R"({"invite":true})";
  const int64_t unsubscribed = shifts_->anonymous(fb_, "Una", "Subscribed");
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ?, email_consent_status = 3 WHERE id = ?",
               address("unsubinvite"), unsubscribed);
  auto refused = call("POST", fmt::format("/{}/upgrade", unsubscribed), invite);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.parsed(),
            json({{"error", "This volunteer unsubscribed from emails. Ask them directly before inviting them again."}}));

  const std::string shared = address("sharedinvite");
  const int64_t first = shifts_->anonymous(fb_, "Sam", "Shared"), second = shifts_->anonymous(fb_, "Sal", "Shared");
  world().exec("UPDATE `{s}`.anonymous_volunteers SET email = ? WHERE id IN (?, ?)", shared, first, second);
  const json cannot = json({{"error", "The invite could not be sent. Please try again shortly."}});
  // Two active records with the address leave open whose history an acceptance would move, so no
  // invitation goes out.
  auto two = call("POST", fmt::format("/{}/upgrade", first), invite);
  EXPECT_EQ(two.status, 502);
  EXPECT_EQ(two.parsed(), cannot);

  // Invited while alone; a second record with the address appears before the acceptance.
  world().exec("UPDATE `{s}`.anonymous_volunteers SET is_active = 0 WHERE id = ?", second);
  // An inactive record does not count for the address, so the same request that gave 502 above is
  // now taken.
  ASSERT_EQ(call("POST", fmt::format("/{}/upgrade", first), invite).status, 202);
  world().exec("UPDATE `{s}`.anonymous_volunteers SET is_active = 1 WHERE id = ?", second);
  const std::string token = inviteToken(shared);
  ASSERT_FALSE(token.empty());
  // The acceptance still creates the account; what is left out is the link to a record.
  ASSERT_GT(acceptInvite(token, "Sam", "Shared"), 0);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.anonymous_volunteers WHERE id IN (?, ?) AND "
                          "linked_volunteer_id IS NULL",
                          first, second),
            2)
      << "an acceptance matching two records links neither";

  world().exec("UPDATE `{s}`.anonymous_volunteers SET is_active = 0 WHERE id = ?", second);
  // The second record is inactive again, so the shared address cannot be the reason this time and
  // the earlier acceptance is what refuses it.
  auto again = call("POST", fmt::format("/{}/upgrade", first), invite);
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.parsed(), cannot) << "the address already accepted an invitation here";
}

// Texts past their column and ids past their type are refused with the route's 400; the record
// stays as it was.
TEST_F(AnonymousVolunteersE2E, OversizedTextsAndOutOfRangeIdsWriteNothing) {
  const int64_t anon = create({{"first_name", "Fay"}, {"last_name", "Field"}, {"notes", "kept"}});
  const std::string longText(10000, 'x');
  const std::string blob(70000, 'n');  // past the notes column's 65,535 bytes
  // Lays one change over an otherwise valid body, so the oversized field is the one reason for a
  // refusal.
  auto record = [](json change) {
    json b = {{"first_name", "Fay"}, {"last_name", "Field"}};
    b.merge_patch(change);
    return b.dump();
  };
  struct Row {
    std::string what, method, path, body;
  };
  const std::string one = fmt::format("/{}", anon);
  // The last row sends 2^63, one more than a signed 64-bit integer holds, so the id must be
  // refused while it is read and not wrap to a negative one.
  const std::vector<Row> rows = {
      {"create notes", "POST", "", record({{"notes", blob}})},
      {"create first_name", "POST", "", record({{"first_name", longText}})},
      {"create last_name", "POST", "", record({{"last_name", longText}})},
      {"create email", "POST", "", record({{"email", longText + "@example.org"}})},
      {"create phone", "POST", "", record({{"phone", longText}})},
      {"edit notes", "PUT", one, record({{"notes", blob}})},
      {"edit first_name", "PUT", one, record({{"first_name", longText}})},
      {"upgrade volunteer_id 2^63", "POST", one + "/upgrade", R"({"volunteer_id":9223372036854775808})"},
  };
  // One number stands for the food bank's records: their count plus a checksum over the texts and
  // the link of each. A new row or an edited field changes it. IFNULL puts a mark for an empty
  // column, because CONCAT_WS would leave a NULL out without a trace.
  const std::string written = fmt::format(
      "SELECT CAST(COUNT(*) + COALESCE(SUM(CRC32(CONCAT_WS('|', first_name, last_name, IFNULL(email, '-'), "
      "IFNULL(phone, '-'), IFNULL(notes, '-'), IFNULL(linked_volunteer_id, 0)))), 0) AS SIGNED) "
      "FROM `{{s}}`.anonymous_volunteers WHERE foodbank_id = {}",
      fb_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken anew for each row, so a write in one case is reported there and does not make the
    // following ones fail too.
    const int64_t before = world().count(written);
    auto r = call(row.method, row.path, row.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(world().count(written), before) << "something was written";
  }
  // Notes of a full TEXT column are taken.
  EXPECT_EQ(call("PUT", one, record({{"notes", std::string(65535, 'n')}})).status, 200);
}

}  // namespace
