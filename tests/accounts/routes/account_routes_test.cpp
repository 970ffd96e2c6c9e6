// The signed-in account routes and the membership step, run in-process behind a stand-in for the
// login check that puts a volunteer loaded from the real MariaDB into the request; the default
// food bank reads the real Redis.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "accounts/login.h"
#include "accounts/membership_steps.h"
#include "accounts/permission_check.h"
#include "accounts/routes/routes.h"
#include "accounts/records/volunteer.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "core/redis.h"
#include "featureFlags/featureFlags.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "support/process_redis.h"
#include "support/recording_writer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::mustExec;


fixture::World& world() { return fixture::World::shared("perms"); }

// Volunteers made here all share one name, so tests tell them apart by the returned id;
// CurrentVolunteer relies on the first name being Grace.
int64_t addVolunteer() { return world().volunteer({.first = "Grace", .last = "Hopper", .emailAlerts = true}).id; }

// The defaults suit tests that ignore distance. Passing false for active makes the closed food
// bank that the listings must leave out.
int64_t addFoodbankInCity(std::string_view city, double lat = 0, double lng = 0, bool active = true) {
  return world().foodbank({.city = std::string(city), .lat = lat, .lng = lng, .active = active});
}

// Reads the row afresh on each call, so the object shows the database as it is at that moment. The
// check is EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// read the object still comes back with its ID set.
std::shared_ptr<accounts::Volunteer> loadVolunteer(int64_t id) {
  auto v = std::make_shared<accounts::Volunteer>();
  v->ID = id;
  EXPECT_TRUE(v->refreshFromDB());
  return v;
}

// GET target through the steps, after a step that does what the login check leaves behind.
testsupport::Answer serve(const std::shared_ptr<accounts::Volunteer>& v, std::string_view route,
                          std::string_view target, http::HandlersChain steps) {
  // Each call builds its own engine with a single route, so the steps run in the order given,
  // right after the one that stores the volunteer.
  auto engine = http::Engine::New();
  http::HandlersChain chain;
  chain.push_back([v](http::Context& c) {
    // Without a volunteer the step stores nothing and lets the chain go on, which is how a test
    // reaches the later steps as if nobody had logged in.
    if (!v) return;
    core::SetRequestVolunteer(c, v, v->ID);
  });
  for (auto& s : steps) chain.push_back(std::move(s));
  engine->Handle("GET", route, std::move(chain));
  return testsupport::ServeAnswer(*engine, "GET", std::string(target));
}

std::vector<int64_t> idsOf(const std::string& body) {
  std::vector<int64_t> out;
  // parse throws on a body that is not JSON and at() on an entry without an id; GoogleTest reports
  // either as a failure of the running test.
  for (const auto& fb : nlohmann::ordered_json::parse(body)) out.push_back(fb.at("id").get<int64_t>());
  return out;
}

// The ids of the answer that are among mine, in the answer's order (the schema holds the food
// banks of the other tests too).
std::vector<int64_t> mineOf(const std::string& body, const std::set<int64_t>& mine) {
  std::vector<int64_t> out;
  for (int64_t id : idsOf(body)) {
    // Ids are filtered but neither sorted nor made unique, so a food bank listed twice appears
    // twice and fails the comparison.
    if (mine.contains(id)) out.push_back(id);
  }
  return out;
}

class AccountRoutes : public fixture::WorldTest<"perms"> {};

