// Volunteer invitations through the real binary: rosters issued on the internal partner API with
// their e-mails, the public preview, accepting with a new account, linking a signed-in account, and
// the refusals (expired, used, reissued, wrong address, already a member, no secret).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "support/fixture.h"
#include "messaging/emails.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using fixture::uniqueName;
using json = nlohmann::ordered_json;
using testsupport::HttpRequest;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

// The server is started with this value and issue() sends it as the bearer token by default, so
// both sides have to change together.
constexpr std::string_view kSecret = "invite-test-secret";
// Kept without a trailing slash because tokenOf() appends "/invite/" itself when it checks the
// links in the e-mails.
constexpr std::string_view kInviteBase = "http://front.example.test";

// One database world and one server serve all the tests of the suite, so state carries over
// between them. Each test therefore creates its own food bank and draws unique addresses and user
// names, and its row counts filter on that food bank.
class InvitationsE2E : public fixture::WorldTest<"e2e_invites", fixture::Server::suite> {
 protected:
  // Runs once, before the first test. The base URL is passed with blanks around it and a slash at
  // the end on purpose: tokenOf() expects links that start with exactly kInviteBase plus
  // "/invite/", so the server has to trim both.
  static void SetUpTestSuite() {
    world().startServer({{"CPP_INTERNAL_API_SECRET", std::string(kSecret)},
                         {"VOLUNTEER_INVITE_BASE_URL", fmt::format("  {}/ ", kInviteBase)}});
  }

  // Posts to the internal port, not the public one, and returns the raw answer so that refusals
  // can be checked as well. Passing another secret exercises the authorization check.
  std::optional<testsupport::HttpResponse> issue(const json& body, std::string_view secret = kSecret) {
    return testsupport::httpDo(world().server().internalAPIPort(),
                               HttpRequest{.method = "POST",
                                           .target = "/internal/partner/invites",
                                           .headers = {{"Authorization", fmt::format("Bearer {}", secret)},
                                                       {"Content-Type", "application/json"}},
                                           .body = body.dump()});
  }
  // For rosters that must succeed. It uses EXPECT because gtest's ASSERT macros need a void
  // function. On failure it returns a null JSON value, which then also fails the caller's
  // comparison with the expected counters.
  json issueOK(int64_t fb, const json& members) {
    auto r = issue({{"foodbank_id", fb}, {"members", members}});
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return r->status == 200 ? json::parse(r->body) : json{};
  }

