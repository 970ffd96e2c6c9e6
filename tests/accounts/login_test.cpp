// Login through the real handlers on the real database and Redis: lockout by user name and by
// address, the minimum answer time of failures, a database failure, the second factor by e-mailed
// code, remember-me and the login check.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>
#include <thread>

#include "accounts/login.h"
#include "accounts/routes/routes.h"
#include "accounts/records/volunteer.h"
#include "core/request_state.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "base/clock.h"
#include "core/attempt_counters.h"
#include "core/redis.h"
#include "messaging/emails.h"
#include "support/process_redis.h"
#include "support/http_client.h"
#include "support/recording_writer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::mustExec;

// Sends requests through an in-process HTTP engine and judges the answers, their timing, the
// cookies and the counters kept in Redis. The fixture gives each test one volunteer with a known
// password, a unique user name and a random client address, so that failures counted in one test
// do not add to another's. A login answer supplies the token for later requests; when a second
// factor is required, that token goes to the second route together with the code taken from the
// recorded e-mails. Expiry is tested by shifting the clock, not by waiting.
std::string runUniqueName(std::string_view base) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}x{}", base, ++n, testsupport::RandomHex());
}

using testsupport::base64;

// What the client saw of one request. The time in took runs until the writer is closed, so it
// includes the delay put on failures.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::chrono::milliseconds took{0};
};

