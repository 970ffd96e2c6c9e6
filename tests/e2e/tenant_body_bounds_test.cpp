// Bounds of request bodies through the real binary. A body nesting 60,000 objects deep, sent to
// every family of routes that binds JSON, is answered as that route answers a body it cannot read,
// and the server lives on. Texts longer than their column and numbers that are not of their field's
// type or range are refused with the route's 400 before any statement: nothing is written.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"

namespace tenant_body_bounds_test {
namespace {

using fixture::uniqueName;
using nlohmann::json;
using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

// The server gets this value in its environment and send() presents it as the bearer token, so
// both ends must read the same constant.
constexpr std::string_view kSecret = "bounds-test-secret";
// 1,048,576 one-byte characters, far past both a 255-character column and the 65,535 bytes of a
// TEXT column.
const std::string kMiBText(1 << 20, 'x');

// Every request gets the same point, whatever address it asks about, so the outcome of a food bank
// request never hangs on a real geocoding service.
FakeResponse geocodeAnywhere(const FakeRequest&) {
  return {.body = R"({"status":"OK","results":[{"geometry":{"location":{"lat":43.65,"lng":-79.38}}}]})",
          .contentType = "application/json"};
}

// {"a":{"a":...1...}}: about 360 KB.
std::string deeplyNested() {
  // Each level adds five opening bytes and one closing brace, so the text is 60,000 * 6 + 1 =
  // 360,001 bytes. The brace count must equal the loop count: the text is then well-formed JSON
  // and only its depth can be the ground for refusing it.
  std::string out;
  for (int i = 0; i < 60000; ++i) out += R"({"a":)";
  return out + "1" + std::string(60000, '}');
}

// Both tests talk to the server started once for the suite, so staff() and the test bodies mark
// their data with unique names or fresh ids, and one test's rows don't disturb the counts of the
// other.
class BodyBoundsE2E : public fixture::WorldTest<"e2e_bounds", fixture::Server::suite> {
 protected:
  static void SetUpTestSuite() {
    // The fake geocoder has to run before the server starts, because its URL goes into the
    // server's environment.
    geocoder_ = std::make_unique<FakeHttpServer>(geocodeAnywhere);
    world().startServer({{"CPP_INTERNAL_API_SECRET", std::string(kSecret)},
                         {"GoogleAPI", "test-key"},
                         {"FB_GEOCODING_URL", geocoder_->url() + "/maps/api/geocode/json"}});
  }
  // Reverse order of the setup: the base class tears down first, so the geocoder outlives it and
  // its URL stays answerable until then.
  static void TearDownTestSuite() {
    WorldTest::TearDownTestSuite();
    geocoder_.reset();
  }

  // A food bank with a signed-in operator employee who holds every permission its body routes need.
  struct Staff {
    // The ids stay 0 until staff() fills them. The session is what send() puts in the auth header.
    int64_t fb = 0;
    int64_t id = 0;
    int64_t volunteerGroup = 0;
    int64_t permissionGroup = 0;
    std::string session;
  };
  // Builds a new food bank and a new volunteer on each call, then the membership, grants, feature
  // flag and groups that the routes under test refer to. Without them a request could be turned
  // away before its body is looked at, and the test would prove nothing about bodies.
  Staff staff() {
    Staff s;
    s.fb = world().foodbank({.name = uniqueName("Bounds FB ")});
    const std::string user = uniqueName("boundsstaff");
    s.id = world().volunteer({.userName = user, .first = "Bo", .last = "Unds", .email = user + "@example.org"}).id;
    world().exec("UPDATE `{s}`.volunteer SET isQuorvaleEmployee = 1 WHERE id = ?", s.id);
    world().membership(s.id, s.fb);
    // permissions, groups, user permissions, food bank preferences, homepage, volunteer groups,
    // meal weight, alert subscriptions, referral codes
    for (int64_t p : {35, 36, 37, 46, 60, 66, 75, 76, 115}) world().grant(s.id, s.fb, {p});
    // partner requesters, listing visibility, keep floors (behind the partner feature)
    for (int64_t p : {90, 93, 94}) world().grant(s.id, s.fb, {p});
    world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, "
                 "'communityPartnerPortalRequesterEnabled', 1)",
                 s.fb);
    // The value exec() returns for an INSERT is kept as the new row's id. The tests put this one
    // and the permission group's into route paths.
    s.volunteerGroup = world().exec("INSERT INTO `{s}`.volunteerGroup (fbID, Name) VALUES (?, 'Crew')", s.fb);
    s.permissionGroup = world().exec(
        "INSERT INTO `{s}`.permissionGroups (foodbankID, name, description) VALUES (?, 'Leads', '')", s.fb);
    // Signing in comes last, once the account, its membership and its grants are in place. Both
    // tests stop at once if the session is empty.
    s.session = fixture::signIn(world().port(), user);
    return s;
  }