  // An empty body sends no Content-Type and an empty session sends no auth header, so leaving out
  // the last argument makes an anonymous call. The session travels in the "auth" header, not in a
  // cookie.
  std::optional<testsupport::HttpResponse> publicCall(const std::string& method, const std::string& target,
                                                      const std::string& body = {}, const std::string& session = {}) {
    HttpRequest req{.method = method, .target = target, .body = body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (!session.empty()) req.headers.emplace_back("auth", session);
    return testsupport::httpDo(world().server().publicPort(), req);
  }

  // The invitation e-mails recorded for the address, newest first; waits for the background send.
  static std::vector<messaging::OutboxEmail> mailsTo(const std::string& address, size_t atLeast) {
    // Polls up to 100 times with 50 ms pauses, about 5 seconds in total. The whole outbox is read
    // anew in each round, so the result is cleared first, or the same mail would be counted twice.
    // atLeast is only a lower bound, and after the last round whatever was found is returned, so
    // callers check the size themselves.
    std::vector<messaging::OutboxEmail> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      auto list = core::RedisGetAllElementsInList<messaging::OutboxEmail>(messaging::kEmailOutboxKey);
      for (auto& e : list.value) {
        if (e.recipient == address && e.kind == "VolunteerInvite") out.push_back(std::move(e));
      }
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  // Cuts the token out of the link, whose start must be the trimmed base URL. The check does not
  // stop the function: a link shorter than the prefix, such as a missing inviteURL, makes substr
  // throw std::out_of_range, which gtest reports as a failure.
  static std::string tokenOf(const messaging::OutboxEmail& e) {
    const std::string url = e.data.value("inviteURL", std::string());
    const std::string prefix = fmt::format("{}/invite/", kInviteBase);
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return url.substr(prefix.size());
  }
  // Issues a roster of one and returns the token from its e-mail, or an empty string if none
  // arrived. Fields in extra are merged over the entry. The address should not have been mailed
  // before: waiting for one mail would be satisfied by the earlier one, whose token is replaced by
  // then.
  std::string issueOne(int64_t fb, const std::string& email, const json& extra = json::object()) {
    json m = {{"email", email}};
    m.update(extra);
    issueOK(fb, json::array({m}));
    auto mails = mailsTo(normalized(email), 1);
    EXPECT_FALSE(mails.empty()) << email;
    return mails.empty() ? std::string() : tokenOf(mails.front());
  }
  static std::string normalized(std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  // Already in stored form, so the result can be compared directly with database rows, outbox
  // recipients and preview fields, even when the base has capitals.
  static std::string address(std::string_view base) { return normalized(fmt::format("{}@example.org", uniqueName(base))); }
};

// The same body is expected for a malformed, a replaced and a used token, so the answer does not
// reveal which case applied.
const std::string kNotFound = R"({"error":"invite not found or no longer valid"})";

TEST_F(InvitationsE2E, RosterIssueReissueAndEmails) {
  const int64_t fb = world().foodbank({.name = "Harbour Pantry"});
  const std::string ann = address("Ann"), bo = address("bo"), cy = address("cy"), dee = address("dee");
  std::string annUpper = ann;
  for (char& ch : annUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Five entries but four addresses: the first, in capitals and padded with blanks, and the fourth
  // are the same once normalized. The fourth therefore counts as a reissue within the same
  // request, giving invited 4 and reissued 1.
  auto res = issueOK(fb, json::array({
                             {{"user_id", 7}, {"email", "  " + annUpper + " "}, {"full_name", " Ann Ash "}, {"role", "admin"}},
                             {{"user_id", 3}, {"email", bo}, {"full_name", "Bo"}, {"role", "admin"}},
                             {{"user_id", 0}, {"email", cy}, {"role", "admin"}},
                             {{"email", ann}, {"full_name", "Ann Again"}, {"role", "staff"}},
                             {{"email", dee}},
                         }));
  // ordered_json compares objects in key order, so the counters must also arrive as invited,
  // reissued, skipped.
  EXPECT_EQ(res, (json{{"invited", 4}, {"reissued", 1}, {"skipped", 0}}));

  // Stored lower case without blanks, one row per address; only the smallest admin user id is granted.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_invite WHERE foodbank_id = ?", fb), 4);
  // The later entry for the address replaces both name and role of the earlier one. The 32 bytes
  // in token_hash differ in length from the 43 characters of the link token checked below: the row
  // does not hold the token as it was mailed.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_invite WHERE foodbank_id = ? AND email = ? "
                          "AND full_name = 'Ann Again' AND source_role = 'staff' AND LENGTH(token_hash) = 32",
                          fb, ann),
            1);
  // Among the admin entries the ids are 7, 3 and 0. The grant goes to 3, so an id of 0 does not
  // take part in the choice.
  EXPECT_EQ(world().count(
                "SELECT COUNT(*) FROM `{s}`.volunteer_invite WHERE foodbank_id = ? AND grant_admin = 1 AND email = ?",
                fb, bo),
            1);
  // The sum over all rows proves that nobody besides bo holds the grant.
  EXPECT_EQ(world().count("SELECT SUM(grant_admin) FROM `{s}`.volunteer_invite WHERE foodbank_id = ?", fb), 1);
  // Fields left out of the roster are stored as NULL, not as empty strings.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_invite WHERE foodbank_id = ? AND email = ? "
                          "AND full_name IS NULL AND source_role IS NULL",
                          fb, dee),
            1);
  // 1209600 seconds are 14 days (14 * 86400). All four rows must match, including the one written
  // twice.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_invite WHERE foodbank_id = ? "
                          "AND expires_at - created_at = 1209600",
                          fb),
            4);

  // Two e-mails to the address given twice, both with the last token, which is the one that works.
  auto annMails = mailsTo(ann, 2);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(annMails.size(), 2u);
  EXPECT_EQ(tokenOf(annMails[0]), tokenOf(annMails[1]));
  const std::string annToken = tokenOf(annMails[0]);
  EXPECT_EQ(annToken.size(), 43u);
  EXPECT_EQ(annMails[0].data["foodBankName"], "Harbour Pantry");
  EXPECT_FALSE(annMails[0].data.value("validUntil", std::string()).empty());
  auto deeMails = mailsTo(dee, 1);
  ASSERT_EQ(deeMails.size(), 1u);
  // This entry had no full_name, so the mail falls back to a neutral word for the greeting.
  EXPECT_EQ(deeMails[0].data["inviteeName"], "there");
  auto preview = publicCall("GET", "/api/invites/" + annToken);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200) << preview->body;
  EXPECT_EQ(json::parse(preview->body)["full_name"], "Ann Again");

  // Reissuing gives a fresh token; the previous link stops working.
  const std::string cyFirst = tokenOf(mailsTo(cy, 1).at(0));
  // The innermost braces are a key and value pair, the next ones the object, the outer ones the
  // list of members; with one pair less the entry would no longer be an object.
  EXPECT_EQ(issueOK(fb, json::array({{{"email", cy}}})), (json{{"invited", 0}, {"reissued", 1}, {"skipped", 0}}));
  // Waits for two mails, since the first one is still in the outbox and would satisfy a wait for
  // one. Index 0 is then the newer.
  auto cyMails = mailsTo(cy, 2);
  ASSERT_EQ(cyMails.size(), 2u);
  const std::string cySecond = tokenOf(cyMails[0]);
  EXPECT_NE(cySecond, cyFirst);
  auto old = publicCall("GET", "/api/invites/" + cyFirst);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 404);
  EXPECT_EQ(old->body, kNotFound);

  // An expired invitation answers 404 and is reissued, not invited again.
  const std::string deeToken = tokenOf(deeMails[0]);
  // Moves the expiry one second into the past instead of waiting; the token itself stays
  // unchanged, so only the date can cause the 404.
  world().exec(
      "UPDATE `{s}`.volunteer_invite SET expires_at = UNIX_TIMESTAMP() - 1 WHERE foodbank_id = ? AND email = ?", fb,
      dee);
  auto expired = publicCall("GET", "/api/invites/" + deeToken);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 404);
  EXPECT_EQ(issueOK(fb, json::array({{{"email", dee}}})), (json{{"invited", 0}, {"reissued", 1}, {"skipped", 0}}));

  // Refusals of the internal route.
  auto noSecret = issue({{"foodbank_id", fb}, {"members", json::array({{{"email", dee}}})}}, "wrong");
  ASSERT_TRUE(noSecret);
  EXPECT_EQ(noSecret->status, 401);
  EXPECT_TRUE(noSecret->body.empty());
  // In order: no members, no food bank, a malformed address, an unknown role. The last reuses an
  // address accepted before, so the role alone is at fault.
  for (const json& bad : {json{{"foodbank_id", fb}, {"members", json::array()}},
                          json{{"members", json::array({{{"email", dee}}})}},
                          json{{"foodbank_id", fb}, {"members", json::array({{{"email", "not-an-address"}}})}},
                          json{{"foodbank_id", fb}, {"members", json::array({{{"email", dee}, {"role", "owner"}}})}}}) {
    auto r = issue(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad.dump();
    EXPECT_TRUE(json::parse(r->body).contains("error")) << r->body;
  }
  // The body is well formed and only the food bank does not exist, hence 404 and not 400.
  auto missing = issue({{"foodbank_id", fixture::freshID()}, {"members", json::array({{{"email", dee}}})}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"target foodbank not found"})");
}