class Login : public fixture::WorldTest<"accounts"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    redis_.emplace();
    if (!redis_->Use(false)) GTEST_SKIP() << "Redis test server not configured";
    engine_ = http::Engine::New();
    // The address check stands first in the chain, so an address over its limit is refused before
    // the login handler runs.
    engine_->GET("/api/login", core::checkForMultipleLoginAttemptsFromIPAddr, accounts::handleVolunteerLogin_HTTP);
    engine_->GET("/api/login/mfa", accounts::handleMFALogin_HTTP);
    engine_->GET("/api/volunteer/remember", accounts::requiresVolunteerLogin_HTTP,
                 accounts::handleVolunteerRememberMe_HTTP);
    // Stands in for the food-bank check that puts the request's food bank.
    engine_->GET(
        "/api/:fbID/probe", accounts::requiresVolunteerLogin_HTTP,
        [](http::Context& c) { core::SetRequestFoodbankID(c, std::stoll(c.Param("fbID"))); },
        accounts::updateDefaultFoodbankCache_HTTP, [](http::Context& c) { c.Status(204); });
    // Failures are also counted per address. Drawing one of 250 x 250 x 250 addresses keeps tests,
    // and repeated runs on the same Redis, from sharing a counter.
    ip_ = fmt::format("10.{}.{}.{}", rng_() % 250, rng_() % 250, rng_() % 250);
    user_ = runUniqueName("login");
    id_ = world().volunteer({.userName = user_}).id;
    auto hash = accounts::hashPassword(std::string(kPassword));
    ASSERT_TRUE(hash);
    mustExec("UPDATE volunteer SET passwordHash = ? WHERE id = ?", *hash, id_);
  }
  void TearDown() override {
    // Done here and not in the tests, so that a test cut short by a failed ASSERT does not leave
    // the clock shifted for the next one.
    base::SetOffsetForTest(0s);
    engine_.reset();
    redis_.reset();
  }

  Answer get(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    auto req = testsupport::MakeRequest("GET", target, std::move(headers));
    // This is the address under which failures are counted; the tests build their Redis key from
    // the same ip_.
    req.remoteAddr = ip_;
    auto w = std::make_shared<testsupport::RecordingWriter>();
    const auto start = std::chrono::steady_clock::now();
    engine_->ServeHTTP(std::move(req), w);
    // A failed login's answer is held past the chain's end; the client sees it when it is closed.
    EXPECT_TRUE(w->WaitClosed(5s));
    return Answer{w->Status(), w->SentHeaders(), w->Body(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
  Answer login(const std::string& password, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Authorization", "Basic " + base64(user_ + ":" + password));
    return get("/api/login", std::move(extra));
  }
  // A missing key and a failed read both give 0, so an expected count above 0 cannot be met by a
  // Redis error.
  int64_t counter(const std::string& key) {
    auto v = core::GetRedis()->Get(key);
    return v ? std::stoll(*v) : 0;
  }
  // Puts the volunteer into a new food bank with a permission group that demands the second
  // factor. Call it before logging in, since it is the login answer that says whether a code is
  // needed. The group also sets for how many days a device is remembered.
  void requireMFA(int rememberDays = 30) {
    const int64_t fb = world().foodbank({.name = runUniqueName("MFA")});
    const int64_t group = mustExec(
        "INSERT INTO permissionGroups (foodbankID, name, description, mfaSettings, mfaRememberDays) "
        "VALUES (?, 'MFA', '', 1, ?)",
        fb, rememberDays);
    world().membership(id_, fb, {.group = group});
  }
  // The code e-mailed by the background task for the user's address.
  std::string mailedCode() {
    // The mail is recorded some time after the login answer, hence the polling. If none turns up
    // the result is empty, which is why callers check for six characters first. The first matching
    // mail in the list wins, so read the code before another login sends a second one.
    std::string code;
    testsupport::eventually([&] {
      for (const auto& e : messaging::RecordedEmailsForTest()) {
        if (e.recipient == user_ + "@example.org" && e.kind == "mfaCode") {
          code = e.data.value("emailCode", "");
          return true;
        }
      }
      return false;
    }, 10ms);
    return code;
  }

  static constexpr std::string_view kPassword = "Right-Pass1!";
  std::optional<testsupport::ProcessRedis> redis_;
  std::shared_ptr<http::Engine> engine_;
  std::mt19937 rng_{std::random_device{}()};
  std::string ip_, user_;
  int64_t id_ = 0;
};

TEST_F(Login, FailuresAreSlowedCountedAndLockTheUserName) {
  const std::string nameKey = std::string(accounts::kLoginAttemptsKeyPrefix) + user_;
  const std::string ipKey = std::string(core::kLoginAttemptsIPAddressKeyPrefix) + ip_;
  // A request without credentials is held back like a wrong password but counted nowhere: after
  // three wrong passwords the address counter below reads 3, not 4.
  auto bare = get("/api/login", {});
  EXPECT_EQ(bare.status, 400);
  EXPECT_GE(bare.took, 350ms);
  for (int i = 1; i <= 3; ++i) {
    auto a = login("wrong");
    EXPECT_EQ(a.status, 401);
    EXPECT_GE(a.took, 350ms);
  }
  // The window runs from the first failure.
  auto ttl = core::GetRedis()->Do({"PTTL", nameKey});
  ASSERT_TRUE(ttl);
  // PTTL answers in milliseconds, so between 14 and 15 minutes must be left of the window.
  EXPECT_GT(ttl->integer, 14 * 60 * 1000);
  EXPECT_LE(ttl->integer, 15 * 60 * 1000);
  auto ok = login(std::string(kPassword));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // A successful login neither clears the counters nor adds to them. The three failures before it
  // and the three after it therefore make up the six that lock the name.
  EXPECT_EQ(counter(nameKey), 3);
  EXPECT_EQ(counter(ipKey), 3);
  for (int i = 4; i <= 6; ++i) EXPECT_EQ(login("wrong").status, 401);
  // The seventh try is refused even though its password is right.
  auto locked = login(std::string(kPassword));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(nlohmann::ordered_json::parse(locked.body),
            nlohmann::ordered_json::parse(R"({"message":"Too many login attempts. Please try again later.","delay":15})"));
  // More than 50 failures from the address refuse it before the handler.
  ASSERT_TRUE(core::GetRedis()->Set(ipKey, "51"));
  EXPECT_EQ(login(std::string(kPassword)).status, 429);
}

TEST_F(Login, ParallelGuessesCheckNoMorePasswordsThanTheLockoutAllows) {
  // Each guess counts itself before its password is checked, so 40 at once get six checks (401)
  // and 34 refusals (429), as six one after another would before the seventh is refused.
  constexpr int kGuesses = 40;
  // Sized in advance so that each thread writes only its own element; the counts are read after
  // all threads have been joined.
  std::vector<int> statuses(kGuesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) threads.emplace_back([&, i] { statuses[i] = login("wrong").status; });
  for (auto& t : threads) t.join();
  const auto checked = std::count(statuses.begin(), statuses.end(), 401);
  EXPECT_EQ(checked, 6);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - checked);
  // The 34 refused guesses leave no trace in either counter: both stand at 6, not 40.
  EXPECT_EQ(counter(std::string(accounts::kLoginAttemptsKeyPrefix) + user_), 6);
  EXPECT_EQ(counter(std::string(core::kLoginAttemptsIPAddressKeyPrefix) + ip_), 6);
  EXPECT_EQ(login(std::string(kPassword)).status, 429);
}

TEST_F(Login, EverySpellingThatReachesTheAccountSharesItsLock) {
  // The account lookup ignores case and trailing blanks, so the lock must too.
  auto upper = user_;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto capital = user_;
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  const std::vector<std::string> spellings{user_, upper, capital, user_ + " ", upper + "  "};
  const auto as = [&](const std::string& name, const std::string& password) {
    return get("/api/login", {{"Authorization", "Basic " + base64(name + ":" + password)}});
  };
  // Unlocked, each spelling signs in to the one account.
  for (const auto& name : spellings) EXPECT_EQ(as(name, std::string(kPassword)).status, 200) << "'" << name << "'";
  // Six failures spread over the spellings lock every spelling.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(as(spellings[i % spellings.size()], "wrong").status, 401) << i;
  // All six failures are found under the key made from user_, the plain spelling, whichever form
  // was sent.
  EXPECT_EQ(counter(std::string(accounts::kLoginAttemptsKeyPrefix) + user_), 6);
  for (const auto& name : spellings) {
    EXPECT_EQ(as(name, std::string(kPassword)).status, 429) << "'" << name << "'";
    EXPECT_EQ(as(name, "wrong").status, 429) << "'" << name << "'";
  }
  // The ten refused tries just made, two for each spelling, have not raised the count.
  EXPECT_EQ(counter(std::string(accounts::kLoginAttemptsKeyPrefix) + user_), 6);
  // A name no account has: its spellings share one counter as well.
  const std::string unknown = runUniqueName("nobody");
  auto unknownUpper = unknown;
  for (auto& ch : unknownUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The address has twelve failures after this loop, far below its own limit, so the 429 answers
  // that follow come from the name counter.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(as(i % 2 == 0 ? unknown : unknownUpper + " ", "wrong").status, 401) << i;
  EXPECT_EQ(as(unknown, "wrong").status, 429);
  EXPECT_EQ(as(unknownUpper, "wrong").status, 429);
}

TEST_F(Login, InactiveAccountAndDatabaseFailure) {
  mustExec("UPDATE volunteer SET isActive = 0 WHERE id = ?", id_);
  // The right password on an inactive account is answered and counted like a wrong one.
  EXPECT_EQ(login(std::string(kPassword)).status, 401);
  const std::string nameKey = std::string(accounts::kLoginAttemptsKeyPrefix) + user_;
  EXPECT_EQ(counter(nameKey), 1);
  mustExec("UPDATE volunteer SET isActive = 1 WHERE id = ?", id_);
  // With the account table out of reach the answer is 500 and nothing is counted.
  mustExec("RENAME TABLE volunteer TO volunteer_away");
  auto failed = login(std::string(kPassword));
  // The table gets its name back before anything is checked, so that a wrong answer cannot leave
  // it renamed.
  mustExec("RENAME TABLE volunteer_away TO volunteer");
  EXPECT_EQ(failed.status, 500);
  // Still the 1 from the inactive attempt above.
  EXPECT_EQ(counter(nameKey), 1);
}

TEST_F(Login, SecondFactorByMailedCodeThenRememberedDevice) {
  requireMFA();
  auto first = login(std::string(kPassword));
  ASSERT_EQ(first.status, 200);
  auto body = nlohmann::ordered_json::parse(first.body);
  ASSERT_TRUE(body["mfa_required"].get<bool>());
  const std::string identifier = body["token"];
  EXPECT_EQ(identifier.size(), 26u);
  const std::string code = mailedCode();
  ASSERT_EQ(code.size(), 6u);
  // Picks a code sure to be wrong, even when the mailed one happens to be 000000.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // A request that names no pending login is a 400 and costs it no try; otherwise the four wrong
  // codes below would make five and end it.
  EXPECT_EQ(get("/api/login/mfa", {{"mfaPasscode", code}}).status, 400);
  // Four wrong codes, then the right one (identifier from the header).
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(get("/api/login/mfa", {{"foodbankMFAIdentifier", identifier}, {"mfaPasscode", wrong}}).status, 401);
  }
  // The identifier is accepted from a cookie as well as from the header, and four wrong codes
  // still leave room for the right one.
  auto done = get("/api/login/mfa", {{"Cookie", "foodbankMFAIdentifier=" + identifier}, {"mfaPasscode", code}});
  ASSERT_EQ(done.status, 200) << done.body;
  auto session = nlohmann::ordered_json::parse(done.body);
  EXPECT_FALSE(session["mfa_required"].get<bool>());
  const std::string remember = session["MFARememberMeToken"];
  ASSERT_EQ(remember.size(), 36u);
  // The pending login is gone once used.
  EXPECT_EQ(get("/api/login/mfa", {{"foodbankMFAIdentifier", identifier}, {"mfaPasscode", code}}).status, 401);

  // The remembered device skips the code; another value does not.
  auto remembered = login(std::string(kPassword), {{"mfaRememberToken", remember}});
  ASSERT_EQ(remembered.status, 200);
  EXPECT_FALSE(nlohmann::ordered_json::parse(remembered.body)["mfa_required"].get<bool>());
  // An unknown remember token is no error: the password is still accepted and the answer merely
  // asks for a code again.
  EXPECT_TRUE(nlohmann::ordered_json::parse(login(std::string(kPassword), {{"mfaRememberToken", "other"}}).body)["mfa_required"]
                  .get<bool>());
  // After 31 days it is stale.
  base::SetOffsetForTest(24h * 31);
  EXPECT_TRUE(nlohmann::ordered_json::parse(login(std::string(kPassword), {{"mfaRememberToken", remember}}).body)["mfa_required"]
                  .get<bool>());
}

TEST_F(Login, FiveWrongCodesEndThePendingLogin) {
  requireMFA();
  auto first = login(std::string(kPassword));
  ASSERT_EQ(first.status, 200);
  const std::string identifier = nlohmann::ordered_json::parse(first.body)["token"];
  const std::string code = mailedCode();
  ASSERT_EQ(code.size(), 6u);
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get("/api/login/mfa", {{"foodbankMFAIdentifier", identifier}, {"mfaPasscode", wrong}}).status, 401);
  }
  // The correct code now gets the same 401 as a wrong one, because the fifth failure used up the
  // pending login.
  EXPECT_EQ(get("/api/login/mfa", {{"foodbankMFAIdentifier", identifier}, {"mfaPasscode", code}}).status, 401);
}