TEST_F(AccountRoutes, MembershipStepAfterTheFoodbankCheck) {
  int64_t fb = addFoodbankInCity("Town");
  int64_t member = addVolunteer(), pending = addVolunteer(), unapproved = addVolunteer(), stranger = addVolunteer();
  world().membership(member, fb);
  world().membership(pending, fb, {.pending = true});
  world().membership(unapproved, fb, {.approved = false});
  struct Case {
    const char* name;
    std::optional<int64_t> volunteer;
    std::string fbID;
    int status;
  };
  // The food bank check runs first, so a malformed id ends in 400 and an unknown one in 404 even
  // for a proper member. fb + 100000 counts on no food bank having an id that high.
  const Case cases[] = {
      {"member", member, std::to_string(fb), 200},
      {"pending member", pending, std::to_string(fb), 403},
      {"not approved", unapproved, std::to_string(fb), 403},
      {"no membership", stranger, std::to_string(fb), 403},
      {"id not a number", member, "abc", 400},
      {"no such food bank", member, std::to_string(fb + 100000), 404},
      {"no volunteer in the request", std::nullopt, std::to_string(fb), 400},
  };
  for (const auto& c : cases) {
    // A case without a volunteer becomes a null pointer, which makes serve leave the request
    // without one.
    auto v = c.volunteer ? loadVolunteer(*c.volunteer) : nullptr;
    auto a = serve(v, "/api/foodbank/:fbID", "/api/foodbank/" + c.fbID,
                   {foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX,
                    foodbanks::handleGetFoodbankByID_HTTP});
    EXPECT_EQ(a.status, c.status) << c.name;
    // Only success carries a body. Every refusal in the table, the 400 and 404 ones too, must be
    // empty.
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::ordered_json::parse(a.body)["id"], fb) << c.name;
    } else {
      EXPECT_EQ(a.body, "") << c.name;
    }
  }
}

// The membership step and the flag loader as one read answer as the two steps do, with the same
// flags in the same order, and in each failure as the step that fails.
TEST_F(AccountRoutes, MembershipAndFeatureFlagsInOneReadAnswerAsTheTwoSteps) {
  // bare has no flags at all, and other owns a flag that must never show up in the answers for fb.
  int64_t fb = addFoodbankInCity("Town"), bare = addFoodbankInCity("Town"), other = addFoodbankInCity("Town");
  int64_t member = addVolunteer(), pending = addVolunteer(), stranger = addVolunteer();
  world().membership(member, fb);
  world().membership(member, bare);
  world().membership(pending, fb, {.pending = true});
  // The name purchases is written twice for fb on purpose: both rows, values 1 and 2, must come
  // back in insertion order, so the read may not merge flags by name.
  world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, 'purchases', 1), "
               "(?, 'appointmentsEnabled', 0), (?, 'purchases', 2), (?, 'purchases', 7)",
               fb, fb, fb, other);
  struct Case {
    const char* name;
    int64_t volunteer;
    int64_t fb;
    const char* tableAway;  // renamed for the request: its step's read fails
    int status;
    const char* body;
  };
  // Doubled braces print as single ones and {0} is used three times: with fb = 12 the first entry
  // reads {"fb_id":12,"name":"purchases","value":1}. The string has to outlive the table, which
  // keeps only its c_str() pointer.
  const std::string flags =
      fmt::format(R"([{{"fb_id":{0},"name":"purchases","value":1}},{{"fb_id":{0},"name":"appointmentsEnabled","value":0}},)"
                  R"({{"fb_id":{0},"name":"purchases","value":2}}])",
                  fb);
  // The two cases with unreadable flags fix the precedence: a member gets 500, but someone without
  // a membership gets 403, because the membership is judged before a flag failure is reported.
  const Case cases[] = {
      {"member, flags in the order they were written", member, fb, nullptr, 200, flags.c_str()},
      {"member, no flags", member, bare, nullptr, 200, "[]"},
      {"pending member", pending, fb, nullptr, 403, ""},
      {"no membership", stranger, fb, nullptr, 403, ""},
      {"flags unreadable", member, fb, "featureFlags", 500, ""},
      {"flags unreadable, no membership", stranger, fb, "featureFlags", 403, ""},
      {"memberships unreadable", member, fb, "volunteer_foodbanks", 500, ""},
  };
  for (const auto& c : cases) {
    // Loaded before the table is renamed, so that only the steps under test meet the missing
    // table.
    auto v = loadVolunteer(c.volunteer);
    const std::string target = fmt::format("/api/{}/features", c.fb);
    // fmt turns {{s}} into {s}, which exec then receives as its own placeholder. A rename makes
    // reads fail without losing rows, so the later cases find the data unchanged.
    if (c.tableAway) world().exec(fmt::format("RENAME TABLE {{s}}.{0} TO {{s}}.{0}_away", c.tableAway));
    auto one = serve(v, "/api/:fbID/features", target,
                     {foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongsToFBAndLoadFeatureFlags,
                      featureFlags::GetAllFeatures_HTTP});
    // Runs while the table is still away, so both chains face the same failure. The table is put
    // back before anything is judged.
    auto two = serve(v, "/api/:fbID/features", target,
                     {foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX,
                      featureFlags::LoadFeatureFlags_HTTP, featureFlags::GetAllFeatures_HTTP});
    if (c.tableAway) world().exec(fmt::format("RENAME TABLE {{s}}.{0}_away TO {{s}}.{0}", c.tableAway));
    EXPECT_EQ(one.status, c.status) << c.name;
    EXPECT_EQ(one.body, c.body) << c.name;
    EXPECT_EQ(two.status, one.status) << c.name;
    EXPECT_EQ(two.body, one.body) << c.name;
  }
}