// The order matters: every refused attempt uses the same token before the successful one, which
// thereby proves that refusals do not use up the invitation. The checks on a used link and a
// skipped roster entry depend on that success.
TEST_F(InvitationsE2E, AcceptWithNewAccount) {
  const int64_t fb = world().foodbank({.name = "Valley Food Bank"});
  // The group has to exist before the invitation is accepted, because the membership is later
  // expected to point to this id.
  const int64_t adminGroup = world().exec(
      "INSERT INTO `{s}`.permissionGroups (foodbankID, name, description) VALUES (?, 'Admin', 'All permissions')", fb);
  const std::string email = address("newcomer");
  // The only admin entry of the roster, with an id above 0, so this invitation carries the
  // administrator grant.
  const std::string token = issueOne(fb, email, {{"user_id", 1}, {"role", "admin"}, {"full_name", "Nia New"}});
  ASSERT_FALSE(token.empty());

  auto preview = publicCall("GET", "/api/invites/" + token);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200) << preview->body;
  auto p = json::parse(preview->body);
  EXPECT_EQ(p["foodbank_name"], "Valley Food Bank");
  EXPECT_EQ(p["email"], email);
  EXPECT_EQ(p["full_name"], "Nia New");
  EXPECT_EQ(p["account_exists"], false);
  EXPECT_GT(p["expires_at"].get<int64_t>(), 0);
  EXPECT_EQ(preview->header("Cache-Control").has_value(), true);
  auto garbage = publicCall("GET", "/api/invites/not-a-token");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 404);
  EXPECT_EQ(garbage->body, kNotFound);

  const std::string user = uniqueName("newcomer");
  // Varies only user name and password and keeps the rest valid, so a refusal can be traced to one
  // of these two.
  const auto body = [&](std::string userName, std::string password) {
    return json{{"first_name", "Nia"}, {"last_name", "New"}, {"user_name", userName}, {"password", password},
                {"email_alerts", true}}
        .dump();
  };
  // Bad bodies and account rules answer 400; a taken user name 409; the invitation stays open.
  auto noName = publicCall("POST", "/api/invites/" + token + "/accept", R"({"last_name":"New","user_name":"x","password":"y"})");
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->status, 400);
  auto weak = publicCall("POST", "/api/invites/" + token + "/accept", body(user, "weak"));
  ASSERT_TRUE(weak);
  EXPECT_EQ(weak->status, 400);
  EXPECT_EQ(json::parse(weak->body)["error"],
            "password must contain at least 1 uppercase letter, 1 lowercase letter, 1 symbol and 1 number");
  const std::string takenUser = uniqueName("taken");
  // The account only has to occupy the user name. Its address differs from the invited one, so the
  // 409 below cannot come from the address.
  world().volunteer({.userName = takenUser, .first = "Tak", .last = "En", .email = takenUser + "@example.org"}).id;
  auto taken = publicCall("POST", "/api/invites/" + token + "/accept", body(takenUser, "Strong-Pass1!"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 409);
  EXPECT_EQ(taken->body, R"({"error":"that username is already taken"})");

  // Uses the fixture's password because signIn() below is given only the user name.
  auto ok = publicCall("POST", "/api/invites/" + token + "/accept", body(user, std::string(fixture::kPassword)));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  // Accepting creates the account but no session: no cookie here, and no session token in the
  // volunteer row below.
  EXPECT_FALSE(ok->hasHeader("Set-Cookie"));
  auto v = json::parse(ok->body);
  EXPECT_FALSE(v.contains("password"));
  EXPECT_EQ(v["email"], email);
  EXPECT_EQ(v["user_name"], user);
  EXPECT_EQ(v["isActive"], true);
  EXPECT_EQ(v["email_alerts"], true);
  const int64_t id = v["id"].get<int64_t>();
  EXPECT_EQ(world().count(
                "SELECT COUNT(*) FROM `{s}`.volunteer WHERE id = ? AND isActive = 1 AND sessionTokenID IS NULL", id),
            1);
  // Joined as administrator: approved, in the Admin group.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? "
                          "AND aproved = 1 AND pending = 0 AND permissionGroup = ?",
                          id, fb, adminGroup),
            1);
  // The row is kept and marked with the account that used it; the later roster can recognize the
  // address as accepted.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_invite WHERE foodbank_id = ? AND email = ? "
                          "AND accepted_at IS NOT NULL AND accepted_volunteer_id = ?",
                          fb, email, id),
            1);
  // The account signs in at once, and the used link is gone.
  EXPECT_FALSE(fixture::signIn(world().server().publicPort(), user).empty());
  // A fresh user name and a strong password leave the used token as the only reason for refusal.
  auto again = publicCall("POST", "/api/invites/" + token + "/accept", body(uniqueName("second"), "Strong-Pass1!"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, kNotFound);

  // A later roster skips the accepted address.
  EXPECT_EQ(issueOK(fb, json::array({{{"email", email}}})), (json{{"invited", 0}, {"reissued", 0}, {"skipped", 1}}));

  // An address that already has an account cannot create a second one.
  const std::string ownerUser = uniqueName("owner");
  const std::string ownerEmail = ownerUser + "@example.org";
  world().volunteer({.userName = ownerUser, .first = "Own", .last = "Er", .email = ownerEmail}).id;
  // Issuing to an address that already has an account still works; the preview reports it through
  // account_exists, and only creating a second account is refused.
  const std::string ownerToken = issueOne(fb, ownerEmail);
  auto ownerPreview = publicCall("GET", "/api/invites/" + ownerToken);
  ASSERT_TRUE(ownerPreview);
  EXPECT_EQ(json::parse(ownerPreview->body)["account_exists"], true);
  auto exists = publicCall("POST", "/api/invites/" + ownerToken + "/accept", body(uniqueName("dup"), "Strong-Pass1!"));
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->status, 409);
  EXPECT_EQ(exists->body, R"({"error":"an account already exists for this email address"})");
}