TEST_F(Login, LoginCheckReadsHeaderBeforeCookieAndRefusesExpiredAndInactive) {
  auto ok = login(std::string(kPassword));
  ASSERT_EQ(ok.status, 200);
  const std::string value = nlohmann::ordered_json::parse(ok.body)["token"];
  auto cookie = ok.headers.Value("Set-Cookie");
  // The cookie carries the same value as the token in the body, so a client can send back either.
  EXPECT_NE(cookie.find("vAuth=" + value), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);

  EXPECT_EQ(get("/api/volunteer/remember", {{"auth", value}}).status, 200);
  EXPECT_EQ(get("/api/volunteer/remember", {{"Cookie", "vAuth=" + value}}).status, 200);
  // A header that is present decides alone: there is no falling back to the valid cookie.
  // XXX_Reauth is kept for logins that have expired, so an unknown value does not get it.
  auto unknown = get("/api/volunteer/remember", {{"auth", "nope"}, {"Cookie", "vAuth=" + value}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_FALSE(unknown.headers.Has("XXX_Reauth"));
  EXPECT_EQ(get("/api/volunteer/remember", {}).status, 401);
  // Six minutes on the expiry moves, and the cookie is sent again for 45 minutes.
  base::SetOffsetForTest(6min);
  auto moved = get("/api/volunteer/remember", {{"auth", value}});
  EXPECT_EQ(moved.status, 200);
  // 45 minutes are 2700 seconds.
  EXPECT_NE(moved.headers.Value("Set-Cookie").find("Max-Age=2700"), std::string::npos);
  // The offset is counted from the real time, not from the previous shift. The clock now stands 52
  // minutes after the login and 46 after the renewal, one minute past the 45 allowed.
  base::SetOffsetForTest(6min + 46min);
  auto expired = get("/api/volunteer/remember", {{"auth", value}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.headers.Value("XXX_Reauth"), "true");

  // Back at the real time a new login is made, and the checks below use its token.
  base::SetOffsetForTest(0s);
  auto again = login(std::string(kPassword));
  // A tenant request leaves the volunteer's default food bank for 7 days.
  const std::string second0 = nlohmann::ordered_json::parse(again.body)["token"];
  EXPECT_EQ(get("/api/12/probe", {{"auth", second0}}).status, 204);
  EXPECT_EQ(core::GetRedis()->Get(accounts::defaultFoodbankCacheKey(id_)), base::Result<std::string>("12"));
  auto ttl = core::GetRedis()->Do({"TTL", accounts::defaultFoodbankCacheKey(id_)});
  ASSERT_TRUE(ttl);
  // Seven days are 604800 seconds; a minute is allowed for the test's own running time.
  EXPECT_GT(ttl->integer, 604800 - 60);
  const std::string second = nlohmann::ordered_json::parse(again.body)["token"];
  // The same token passed the probe a moment ago. Refusing it now shows that the login check looks
  // at the account's state on later requests too, not just at sign-in.
  mustExec("UPDATE volunteer SET isActive = 0 WHERE id = ?", id_);
  EXPECT_EQ(get("/api/volunteer/remember", {{"auth", second}}).status, 401);
}

}  // namespace