// Behind the real login check: once a route has run the membership step, the login check's own
// statement reads the membership and the flags as well. Each request answers as the two steps
// do, the first (which teaches the route) as the second, and a failure of the one statement leaves
// each step to fail as its own.
TEST_F(AccountRoutes, TheLoginCheckReadsTheMembershipOfTheRoutesItHasServed) {
  int64_t fb = addFoodbankInCity("Town"), bare = addFoodbankInCity("Town"), other = addFoodbankInCity("Town");
  int64_t member = addVolunteer();
  world().membership(member, fb);
  world().membership(member, bare);
  world().exec("INSERT INTO {s}.featureFlags (foodbankID, name, value) VALUES (?, 'purchases', 1), "
               "(?, 'appointmentsEnabled', 0), (?, 'purchases', 7)",
               fb, fb, other);
  // The member belongs to fb and bare but not to other. The token is created directly on the
  // volunteer and sent in the auth header, so requests pass through the real login check.
  auto token = loadVolunteer(member)->CreateSessionToken("192.0.2.7");
  ASSERT_TRUE(token);
  // A hook that runs inside the request, after the login check and the food bank check but before
  // the membership step. The route captures it by reference, so assigning it later changes the
  // route already registered; while it is empty the step does nothing.
  std::function<void()> between;
  // One engine serves the whole test, unlike serve, so each request goes through the same
  // registered route.
  auto engine = http::Engine::New();
  engine->GET("/api/:fbID/carried", accounts::requiresVolunteerLogin_HTTP, foodbanks::VerifyFBIDExists_HTTP,
              [&](http::Context&) {
                if (between) between();
              },
              accounts::VerifyVolunteerBelongsToFBAndLoadFeatureFlags, featureFlags::GetAllFeatures_HTTP);
  auto get = [&](const std::string& fbID) {
    return testsupport::ServeAnswer(*engine,
                                    testsupport::MakeRequest("GET", "/api/" + fbID + "/carried", {{"auth", *token}}));
  };
  struct Case {
    const char* name;
    std::string fbID;
    const char* tableAway;
    int status;
    // Owns its text, unlike the table of the previous test, because some expected bodies are
    // temporaries returned by fmt::format; a pointer into them would dangle.
    std::string body;
  };
  const Case cases[] = {
      {"member, flags in the order they were written", std::to_string(fb), nullptr, 200,
       fmt::format(R"([{{"fb_id":{0},"name":"purchases","value":1}},{{"fb_id":{0},"name":"appointmentsEnabled","value":0}}])",
                   fb)},
      {"member, no flags", std::to_string(bare), nullptr, 200, "[]"},
      {"no membership", std::to_string(other), nullptr, 403, ""},
      {"flags unreadable", std::to_string(fb), "featureFlags", 500, ""},
      {"flags unreadable, no membership", std::to_string(other), "featureFlags", 403, ""},
      {"memberships unreadable", std::to_string(fb), "volunteer_foodbanks", 500, ""},
      {"no such food bank", std::to_string(fb + 100000), nullptr, 404, ""},
      {"id not a number", "abc", nullptr, 400, ""},
  };
  for (const auto& c : cases) {
    if (c.tableAway) world().exec(fmt::format("RENAME TABLE {{s}}.{0} TO {{s}}.{0}_away", c.tableAway));
    // Declarators are evaluated from left to right, so first is answered before second. Both
    // requests are made while the table is away, so the failure is tried on each of them.
    auto first = get(c.fbID), second = get(c.fbID);
    if (c.tableAway) world().exec(fmt::format("RENAME TABLE {{s}}.{0}_away TO {{s}}.{0}", c.tableAway));
    EXPECT_EQ(first.status, c.status) << c.name;
    EXPECT_EQ(first.body, c.body) << c.name;
    EXPECT_EQ(second.status, c.status) << c.name;
    EXPECT_EQ(second.body, c.body) << c.name;
  }
  // The membership the step judges is the one read with the session: approved after the login
  // check, it counts from the next request on.
  between = [&] { world().membership(member, other); };
  // The hook adds the membership during this very request, too late for the data read at login, so
  // the answer is still 403.
  EXPECT_EQ(get(std::to_string(other)).status, 403);
  // Cleared before the next request, which would otherwise add the same membership a second time.
  between = nullptr;
  EXPECT_EQ(get(std::to_string(other)).status, 200);
}