// Refused attempts come first and the successful link after them, on the same token, so its 200
// also shows that a wrong account or a missing session leaves the invitation open.
TEST_F(InvitationsE2E, LinkExistingAccount) {
  const int64_t fb = world().foodbank({.name = "Ridge Pantry"});
  const uint16_t port = world().server().publicPort();

  const std::string user = uniqueName("linker");
  const std::string email = user + "@example.org";
  const int64_t id = world().volunteer({.userName = user, .first = "Lin", .last = "Ker", .email = email}).id;
  const std::string session = fixture::signIn(port, user);
  ASSERT_FALSE(session.empty());
  // Issued with capitals: matched in lower case.
  std::string upper = email;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string token = issueOne(fb, upper);

  // Another account may not take it, and without a session the route refuses.
  const std::string otherUser = uniqueName("intruder");
  world().volunteer({.userName = otherUser, .first = "In", .last = "Truder", .email = otherUser + "@example.org"}).id;
  const std::string otherSession = fixture::signIn(port, otherUser);
  auto mismatch = publicCall("POST", "/api/invites/" + token + "/link", "", otherSession);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->status, 403);
  EXPECT_EQ(mismatch->body, R"({"error":"this invite was issued to a different email address"})");
  auto anonymous = publicCall("POST", "/api/invites/" + token + "/link");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  auto linked = publicCall("POST", "/api/invites/" + token + "/link", "", session);
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->status, 200) << linked->body;
  EXPECT_EQ(json::parse(linked->body), (json{{"foodbank_id", fb}}));
  // The roster gave no role, so the result is an approved plain member without a permission group,
  // unlike the administrator in the test above.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? "
                          "AND aproved = 1 AND pending = 0 AND isAdmin = 0 AND permissionGroup IS NULL",
                          id, fb),
            1);
  // The account is a member by now, yet the answer is 404 and not the 409 for members: the used
  // token decides first.
  auto reused = publicCall("POST", "/api/invites/" + token + "/link", "", session);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 404);

  // A volunteer who already asked to join (pending) is refused and the invitation stays open.
  const std::string pendUser = uniqueName("pender");
  const int64_t pend =
      world().volunteer({.userName = pendUser, .first = "Pen", .last = "Der", .email = pendUser + "@example.org"}).id;
  // A membership row that is pending and not approved is enough to count as belonging to the food
  // bank.
  world().membership(pend, fb, {.approved = false, .pending = true});
  const std::string pendToken = issueOne(fb, pendUser + "@example.org");
  const std::string pendSession = fixture::signIn(port, pendUser);
  // The session's address matches the invitation, so the existing membership is what causes the
  // refusal.
  auto member = publicCall("POST", "/api/invites/" + pendToken + "/link", "", pendSession);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->status, 409);
  EXPECT_EQ(member->body, R"({"error":"this account already belongs to that foodbank"})");
  auto stillOpen = publicCall("GET", "/api/invites/" + pendToken);
  ASSERT_TRUE(stillOpen);
  EXPECT_EQ(stillOpen->status, 200);
}

}  // namespace