  // Sends one JSON request. The internalAPI flag switches two things together, the port and the
  // bearer header, while an empty session leaves out the auth header.
  HttpResponse send(const std::string& method, const std::string& target, const std::string& session,
                    const std::string& body, bool internalAPI = false) {
    HttpRequest req{.method = method, .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body};
    if (!session.empty()) req.headers.emplace_back("auth", session);
    if (internalAPI) req.headers.emplace_back("Authorization", fmt::format("Bearer {}", kSecret));
    auto r = testsupport::httpDo(internalAPI ? world().server().internalAPIPort() : world().port(), req);
    // A missing answer is recorded as a failure without ending the test. The caller then gets a
    // default HttpResponse, so it can read status and body without checking first.
    EXPECT_TRUE(r) << method << " " << target << ": no answer";
    return r.value_or(HttpResponse{});
  }

  // Asks on a request of its own whether the server still answers, since a body that kills the
  // process may do so after its own answer has gone out. The public port is asked for internal API
  // rows too.
  bool alive() {
    auto r = testsupport::httpDo(world().port(), HttpRequest{.target = "/healthCheck"});
    return r && r->status == 200;
  }

  // Static, because the suite setup and teardown run without a test object.
  static inline std::unique_ptr<FakeHttpServer> geocoder_;
};

// Each route gets two unreadable bodies, a cut-off "{" and the deep one. The first shows how the
// route normally refuses a body and serves as the yardstick for the second.
TEST_F(BodyBoundsE2E, DeeplyNestedBodiesAreUnreadableOnEveryRouteFamily) {
  const Staff s = staff();
  ASSERT_FALSE(s.session.empty());
  const std::string fb = fmt::format("/api/{}", s.fb);
  // The defaults describe a signed-in call to the public port, so most rows need only method and
  // target. A lone false makes a row anonymous; false, true makes it an internal API call without
  // a session.
  struct Row {
    std::string method, target;
    bool signedIn = true;
    bool internalAPI = false;
  };
  // Some targets name things this test never creates, such as no-such-invite or some-key. They are
  // still expected to give the unreadable-body answer, not one about the missing item. The last
  // four rows are tenant routes again and use the defaults.
  const Row rows[] = {
      // public
      {"POST", "/api/signup", false},
      {"POST", "/api/reset/password", false},
      {"POST", "/api/invites/no-such-invite/accept", false},
      // signed in
      {"POST", "/api/foodbank/create"},
      {"PUT", "/api/prefrences/mine"},
      {"POST", "/api/tours/intro/result"},
      {"PUT", "/api/nav/pins"},
      {"POST", "/api/nav/pages/sync"},
      {"PUT", "/api/employee/nav-pages/home"},
      {"POST", "/api/employee/permission-templates"},
      {"PUT", "/api/employee/permission-templates/some-key"},
      {"POST", "/api/push/subscribe"},
      {"DELETE", "/api/push/unsubscribe"},
      // tenant
      {"PUT", fb + "/mealSetting"},
      {"PUT", fb + "/homepage/staticValues"},
      {"PUT", fb + "/homepage/addNews"},
      {"POST", fb + "/referralCodes"},
      {"PUT", fb + "/referralCodes/1/active"},
      {"PUT", fb + "/prefrences/foodbank"},
      {"POST", fb + "/groups/volunteer"},
      {"POST", fmt::format("{}/groups/volunteer/{}", fb, s.volunteerGroup)},
      {"POST", fb + "/permissions/foodbank"},
      {"POST", fb + "/permissions/groups"},
      {"PUT", fmt::format("{}/permissions/groups/{}/MFA", fb, s.permissionGroup)},
      {"POST", fmt::format("{}/permissions/{}", fb, s.id)},
      {"POST", fb + "/alerts/subscription"},
      {"PUT", fb + "/alerts/me/categories/1"},
      // internal API
      {"POST", "/internal/partner/invites", false, true},
      {"POST", "/internal/partner/redeem", false, true},
      {"POST", "/internal/partner/items/lookup", false, true},
      {"POST", "/internal/partner/migrate", false, true},
      {"POST", fb + "/partners/signup-tokens"},
      {"POST", fb + "/partners/requesters/1/reject"},
      {"PUT", fb + "/visibility/defaultGlobal"},
      {"POST", fb + "/keepFloor/nameDefaults"},
  };
  // Built once outside the loop, as the same 360 KB text goes to every row.
  const std::string deep = deeplyNested();
  for (const auto& row : rows) {
    const std::string session = row.signedIn ? s.session : "";
    const HttpResponse broken = send(row.method, row.target, session, "{", row.internalAPI);
    const HttpResponse nested = send(row.method, row.target, session, deep, row.internalAPI);
    // Fatal, unlike the checks below: with the server gone, each later row would only add another
    // missing answer.
    ASSERT_TRUE(alive()) << row.method << " " << row.target << " took the server down";
    EXPECT_EQ(nested.status, 400) << row.method << " " << row.target << ": " << nested.body;
    // Together with the check above, this pins the cut-off body to 400 as well.
    EXPECT_EQ(nested.status, broken.status) << row.method << " " << row.target;
    // A route that answers a fixed text for an unreadable body answers the same one here; routes
    // that show the decoder's message show the depth refusal.
    if (broken.body.find("the body is not valid JSON") == std::string::npos) {
      EXPECT_EQ(nested.body, broken.body) << row.method << " " << row.target;
    } else {
      // The message names the limit of 512 levels, which 60,000 exceeds by far.
      EXPECT_NE(nested.body.find("JSON nests deeper than 512 levels"), std::string::npos)
          << row.method << " " << row.target << ": " << nested.body;
    }
    // nlohmann's own exception texts start with "[json.exception.", so finding that here would
    // mean the library's raw message reached the client.
    EXPECT_EQ(broken.body.find("json.exception"), std::string::npos) << row.method << " " << row.target;
  }
}

// Each row pairs a request with one bad value and a query that counts what it could have written.
// The count must be the same before and after. Bodies within the limits follow at the end, to show
// that the routes do accept good input.
TEST_F(BodyBoundsE2E, OversizedTextsAndOutOfRangeNumbersAreRefusedBeforeAnyWrite) {
  const Staff s = staff();
  ASSERT_FALSE(s.session.empty());
  const std::string fb = fmt::format("/api/{}", s.fb);
  // The country and province must exist, so that a food bank body built on them has nothing wrong
  // except the field a row changes.
  const int64_t country =
      world().exec("INSERT INTO `{s}`.countries (name, customersAllowed) VALUES (?, 1)", uniqueName("Land"));
  const int64_t province = world().exec("INSERT INTO `{s}`.province (name, country_id) VALUES ('Shire', ?)", country);
  // A preference type of this test's own, so the override count sees no rows from elsewhere.
  const int64_t prefType = fixture::freshID();
  world().exec(
      "INSERT INTO `{s}`.prefrence_types (id, name, description, defaultValue, scope) VALUES (?, 'p', '', 0, '')",
      prefType);

  const std::string signupUser = uniqueName("boundssignup");
  auto signup = [&](json change) {
    json b = {{"first_name", "Fay"},      {"last_name", "Field"}, {"user_name", signupUser},
              {"email", signupUser + "@example.org"}, {"password", "Strong-Pass-123!"}};
    // merge_patch replaces just the fields named in the change and keeps the rest:
    // signup({{"last_name", x}}) still carries the valid first name, email and password. A null
    // value would remove the field instead.
    b.merge_patch(change);
    return b;
  };
  // The city marks this test's food banks, since one row replaces the name itself.
  const std::string city = uniqueName("Town");
  auto foodbank = [&](json change) {
    json b = {{"name", "Bounded"},  {"address", "1 Main St"},  {"city", city},       {"postalCode", "A1A 1A1"},
              {"email", "fb@example.org"}, {"country_id", country}, {"province_id", province}};
    b.merge_patch(change);
    return b;
  };
  const std::string groupMark = uniqueName("crew");
  const std::string endpoint = "https://push.example.test/sub/" + uniqueName("e");
  auto subscription = [&](json change) {
    json b = {{"endpoint", endpoint}, {"p256dh", "BPk"}, {"auth", "c2VjcmV0"}};
    b.merge_patch(change);
    return b;
  };
  // The change is merged into the single availability entry, not into the outer body, so
  // {"openHour", 30000000} replaces the 9 and leaves the other times valid.
  auto opening = [](json change) {
    json a = {{"dayOfWeek", 1}, {"openHour", 9}, {"openMinute", 0}, {"closeHour", 17}, {"closeMinute", 0}};
    a.merge_patch(change);
    return json{{"missionStatement", "Feed all"}, {"availability", json::array({a})}};
  };
  // 2^64 is one past the largest unsigned 64-bit integer, and the value below is one less than the
  // smallest signed one. nlohmann parses integers it can't hold in 64 bits as doubles, so dump()
  // writes both in exponent form.
  const json kTwoTo64 = json::parse("18446744073709551616");
  const json kBelowInt64 = json::parse("-9223372036854775809");

  struct Row {
    std::string what, method, target;
    std::string body;
    std::string written;  // SQL counting what the request would have written; "{s}" is the schema
    // Left empty, it means only the status is checked.
    std::string answer = "";  // the answer body, when the route gives one for a refused body
  };
  // The doubled braces come out of fmt::format as a literal {s}, which is left for count() to fill
  // in. Rows are found by email because some requests replace the user name, while the email stays
  // the same.
  const std::string volunteerRows =
      fmt::format("SELECT COUNT(*) FROM `{{s}}`.volunteer WHERE email = '{}@example.org'", signupUser);
  const std::string foodbankRows = fmt::format("SELECT COUNT(*) FROM `{{s}}`.foodbank WHERE City = '{}'", city);
  // One refused request could touch either table, so the two counts are added. The {0} lets both
  // subqueries use the same food bank id.
  const std::string homepageRows = fmt::format(
      "SELECT (SELECT COUNT(*) FROM `{{s}}`.foodbankHomepage WHERE foodbankID = {0}) + "
      "(SELECT COUNT(*) FROM `{{s}}`.foodbankAvailibility WHERE foodbankID = {0})",
      s.fb);
  // The mark goes in whichever field is not oversized, so the query has to look in both Name and
  // Description.
  const std::string groupRows = fmt::format(
      "SELECT COUNT(*) FROM `{{s}}`.volunteerGroup WHERE fbID = {} AND (Name = '{}' OR Description = '{}')", s.fb,
      groupMark, groupMark);
  const std::string pushRows =
      fmt::format("SELECT COUNT(*) FROM `{{s}}`.push_subscriptions WHERE volunteer_id = {}", s.id);
  const std::string codeRows = fmt::format("SELECT COUNT(*) FROM `{{s}}`.referral_codes WHERE fbID = {}", s.fb);
  const std::string prefRows =
      fmt::format("SELECT COUNT(*) FROM `{{s}}`.prefrence_overrides WHERE prefrenceType = {}", prefType);
  const std::string alertRows =
      fmt::format("SELECT COUNT(*) FROM `{{s}}`.alert_subscriptions WHERE foodbank_id = {}", s.fb);
  const std::string tourRows =
      fmt::format("SELECT COUNT(*) FROM `{{s}}`.volunteer_tour_results WHERE idvolunteer = {}", s.id);
  const std::string invalidRequest = R"({"error":"Invalid request"})";

  // The number rows cover separate limits: 2^31 is one past the INT maximum of 2,147,483,647, 2^40
  // fits 64 bits but not INT, 1e308 is a finite double beyond any integer field, and 1.5 has a
  // fraction.
  const std::vector<Row> rows = {
      // 1 MiB texts where the column holds 255 characters (or 65,535 bytes of TEXT)
      {"signup first_name", "POST", "/api/signup", signup({{"first_name", kMiBText}}).dump(), volunteerRows},
      {"signup last_name", "POST", "/api/signup", signup({{"last_name", kMiBText}}).dump(), volunteerRows},
      {"signup user_name", "POST", "/api/signup", signup({{"user_name", kMiBText}}).dump(), volunteerRows},
      {"signup user_name of 256 accented characters", "POST", "/api/signup",
       signup({{"user_name", [] {
                  std::string u;
                  // Each step adds one accented letter, two bytes in UTF-8. The result is 256
                  // characters in 512 bytes, just one character over the column's 255.
                  for (int i = 0; i < 256; ++i) u += "\xc3\xa9";
                  return u;
                }()}})
           .dump(),
       volunteerRows},
      {"food bank name", "POST", "/api/foodbank/create", foodbank({{"name", kMiBText}}).dump(), foodbankRows},
      {"mission statement", "PUT", fb + "/homepage/staticValues",
       json{{"missionStatement", kMiBText}, {"availability", json::array()}}.dump(), homepageRows},
      {"volunteer group name", "POST", fb + "/groups/volunteer",
       json{{"name", kMiBText}, {"description", groupMark}}.dump(), groupRows},
      {"volunteer group description", "POST", fb + "/groups/volunteer",
       json{{"name", groupMark}, {"description", kMiBText}}.dump(), groupRows},
      {"push p256dh", "POST", "/api/push/subscribe", subscription({{"p256dh", kMiBText}}).dump(), pushRows},
      {"push auth", "POST", "/api/push/subscribe", subscription({{"auth", kMiBText}}).dump(), pushRows},
      // numbers outside the field's type or the INT column
      {"reset_mode 2^64", "POST", "/api/foodbank/create", foodbank({{"reset_mode", kTwoTo64}}).dump(), foodbankRows},
      {"reset_interval_days -2^63-1", "POST", "/api/foodbank/create",
       foodbank({{"reset_interval_days", kBelowInt64}}).dump(), foodbankRows},
      {"reset_mode 1e308", "POST", "/api/foodbank/create", foodbank({{"reset_mode", 1e308}}).dump(), foodbankRows},
      {"reset_interval_days 2^40", "POST", "/api/foodbank/create",
       foodbank({{"reset_interval_days", int64_t{1} << 40}}).dump(), foodbankRows},
      {"opening hour past INT", "PUT", fb + "/homepage/staticValues", opening({{"openHour", 30000000}}).dump(),
       homepageRows},
      {"max_uses 2^31", "POST", fb + "/referralCodes", json{{"max_uses", int64_t{1} << 31}}.dump(), codeRows,
       invalidRequest},
      // 1.5 where an integer belongs
      {"reset_mode 1.5", "POST", "/api/foodbank/create", foodbank({{"reset_mode", 1.5}}).dump(), foodbankRows},
      {"reset_interval_days 1.5", "POST", "/api/foodbank/create", foodbank({{"reset_interval_days", 1.5}}).dump(),
       foodbankRows},
      {"preference value 1.5", "PUT", "/api/prefrences/mine",
       json::array({{{"type_id", prefType}, {"value", 1.5}}}).dump(), prefRows},
      {"max_uses 1.5", "POST", fb + "/referralCodes", json{{"max_uses", 1.5}}.dump(), codeRows, invalidRequest},
      {"alert_type_id 1.5", "POST", fb + "/alerts/subscription",
       json{{"alert_type_id", 1.5}, {"target_type", "GLOBAL"}, {"delivery_method", "EMAIL"}}.dump(), alertRows},
      {"tour version past INT", "POST", "/api/tours/intro/result",
       json{{"status", "completed"}, {"version", int64_t{1} << 31}}.dump(), tourRows},
      // a tour key that is not UTF-8 text
      {"tour key \\xff\\xfe", "POST", "/api/tours/%FF%FE/result", json{{"status", "completed"}, {"version", 1}}.dump(),
       tourRows, R"({"error":"tour key must be 1-64 characters"})"},
  };
  for (const auto& row : rows) {
    // Counted afresh for each row and compared with itself, so rows that already exist don't
    // matter.
    const int64_t before = world().count(row.written);
    const HttpResponse r = send(row.method, row.target, s.session, row.body);
    ASSERT_TRUE(alive()) << row.what;
    // The answer is cut to 200 characters so that an echoed 1 MiB text can't flood the log.
    EXPECT_EQ(r.status, 400) << row.what << ": " << r.body.substr(0, 200);
    if (!row.answer.empty()) {
      EXPECT_EQ(r.body, row.answer) << row.what;
    }
    EXPECT_EQ(world().count(row.written), before) << row.what << ": something was written";
  }

  // News live in Redis: a visibility of 1.5 adds none.
  const HttpResponse news = send("PUT", fb + "/homepage/addNews", s.session,
                                 json::array({{{"title", "t"}, {"content", "c"}, {"visibility", 1.5}}}).dump());
  EXPECT_EQ(news.status, 400) << news.body;
  // The SQL counts can't see Redis, so the route that lists news is asked instead. The food bank
  // is new, so its list must still be empty.
  auto listed = world().client(s.session).tryCall("GET", fb + "/homepage/news?showClientNews=true");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "[]");

  // The same bodies within their bounds are taken: the refusals above are the bounds, not the routes.
  EXPECT_EQ(send("POST", "/api/signup", "", signup({{"first_name", std::string(255, 'f')}}).dump()).status, 200);
  // Exactly one row also confirms that none of the refused signups sharing this email got through.
  EXPECT_EQ(world().count(volunteerRows), 1);
  // 65,535 one-byte characters fill a TEXT column to its last byte.
  EXPECT_EQ(send("POST", fb + "/groups/volunteer", s.session,
                 json{{"name", groupMark}, {"description", std::string(65535, 'd')}}.dump())
                .status,
            200);
  // The same type id as in the refused row, with the whole number 2 in place of 1.5.
  EXPECT_EQ(send("PUT", "/api/prefrences/mine", s.session, json::array({{{"type_id", prefType}, {"value", 2}}}).dump())
                .status,
            204);
  EXPECT_EQ(world().count(prefRows), 1);
  // The INT maximum, one less than the 2^31 refused above.
  EXPECT_EQ(send("POST", fb + "/referralCodes", s.session, json{{"max_uses", 2147483647}}.dump()).status, 200);
}

}  // namespace
}  // namespace tenant_body_bounds_test