TEST_F(AccountRoutes, CurrentVolunteer) {
  int64_t id = addVolunteer();
  auto v = loadVolunteer(id);
  auto a = serve(v, "/api/me", "/api/me", {accounts::getCurrentVolunteer_HTTP});
  ASSERT_EQ(a.status, 200);
  auto body = nlohmann::ordered_json::parse(a.body);
  EXPECT_EQ(body["id"], id);
  EXPECT_EQ(body["first_name"], "Grace");
  EXPECT_EQ(body["user_name"], v->UserName);
  EXPECT_EQ(body["isActive"], true);
  // Both keys must be missing altogether; a null or an empty value would fail here too.
  EXPECT_FALSE(body.contains("password"));
  EXPECT_FALSE(body.contains("groups"));

  EXPECT_EQ(serve(nullptr, "/api/me", "/api/me", {accounts::getCurrentVolunteer_HTTP}).status, 400);
}

TEST_F(AccountRoutes, MineListsApprovedAndPendingMembershipsOfActiveFoodbanks) {
  int64_t vol = addVolunteer();
  // Each food bank covers one state: approved, pending, approved but inactive, and neither
  // approved nor pending. Only the first two may be listed.
  int64_t approved = addFoodbankInCity("A"), waiting = addFoodbankInCity("B"),
          closed = addFoodbankInCity("C", 0, 0, false), refused = addFoodbankInCity("D");
  world().membership(vol, approved);
  world().membership(vol, waiting, {.approved = false, .pending = true});
  world().membership(vol, closed);
  world().membership(vol, refused, {.approved = false});
  auto a = serve(loadVolunteer(vol), "/x", "/x", {accounts::getVolunteersFoodbanks_HTTP});
  ASSERT_EQ(a.status, 200);
  std::map<int64_t, int64_t> status;
  // Keyed by id, so the order of the list is not judged. An approved membership reads as status 1
  // and a pending one as 2.
  for (const auto& fb : nlohmann::ordered_json::parse(a.body)) status[fb.at("id").get<int64_t>()] = fb.at("status").get<int64_t>();
  EXPECT_EQ(status, (std::map<int64_t, int64_t>{{approved, 1}, {waiting, 2}}));

  // A volunteer without memberships gets an empty array with 200, not null and not 404.
  auto none = serve(loadVolunteer(addVolunteer()), "/x", "/x", {accounts::getVolunteersFoodbanks_HTTP});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");
}

TEST_F(AccountRoutes, AdminFoodbanksIncludePendingAdminMemberships) {
  int64_t vol = addVolunteer();
  int64_t adminFB = addFoodbankInCity("A"), pendingAdminFB = addFoodbankInCity("B"), plainFB = addFoodbankInCity("C");
  world().membership(vol, adminFB, {.isAdmin = true});
  world().membership(vol, pendingAdminFB, {.approved = false, .pending = true, .isAdmin = true});
  world().membership(vol, plainFB);
  auto a = serve(loadVolunteer(vol), "/x", "/x", {accounts::getVolunteersAdminFoodbanks_HTTP});
  ASSERT_EQ(a.status, 200);
  auto ids = idsOf(a.body);
  // The order of this list is not part of the test. Sorting by id matches the expected pair
  // because the admin food bank was created before the pending one.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{adminFB, pendingAdminFB}));
  // Unlike the list of all memberships, these entries carry no status, although one of the two is
  // pending.
  EXPECT_FALSE(nlohmann::ordered_json::parse(a.body)[0].contains("status"));

  // An admin membership of a food bank that is gone fails the whole list.
  world().membership(vol, plainFB + 100000, {.isAdmin = true});
  auto broken = serve(loadVolunteer(vol), "/x", "/x", {accounts::getVolunteersAdminFoodbanks_HTTP});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "");
}

