// The account flows through the real binary: sign-up, activation, sign-in with its lockouts and
// second factor, and the way back in through the e-mailed reset link. The e-mails are read from
// the record that non-production instances keep in Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "accounts/login.h"
#include "accounts/records/volunteer.h"
#include "core/attempt_counters.h"
#include "core/redis.h"
#include "database/database.h"
#include "support/fixture.h"
#include "messaging/emails.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

// The counter separates names within one run and the salt, drawn once per process, separates runs.
// With a salt of 255 the first call for "reset" gives "reset1x000000ff". Names must not repeat
// because login counters in Redis are keyed by them.
std::string unique(std::string_view base) {
  static std::atomic<int> n{0};
  static const uint32_t salt = std::random_device{}();
  return fmt::format("{}{}x{:08x}", base, ++n, salt);
}

using testsupport::base64;

// One server on a fresh schema; requests come from a documentation address of their own (through
// the trusted loopback proxy), so address counters never touch other tests.
class AccountsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    auto schema = testsupport::FreshSchema("accounts_e2e");
    // Without a schema the test is skipped, and the return inside the macro keeps the next line
    // from reading a value that is not there.
    if (!schema) GTEST_SKIP() << schema.error().message;
    schema_ = *schema;
    std::mt19937 rng{std::random_device{}()};
    ip_ = fmt::format("198.51.{}.{}", rng() % 250 + 1, rng() % 250 + 1);
    server_.emplace(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", schema_}, {"OstrevanTrustedProxies", "127.0.0.1"}}});
    // The server's own output is added to the failure, since a start that fails is hard to explain
    // without it.
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
  }

  HttpResponse call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {}) {
    // Every request made through call() carries the test's own address, so failed logins count
    // against ip_ and not against the loopback address that other tests share.
    headers.emplace_back("X-Forwarded-For", ip_);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testsupport::httpDo(server_->publicPort(), HttpRequest{.method = std::move(method),
                                                                    .target = std::move(target),
                                                                    .headers = std::move(headers),
                                                                    .body = std::move(body)});
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here
    // and a default response goes back, so the caller's own checks fail instead of reading a
    // missing result.
    EXPECT_TRUE(r) << "no answer";
    return r.value_or(HttpResponse{});
  }
  // Signs in with a Basic header built from "user:password"; extra headers, such as a remember
  // token, are sent along with it.
  HttpResponse login(const std::string& user, const std::string& password,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Authorization", "Basic " + base64(user + ":" + password));
    return call("GET", "/api/login", std::move(extra));
  }

  // An active account, stored directly.
  int64_t addVolunteer(const std::string& user, const std::string& password, bool active = true) {
    // Writes the row without going through sign-up, so no activation is needed. The password is
    // hashed with the accounts code itself so that the server can verify it later. Returns the new
    // id, or 0 if the insert fails.
    auto hash = accounts::hashPassword(password);
    EXPECT_TRUE(hash);
    // Ids far from other schemas' (and other runs'): Redis keys named by volunteer id are shared.
    static std::mt19937_64 rng{std::random_device{}()};
    // Gives ids from 1,000,000,000 to 1,999,999,999.
    const int64_t id = 1'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
    auto r = (*database::GetDB(false))
                 ->Exec(fmt::format("INSERT INTO `{}`.volunteer (id, FirstName, LastName, username, passwordHash, "
                                    "email, isActive) VALUES (?, 'Ada', 'Lane', ?, ?, ?, ?)",
                                    schema_),
                        id, user, *hash, user + "@example.org", active ? 1 : 0);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? id : 0;
  }
  // Replaces {0} in the statement with the schema name, so any other brace in the SQL must be
  // doubled. Callers that format the text themselves first write {{0}}, which their own pass turns
  // into {0}. A failure here ends only this helper, not the test that called it.
  void exec(const std::string& sql) {
    auto r = (*database::GetDB(false))->Exec(fmt::format(fmt::runtime(sql), schema_));
    ASSERT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  }

  // The newest recorded e-mail of that kind to that address, waiting for the background send.
  std::optional<messaging::OutboxEmail> mailTo(const std::string& address, const std::string& kind,
                                               std::chrono::milliseconds wait = 5s) {
    // The steady clock keeps the deadline right even if the system time is changed while waiting.
    const auto until = std::chrono::steady_clock::now() + wait;
    // The list is read at least once, even with a wait of zero, and then about every 20 ms until
    // the deadline.
    do {
      auto list = core::RedisGetAllElementsInList<messaging::OutboxEmail>(messaging::kEmailOutboxKey);
      // The record is shared, so address and kind must both match. The first match is returned,
      // which makes the result depend on the list holding the newest entries first.
      for (const auto& e : list.value) {
        if (e.recipient == address && e.kind == kind) return e;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // Searches the e-mail's whole data as text, so it does not matter which field holds the link.
  // The token runs up to the first character that is no letter, digit or hyphen: emailToken=ab-12"
  // gives ab-12. Without the key the result is empty, which callers check.
  static std::string linkToken(const messaging::OutboxEmail& e) {
    const std::string text = e.data.dump();
    const std::string key = "emailToken=";
    auto at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    auto end = at;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-')) ++end;
    return text.substr(at, end - at);
  }

  std::string schema_, ip_;
  // Optional because the process needs the schema made in SetUp. As the last member it is
  // destroyed first, while the names above are still alive.
  std::optional<ServerProcess> server_;
};

TEST_F(AccountsE2E, SignUpActivateSignInAndOut) {
  const std::string user = unique("signup");
  const std::string email = user + "@example.org";
  // The last three fields are ones a visitor must not be able to grant: an active account, the
  // employee flag and a permission group. The checks after the sign-up show the first two ignored.
  const nlohmann::ordered_json body = {{"first_name", "Ada"},     {"last_name", "Lane"},           {"user_name", user},
                               {"password", "Abcdefgh"}, {"email", email},                {"email_alerts", true},
                               {"isActive", true},        {"is_quorvale_employee", true}, {"permission_group", 7}};

  // Eight small letters score 1 and are refused with the rule as the body; one capital passes.
  nlohmann::ordered_json weak = body;
  weak["password"] = "abcdefgh";
  auto refused = call("POST", "/api/signup", {}, weak.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "password must contain at least 1 uppercase letter, 1 lowercase letter, 1 symbol and 1 number");
  nlohmann::ordered_json badMail = body;
  badMail["email"] = "not an address";
  // Only the address differs from the body that is accepted later, so the refusal can have no
  // other cause.
  auto refusedMail = call("POST", "/api/signup", {}, badMail.dump());
  EXPECT_EQ(refusedMail.status, 400);
  EXPECT_EQ(refusedMail.body, "email must be valid");
  EXPECT_EQ(call("POST", "/api/signup", {}, "{not json").status, 400);

  auto created = call("POST", "/api/signup", {}, body.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  auto account = nlohmann::ordered_json::parse(created.body);
  EXPECT_GT(account["id"].get<int64_t>(), 0);
  EXPECT_EQ(account["user_name"], user);
  EXPECT_EQ(account["email"], email);
  EXPECT_FALSE(account["isActive"].get<bool>());
  EXPECT_TRUE(account["email_alerts"].get<bool>());
  EXPECT_FALSE(account.contains("password"));
  // An absent field passes here as well as a false one, so this check alone proves little; the
  // column is read from the database next.
  EXPECT_FALSE(account.value("is_quorvale_employee", false));
  // Starts at -1 so that the expected 0 can only come from the row.
  int64_t employee = -1;
  ASSERT_TRUE((*database::GetDB(false))
                  ->QueryRow(fmt::format("SELECT isQuorvaleEmployee FROM `{}`.volunteer WHERE id = ?", schema_),
                             account["id"].get<int64_t>())
                  .Scan(employee));
  EXPECT_EQ(employee, 0);

  // Not active yet: the password is right but the sign-in is refused.
  EXPECT_EQ(login(user, "Abcdefgh").status, 401);

  auto mail = mailTo(email, "activation");
  ASSERT_TRUE(mail) << "no activation e-mail recorded";
  const std::string token = linkToken(*mail);
  ASSERT_FALSE(token.empty()) << mail->data.dump();
  EXPECT_EQ(call("GET", "/api/activate?emailToken=not-a-token").status, 400);
  // The link is opened in a browser, so success is a redirect to a page and not a JSON answer.
  auto activated = call("GET", "/api/activate?emailToken=" + token);
  EXPECT_EQ(activated.status, 302);
  EXPECT_EQ(activated.header("Location").value_or(""), "/fb/signup_complete");

  // The failure above was counted against the user name; clear it so the lockout cannot interfere.
  (void)core::RedisDeleteKeys({std::string(accounts::kLoginAttemptsKeyPrefix) + user});
  // The very credentials refused before activation now work, so activation alone made the
  // difference.
  auto in = login(user, "Abcdefgh");
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string session = nlohmann::ordered_json::parse(in.body)["token"];
  auto me = call("GET", "/api/me", {{"auth", session}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(nlohmann::ordered_json::parse(me.body)["user_name"], user);
  EXPECT_EQ(call("GET", "/api/logout", {{"auth", session}}).status, 204);
  // The token is refused after logout, so the session has ended on the server and is not merely
  // forgotten by the client.
  EXPECT_EQ(call("GET", "/api/me", {{"auth", session}}).status, 401);
}

TEST_F(AccountsE2E, PasswordResetLink) {
  const std::string user = unique("reset");
  const std::string email = user + "@example.org";
  const int64_t id = addVolunteer(user, "Old-Pass1!");
  auto in = login(user, "Old-Pass1!");
  ASSERT_EQ(in.status, 200) << in.body;
  // Opened before the reset on purpose: it stands for another signed-in device and must stop
  // working later on.
  const std::string oldSession = nlohmann::ordered_json::parse(in.body)["token"];
  ASSERT_EQ(login(user, "wrong").status, 401);  // one counted failure, cleared by the reset

  // A missing parameter is the one case that is refused openly; it says nothing about any account.
  EXPECT_EQ(call("PUT", "/api/forgot/password").status, 400);
  ASSERT_EQ(call("PUT", "/api/forgot/password?email=" + email).status, 204);
  auto mail = mailTo(email, "forgotPassword");
  ASSERT_TRUE(mail) << "no reset e-mail recorded";
  const std::string token = linkToken(*mail);
  ASSERT_FALSE(token.empty()) << mail->data.dump();
  EXPECT_NE(mail->data.dump().find("fb/new_password"), std::string::npos) << mail->data.dump();

  // Returns only the status, since the checks below tell the outcomes apart by code: 403 for a
  // token that is unknown or spent, 406 for a weak password, 202 for success.
  auto reset = [&](const std::string& tok, const std::string& password) {
    return call("POST", "/api/reset/password", {}, nlohmann::ordered_json{{"token", tok}, {"password", password}}.dump())
        .status;
  };
  EXPECT_EQ(call("POST", "/api/reset/password", {}, "[").status, 400);
  EXPECT_EQ(reset("no-such-token", "New-Pass1!"), 403);
  // Letters of both cases score 2: refused, and the link still works afterwards.
  EXPECT_EQ(reset(token, "Abcdefgh"), 406);
  // The added digit is enough. Sign-up accepts "Abcdefgh" as it is, so the reset asks for a
  // stronger password than sign-up does.
  EXPECT_EQ(reset(token, "Abcdefgh1"), 202);
  // Uses another password than the successful reset, so the sign-in with "Abcdefgh1" at the end
  // also shows that this second attempt changed nothing.
  EXPECT_EQ(reset(token, "Abcdefgh2"), 403) << "a link works once";

  EXPECT_EQ(call("GET", "/api/me", {{"auth", oldSession}}).status, 401) << "the reset signs out every device";
  // Must be read before the next sign-in: that one uses the old password, fails, and would start
  // the counter again.
  auto counter = core::GetRedis()->Get(std::string(accounts::kLoginAttemptsKeyPrefix) + user);
  EXPECT_FALSE(counter) << "the user name's failure counter is cleared";
  EXPECT_EQ(login(user, "Old-Pass1!").status, 401);
  (void)core::RedisDeleteKeys({std::string(accounts::kLoginAttemptsKeyPrefix) + user});
  EXPECT_EQ(login(user, "Abcdefgh1").status, 200);

  int64_t audits = 0;
  ASSERT_TRUE((*database::GetDB(false))
                  ->QueryRow(fmt::format("SELECT COUNT(*) FROM `{}`.auditLog WHERE actionType = 'PASSWORD_RESET' AND "
                                         "volunteerID = ? AND message = ?",
                                         schema_),
                             id, fmt::format("Password reset completed for volunteer {}", id))
                  .Scan(audits));
  // Exactly one entry: the refused attempts before and after the successful reset must not be
  // logged as completed.
  EXPECT_EQ(audits, 1);
}

TEST_F(AccountsE2E, RecoveryNeverTellsWhetherAnAddressIsKnown) {
  const std::string inactive = unique("sleeper");
  addVolunteer(inactive, "Some-Pass1!", /*active=*/false);
  // Never stored anywhere, so it stands for an address the system does not know.
  const std::string nobody = unique("nobody") + "@example.org";

  // Unknown and inactive addresses must get the same 204 as the active account in the reset test,
  // or the status would reveal who has an account.
  EXPECT_EQ(call("PUT", "/api/forgot/password?email=" + nobody).status, 204);
  EXPECT_EQ(call("PUT", "/api/forgot/password?email=" + inactive + "@example.org").status, 204);
  EXPECT_EQ(call("PUT", "/api/forgot/username?email=" + nobody).status, 204);
  EXPECT_EQ(call("PUT", "/api/forgot/username").status, 400);
  // The user-name reminder goes to inactive accounts too; the reset link does not.
  EXPECT_EQ(call("PUT", "/api/forgot/username?email=" + inactive + "@example.org").status, 204);
  auto reminder = mailTo(inactive + "@example.org", "forgotUsername");
  ASSERT_TRUE(reminder);
  EXPECT_NE(reminder->data.dump().find(inactive), std::string::npos);
  // That no e-mail was sent can only be shown by waiting. The reset was requested before the
  // reminder, and the reminder has already arrived, so a short wait is enough.
  EXPECT_FALSE(mailTo(inactive + "@example.org", "forgotPassword", 300ms));
  EXPECT_FALSE(mailTo(nobody, "forgotPassword", 100ms));
}

TEST_F(AccountsE2E, LockoutsSlowFailuresAndSecondFactor) {
  const std::string user = unique("guard");
  const int64_t id = addVolunteer(user, "Right-Pass1!");

  // Six failures by user name lock the name, even with the right password; each failure is slow.
  for (int i = 0; i < 6; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login(user, "wrong").status, 401);
    // A lower bound only: the delay must be there on each failure, while a slow machine may take
    // longer without breaking the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  }
  // The seventh attempt has the right password and still gets 429 instead of 200, so the lock is
  // checked regardless of the password.
  auto locked = login(user, "Right-Pass1!");
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("Too many login attempts"), std::string::npos) << locked.body;
  (void)core::RedisDeleteKeys({std::string(accounts::kLoginAttemptsKeyPrefix) + user});

  // More than fifty failures from one address refuse that address before any password is checked.
  const std::string ipKey = std::string(core::kLoginAttemptsIPAddressKeyPrefix) + ip_;
  // Sets the address counter straight to 50, since fifty real failures at 350 ms or more would
  // take over 17 seconds. It also replaces the count left by the six failures above. The expiry
  // clears the key even if the test stops early.
  ASSERT_TRUE(core::GetRedis()->Do({"SET", ipKey, "50", "EX", "600"}));
  // At 50 the address is still served, so this failure gets the usual 401 and raises the count to
  // 51. It uses a fresh name so that the counter of the main user stays at zero.
  EXPECT_EQ(login(unique("other"), "wrong").status, 401);
  // The name is no longer locked and the password is right, so only the address can be the reason
  // for the refusal.
  EXPECT_EQ(login(user, "Right-Pass1!").status, 429);
  (void)core::RedisDeleteKeys({ipKey});
  (void)core::RedisDeleteKeys({std::string(accounts::kLoginAttemptsKeyPrefix) + user});

  // A group that asks for a second factor: the code goes by e-mail, then a remembered device skips it.
  exec("INSERT INTO `{0}`.foodbank (id, Name, Address, City, PostalCode, email, active) "
       "VALUES (77, 'MFA FB', '1 Main St', 'Town', 'A1A', 'fb@example.org', 1)");
  exec("INSERT INTO `{0}`.permissionGroups (id, foodbankID, name, description, mfaSettings, mfaRememberDays) "
       "VALUES (500, 77, 'Careful', '', 1, 30)");
  // The outer format call fills in the id and turns the doubled braces into {0}, which exec() then
  // replaces with the schema. Membership in group 500 is what makes the next sign-in ask for a
  // code.
  exec(fmt::format("INSERT INTO `{{0}}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, "
                   "permissionGroup) VALUES ({}, 77, 1, 0, 500)",
                   id));
  // The password step answers 200 even though the sign-in is not finished; the caller has to look
  // at mfa_required.
  auto first = login(user, "Right-Pass1!");
  ASSERT_EQ(first.status, 200) << first.body;
  auto pending = nlohmann::ordered_json::parse(first.body);
  ASSERT_TRUE(pending["mfa_required"].get<bool>());
  // Here the token field only identifies the pending sign-in and goes into the
  // foodbankMFAIdentifier header; the session token comes with the second answer.
  const std::string identifier = pending["token"];
  auto mail = mailTo(user + "@example.org", "mfaCode");
  ASSERT_TRUE(mail);
  // A missing field gives an empty string, which then fails the length check with the e-mail's
  // data printed, rather than throwing.
  const std::string code = mail->data.value("emailCode", "");
  ASSERT_EQ(code.size(), 6u) << mail->data.dump();

  EXPECT_EQ(call("GET", "/api/login/mfa", {{"foodbankMFAIdentifier", identifier}}).status, 400);
  // Guaranteed to differ from the real code, even in the rare case that the real one is 000000.
  const std::string wrongCode = code == "000000" ? "111111" : "000000";
  // One wrong code must not use up the pending sign-in: the right code is sent with the same
  // identifier next.
  EXPECT_EQ(call("GET", "/api/login/mfa", {{"foodbankMFAIdentifier", identifier}, {"mfaPasscode", wrongCode}}).status,
            401);
  auto passed = call("GET", "/api/login/mfa", {{"foodbankMFAIdentifier", identifier}, {"mfaPasscode", code}});
  ASSERT_EQ(passed.status, 200) << passed.body;
  auto signedIn = nlohmann::ordered_json::parse(passed.body);
  const std::string remember = signedIn["MFARememberMeToken"];
  ASSERT_FALSE(remember.empty());
  EXPECT_EQ(call("GET", "/api/me", {{"auth", signedIn["token"]}}).status, 200);
  EXPECT_EQ(call("GET", "/api/login/mfa", {{"foodbankMFAIdentifier", identifier}, {"mfaPasscode", code}}).status, 401)
      << "a code works once";

  // The remembered token replaces only the code; the password is still sent and checked.
  auto again = login(user, "Right-Pass1!", {{"mfaRememberToken", remember}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(nlohmann::ordered_json::parse(again.body)["mfa_required"].get<bool>());
  // The same account without the header is asked for a code again, so what is remembered belongs
  // to the holder of the token and not to the account.
  auto without = login(user, "Right-Pass1!");
  EXPECT_TRUE(nlohmann::ordered_json::parse(without.body)["mfa_required"].get<bool>());
}

TEST_F(AccountsE2E, TenantChainChecksTheFoodBankAndRemembersIt) {
  const std::string user = unique("tenant");
  const int64_t id = addVolunteer(user, "Right-Pass1!");
  std::mt19937 rng{std::random_device{}()};
  // Three neighbouring ids from a random base between 300,000,000 and 399,999,999, which keeps
  // them apart from other runs. The volunteer will join the first two; the third exists without a
  // membership.
  const int64_t fbA = 300000000 + rng() % 100000000, fbB = fbA + 1, foreign = fbA + 2;
  for (int64_t fb : {fbA, fbB, foreign}) {
    exec(fmt::format("INSERT INTO `{{0}}`.foodbank (id, Name, Address, City, PostalCode, email, active) "
                     "VALUES ({}, 'FB', '1 Main St', 'Town', 'A1A', 'fb@example.org', 1)",
                     fb));
  }
  for (int64_t fb : {fbA, fbB}) {
    exec(fmt::format("INSERT INTO `{{0}}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) "
                     "VALUES ({}, {}, 1, 0)",
                     id, fb));
  }
  auto in = login(user, "Right-Pass1!");
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string session = nlohmann::ordered_json::parse(in.body)["token"];
  const std::vector<std::pair<std::string, std::string>> auth = {{"auth", session}};

  // Two memberships and nothing remembered yet: no default.
  (void)core::RedisDeleteKeys({accounts::defaultFoodbankCacheKey(id)});
  // With two memberships there is no obvious choice, so the answer is 404 rather than a guess.
  EXPECT_EQ(call("GET", "/api/foodbank/default", auth).status, 404);
  struct Case {
    std::string target;
    int status;
  };
  // The successful request must come last, because a served tenant route changes the default. The
  // others show a food bank without membership (403), an id that is no number (400) and one beyond
  // all three stored ids, which has no row (404).
  for (const Case& c : std::vector<Case>{{fmt::format("/api/{}/features", foreign), 403},
                                         {"/api/abc/features", 400},
                                         {fmt::format("/api/{}/features", fbA + 900000000), 404},
                                         {fmt::format("/api/{}/features", fbB), 200}}) {
    // Names the path in any failure inside the loop, as all four cases share the same check.
    SCOPED_TRACE(c.target);
    auto r = call("GET", c.target, auth);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(call("GET", fmt::format("/api/{}/features", fbB)).status, 401) << "the tenant chain needs a session";
  // The tenant route just served is now the volunteer's default food bank.
  auto def = call("GET", "/api/foodbank/default", auth);
  ASSERT_EQ(def.status, 200) << def.body;
  // Must be fbB, the one that was served; the foreign food bank was requested earlier but refused,
  // so it must not have been remembered.
  EXPECT_EQ(nlohmann::ordered_json::parse(def.body)["id"].get<int64_t>(), fbB);
}

}  // namespace