TEST_F(AccountRoutes, AvailableFoodbanksByDistanceOrCity) {
  // Kilometres north of (40, -100); one degree of latitude is 111.195 km.
  auto north = [](double km) { return 40 + km / 111.195; };
  int64_t vol = addVolunteer();
  // All points share longitude -100, so the distance is the latitude difference alone: north(5) is
  // 40 + 5 / 111.195, about 40.045.
  int64_t near5 = addFoodbankInCity("Springfield", north(5), -100);
  int64_t mid30 = addFoodbankInCity("West Springfield", north(30), -100);
  int64_t far80 = addFoodbankInCity("SPRING", north(80), -100);
  int64_t noCity = addFoodbankInCity("", north(9), -100);
  int64_t other = addFoodbankInCity("Shelbyville", north(1), -100);
  // joined and closed lie 1 km away in a city that matches, so neither distance nor name can be
  // what keeps them off the list.
  int64_t joined = addFoodbankInCity("Springfield", north(1), -100);
  int64_t closed = addFoodbankInCity("Springfield", north(1), -100, false);
  world().membership(vol, joined,
                     {.approved = false});  // any membership row, whatever its state, takes it off the list
  // Includes joined and closed although no case expects them: mineOf would otherwise filter them
  // out and hide their wrong appearance.
  const std::set<int64_t> mine{near5, mid30, far80, noCity, other, joined, closed};

  struct Case {
    const char* name;
    std::string query;
    std::vector<int64_t> want;
  };
  const std::string at = "lat=40&lng=-100";
  // The expected order is that of creation, not of distance: other is nearest at 1 km and still
  // comes last. A distance of 200 is cut to 50, which keeps mid30 and drops far80. The city text
  // matches in either direction: "springfield west" contains Springfield and SPRING, but neither
  // contains nor is contained in West Springfield.
  const Case cases[] = {
      {"everything", "", {near5, mid30, far80, noCity, other}},
      {"default 10 km", at, {near5, noCity, other}},
      {"given distance", at + "&maxDistance=40", {near5, mid30, noCity, other}},
      {"distance capped at 50", at + "&maxDistance=200", {near5, mid30, noCity, other}},
      {"unreadable distance is 10", at + "&maxDistance=far", {near5, noCity, other}},
      {"distance zero", at + "&maxDistance=0", {}},
      {"lat alone is ignored", "lat=40&city=shelby", {noCity, other}},
      {"city with blanks, any case, empty city kept", "city=%20spRing%20", {near5, mid30, far80, noCity}},
      {"city contained in the text", "city=springfield%20west", {near5, far80, noCity}},
      {"distance wins over city", at + "&city=shelbyville", {near5, noCity, other}},
  };
  auto v = loadVolunteer(vol);
  for (const auto& c : cases) {
    auto a = serve(v, "/x", "/x?" + c.query, {accounts::getVolunteersAvailableFoodbanks_HTTP});
    ASSERT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(mineOf(a.body, mine), c.want) << c.name;
  }

  // When both coordinates are given, one that cannot be read is an error, and an empty lng counts
  // as unreadable rather than absent. This differs from maxDistance, which falls back to its
  // default.
  for (const char* query : {"lat=north&lng=-100", "lat=40&lng=", "lat=40&lng=x"}) {
    auto a = serve(v, "/x", std::string("/x?") + query, {accounts::getVolunteersAvailableFoodbanks_HTTP});
    EXPECT_EQ(a.status, 400) << query;
    auto body = nlohmann::ordered_json::parse(a.body);
    EXPECT_EQ(body["error_message"], "Lat or Lng is not a number") << query;
    EXPECT_TRUE(body["time"].is_string()) << query;
  }
}

TEST_F(AccountRoutes, DeleteDeactivatesAndLeavesEveryFoodbankOrChangesNothing) {
  using testsupport::count;
  int64_t vol = addVolunteer();
  int64_t a = addFoodbankInCity("A"), b = addFoodbankInCity("B"), c = addFoodbankInCity("C");
  for (int64_t fb : {a, b, c}) world().membership(vol, fb);
  // Builds its own engine because serve registers GET routes only.
  auto del = [](const std::shared_ptr<accounts::Volunteer>& v) {
    auto engine = http::Engine::New();
    engine->Handle("DELETE", "/api/me", {[v](http::Context& ctx) { core::SetRequestVolunteer(ctx, v, v ? v->ID : 0); },
                                         accounts::deleteVolunteer_HTTP});
    return testsupport::ServeAnswer(*engine, "DELETE", "/api/me");
  };

  // A removal that fails (here refused by the database) rolls the whole deletion back.
  int64_t doubled = addVolunteer();
  for (int64_t fb : {a, b, c}) world().membership(doubled, fb);
  // Only the removal from b is refused. Finding all three rows afterwards shows that removals from
  // a and c did not survive, whichever order they were tried in.
  world().refuseMembershipRemoval(doubled, b);
  EXPECT_EQ(del(loadVolunteer(doubled)).status, 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ?", doubled), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer WHERE id = ? AND isActive = 1", doubled), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE volunteerID = ?", doubled), 0);

  auto ok = del(loadVolunteer(vol));
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ?", vol), 0);
  // The volunteer's row stays and is only marked inactive; the memberships are really deleted,
  // with one audit entry for each of the three.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer WHERE id = ? AND isActive = 0", vol), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE volunteerID = ? AND actionType = 'DELETE' AND ipAddress = ?",
                  vol, "192.0.2.10"),
            3);
}

// Adds Redis to the shared world. The client is held for the length of a test, and cached_
// collects the volunteers whose default food bank was written, so that TearDown can remove those
// keys.
class DefaultFoodbank : public fixture::WorldTest<"perms"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before Redis is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    redis_.emplace();
    if (!redis_->Use(false)) GTEST_SKIP() << "Redis test server not configured";
    client_ = core::GetRedis();
  }
  // GoogleTest also calls this after a skipped SetUp. The client is then null, but cached_ is
  // empty, so the loop never uses it. The keys go first, while the connection is still held.
  void TearDown() override {
    for (int64_t vol : cached_) (void)client_->Del({key(vol)});
    client_.reset();
    redis_.reset();
  }
  // Must match the key the steps themselves use, as tests both write and read it directly:
  // volunteer 7 gives foodbank:defaultFoodbank:7.
  static std::string key(int64_t vol) { return fmt::format("foodbank:defaultFoodbank:{}", vol); }
  void cache(int64_t vol, const std::string& value) {
    // Noted before the write, so the key is cleaned up even if the check on the next line fails.
    // The lifetime given there, 604800 seconds, is seven days.
    cached_.push_back(vol);
    ASSERT_TRUE(client_->Do({"SET", key(vol), value, "EX", "604800"}));
  }
  // This route has no :fbID parameter: the first step has to supply the food bank that the
  // membership step and the handler work on.
  testsupport::Answer get(int64_t vol) {
    return serve(loadVolunteer(vol), "/api/foodbank/default", "/api/foodbank/default",
                 {accounts::getUsersDefaultFoodbank_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX,
                  foodbanks::handleGetFoodbankByID_HTTP});
  }
  // Refusals have empty bodies that cannot be parsed, so any status but 200 gives nullopt, which
  // compares unequal to every expected id.
  static std::optional<int64_t> idOf(const testsupport::Answer& a) {
    if (a.status != 200) return std::nullopt;
    return nlohmann::ordered_json::parse(a.body)["id"].get<int64_t>();
  }

  std::optional<testsupport::ProcessRedis> redis_;
  std::shared_ptr<core::RedisClient> client_;
  std::vector<int64_t> cached_;
};

TEST_F(DefaultFoodbank, CachedDefaultElseTheOnlyApprovedMembership) {
  int64_t first = addFoodbankInCity("A"), second = addFoodbankInCity("B");

  int64_t single = addVolunteer();
  world().membership(single, first);
  world().membership(single, second, {.approved = false, .pending = true});  // pending does not count
  EXPECT_EQ(idOf(get(single)), first);

  // Two approved memberships leave no single candidate, so the answer is 404 until a cached value
  // picks one.
  int64_t two = addVolunteer();
  world().membership(two, first);
  world().membership(two, second);
  auto none = get(two);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
  cache(two, std::to_string(second));
  EXPECT_EQ(idOf(get(two)), second);

  int64_t nobody = addVolunteer();
  EXPECT_EQ(get(nobody).status, 404);
}

TEST_F(DefaultFoodbank, BadCachedDefaults) {
  // The volunteer gets no membership in left. The food bank itself exists, which separates the
  // last case from the first, where the id is unknown.
  int64_t home = addFoodbankInCity("Home"), left = addFoodbankInCity("Left");
  int64_t vol = addVolunteer();
  world().membership(vol, home);

  // Pointing to a food bank that no longer exists, or unreadable: the only approved membership.
  cache(vol, std::to_string(left + 100000));
  EXPECT_EQ(idOf(get(vol)), home);
  cache(vol, "\"not a number\"");
  EXPECT_EQ(idOf(get(vol)), home);

  // A food bank the volunteer has left is still used, and the membership step refuses it.
  cache(vol, std::to_string(left));
  auto refused = get(vol);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
}

// Once a route's first permission check has taught the default-food-bank step which permission it
// asks for, the step reads that cache answer in its own round trip: every request still gets the
// answer the cache holds when it is served, a later check of another permission asks Redis itself,
// and the default food bank is written as before.
TEST_F(DefaultFoodbank, TheFirstChecksCacheAnswerIsReadInTheStepsRoundTrip) {
  int64_t fb = addFoodbankInCity("Home");
  int64_t vol = addVolunteer();
  world().membership(vol, fb);
  // The step writes this key itself, without going through cache(), so the volunteer is registered
  // for cleanup by hand.
  cached_.push_back(vol);
  const std::string permKey = accounts::permissionCacheKey(fb, vol);
  const auto first = accounts::PERMISSION_CHANGE_KG_PER_MEAL, second = accounts::PERMISSION_EDIT_FOODBANK_HOMEPAGE;
  auto check = [](accounts::PERMISSION_ID p) { return [p](http::Context& c) { accounts::CheckPermission(c, p); }; };
  auto ok = [](http::Context& c) { c.String(200, "ok"); };
  struct Case {
    const char* first;  // the cached answers ("1" held, "0" refused)
    const char* second;
    int oneCheck;  // status of the route checking `first`
    int twoChecks;  // status of the route checking `first`, then `second`
  };
  // Neighbouring cases change at least one cached answer, so an answer kept from an earlier
  // request gives a wrong status. In {"1", "0"} the second check must be refused although the
  // first passed, so it may not reuse the first one's answer.
  const Case cases[] = {{"1", "1", 200, 200}, {"0", "1", 403, 403}, {"1", "0", 200, 403}, {"1", "1", 200, 200},
                        {"0", "0", 403, 403}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(client_->Do({"HSET", permKey, std::to_string(first), c.first, std::to_string(second), c.second}));
    // Set after HSET, since EXPIRE has no effect on a key that does not exist.
    ASSERT_TRUE(client_->Do({"EXPIRE", permKey, "60"}));
    // Removed in each round, so the value read back below can only come from this round's request.
    ASSERT_TRUE(client_->Do({"DEL", key(vol)}));
    const std::string target = fmt::format("/api/{}/readAhead", fb);
    auto one = serve(loadVolunteer(vol), "/api/:fbID/readAhead", target,
                     {foodbanks::VerifyFBIDExists_HTTP, accounts::updateDefaultFoodbankCache_HTTP, check(first), ok});
    EXPECT_EQ(one.status, c.oneCheck) << i;
    auto stored = client_->Do({"GET", key(vol)});
    ASSERT_TRUE(stored) << i;
    // Holds for the refused cases too: the step that stores the default runs before the permission
    // check.
    EXPECT_EQ(stored->str, std::to_string(fb)) << i;
    auto two = serve(loadVolunteer(vol), "/api/:fbID/readAheadTwice", fmt::format("/api/{}/readAheadTwice", fb),
                     {foodbanks::VerifyFBIDExists_HTTP, accounts::updateDefaultFoodbankCache_HTTP, check(first),
                      check(second), ok});
    EXPECT_EQ(two.status, c.twoChecks) << i;
  }
  (void)client_->Do({"DEL", permKey});
}

}  // namespace
