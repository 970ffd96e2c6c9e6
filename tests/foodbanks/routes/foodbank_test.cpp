// Creating, finding and changing food banks through the real binary, and the food-bank cache
// across two server processes.
#include "accounts/permission_setup.h"
#include "foodbanks/foodbank.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "support/fake_http_server.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;

// The food-bank route tests share one world and its server.
class DiscoveryE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};
// Runs on the same shared world and server as the route tests above; its test starts a second
// process from the same server options.
class FoodbankCacheE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// Geocodes every address to a fixed point except those that mention "Nowhere".
FakeResponse geocode(const FakeRequest& r) {
  // A request without an address counts as an empty one, which does not contain the marker and so
  // gets the fixed point.
  if (r.query("address").value_or("").find("Nowhere") != std::string::npos) {
    return {.body = R"({"status":"ZERO_RESULTS","results":[]})"};
  }
  // The creation test looks for this latitude, 43.65, in the stored row to prove that geocoding
  // replaced the one it sent.
  return {.body = R"({"status":"OK","results":[{"geometry":{"location":{"lat":43.65,"lng":-79.38}}}]})",
          .contentType = "application/json"};
}

// Gives a creation test its own server process beside the shared world, because the server has to
// be started with the address of a fake geocoder. SetUp builds the pieces in order of need:
// geocoder, server, countries and province, then a signed-in creator.
struct Creation : fixture::WorldTest<"fbe2e", fixture::Server::shared> {
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that call alone, so without this
    // check the rest would go on with a world that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // Must come before the server, whose options take the geocoder's URL.
    geocoder = std::make_unique<FakeHttpServer>(geocode);
    server = std::make_unique<testsupport::ServerProcess>(world().serverOptions(
        {{"GoogleAPI", "test-key"}, {"FB_GEOCODING_URL", geocoder->url() + "/maps/api/geocode/json"}}));
    // The sign-in further down talks to this process, so a server that did not come up ends the
    // set-up here, with its stderr as the explanation.
    ASSERT_TRUE(server->ready()) << server->stderrText();
    country = mustExec("INSERT INTO countries (name, customersAllowed) VALUES (?, 1)", uniqueName("Land"));
    closedCountry = mustExec("INSERT INTO countries (name, customersAllowed) VALUES (?, 0)", uniqueName("Closed"));
    // Belongs to the open country, so the pair in body() passes the country and province check.
    province = mustExec("INSERT INTO province (name, country_id) VALUES ('Shire', ?)", country);
    creator = world().volunteer();
    // The session comes from this test's own server rather than the shared one, since create()
    // sends its requests there.
    creator.session = fixture::signIn(server->publicPort(), creator.userName);
  }
  // A complete body that passes validation as it stands. Tests change one field at a time, so a
  // refusal can be put down to that field.
  nlohmann::ordered_json body(const std::string& name) const {
    return {{"name", name},       {"address", "1 Main St"}, {"city", "Town"},       {"postalCode", "A1A 1A1"},
            {"email", "fb@example.org"}, {"country_id", country}, {"province_id", province}};
  }
  // If the call gets no response, the expectation records the failure and a default response is
  // returned, so that callers can read status and body without checking for an empty result.
  testsupport::HttpResponse create(const nlohmann::ordered_json& b) {
    auto r = fixture::Client(server->publicPort(), creator.session).tryCall("POST", "/api/foodbank/create", b.dump());
    EXPECT_TRUE(r);
    return r.value_or(testsupport::HttpResponse{});
  }
  // Adds up what a failed creation could leave: the food bank itself, a membership of the creator,
  // and groups or permissions whose food bank does not exist. Counts are not negative, so a sum of
  // 0 means that all four are 0. The last two queries look at the whole tables, so orphans from
  // elsewhere would show up here too.
  int64_t leftovers(const std::string& name) {
    return count("SELECT COUNT(*) FROM foodbank WHERE Name = ?", name) +
           count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ?", creator.id) +
           count("SELECT COUNT(*) FROM permissionGroups g LEFT JOIN foodbank f ON f.id = g.foodbankID WHERE f.id IS NULL") +
           count("SELECT COUNT(*) FROM permissions p LEFT JOIN foodbank f ON f.id = p.foodbankID WHERE f.id IS NULL");
  }
  // Declared before the server and therefore destroyed after it: the geocoder outlives the process
  // that calls it.
  std::unique_ptr<FakeHttpServer> geocoder;
  std::unique_ptr<testsupport::ServerProcess> server;
  int64_t country = 0, closedCountry = 0, province = 0;
  fixture::Volunteer creator;
};

TEST_F(Creation, ValidationRulesAnswer400WithTheirMessage) {
  struct Case {
    std::string name;
    // merge_patch treats null as a removal, so {"country_id": null} sends a body without that key,
    // not one with a null in it.
    nlohmann::ordered_json change;  // merged into a valid body
    std::string message;
  };
  // The messages are compared in full. The foreign province is an id 999 above the one just
  // inserted, so it is not the province that belongs to the country.
  const std::vector<Case> cases = {
      {"empty address", {{"address", ""}}, "address can not be empty"},
      {"empty city", {{"city", ""}}, "city can not be empty"},
      {"empty email", {{"email", ""}}, "email can not be empty"},
      {"bad email", {{"email", "not an address"}}, "email must be valid"},
      {"empty name", {{"name", ""}}, "name can not be empty"},
      {"empty postal code", {{"postalCode", ""}}, "postalcode can not be empty"},
      {"negative meal weight", {{"kg_per_meal", -1}}, "kg_per_meal must be greater than 0"},
      {"address not found", {{"address", "1 Nowhere Rd"}}, "address not found"},
      {"no country", {{"country_id", nullptr}}, "error checking country and province"},
      {"closed country", {{"country_id", closedCountry}}, "this country is not supported"},
      {"foreign province", {{"province_id", province + 999}}, "the selected province does not belong to the selected country"},
      {"unknown zone", {{"time_zone", "Mars/Olympus"}}, "timezone is not valid"},
  };
  for (const auto& c : cases) {
    // A fresh name for each case keeps the row count below from picking up a food bank of another
    // case or test.
    const std::string name = uniqueName("Invalid ");
    nlohmann::ordered_json b = body(name);
    b.merge_patch(c.change);
    auto r = create(b);
    EXPECT_EQ(r.status, 400) << c.name;
    // A body without error_message yields an empty string here, which matches none of the expected
    // messages.
    EXPECT_EQ(json(r).value("error_message", ""), c.message) << c.name << ": " << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM foodbank WHERE Name = ?", name), 0) << c.name;
  }
  // Valid JSON of the wrong shape, an array in place of an object, is refused as well.
  EXPECT_EQ(create(nlohmann::ordered_json::array()).status, 400);
}

// Numbers past what the field holds are refused as an unreadable body (400, no body) before any
// write; a meal weight at the bound passes on to the address check.
TEST_F(Creation, MealWeightsPastTheirBoundAreUnreadable) {
  // Puts the number into the JSON text as written. Going through a JSON value would change it
  // first: 18446744073709551616 does not fit an integer and 1e400 does not fit a double. The
  // placeholder "@" is dumped as three characters with its quotes, and these are swapped for the
  // bare literal. The @ in the email does not match, as it has no quotes around it.
  auto withMealWeight = [&](const std::string& name, const std::string& literal, const std::string& address) {
    nlohmann::ordered_json b = body(name);
    b["address"] = address;
    b["kg_per_meal"] = "@";
    std::string text = b.dump();
    text.replace(text.find("\"@\""), 3, literal);
    auto r = fixture::Client(server->publicPort(), creator.session).tryCall("POST", "/api/foodbank/create", text);
    EXPECT_TRUE(r);
    return r.value_or(testsupport::HttpResponse{});
  };
  // From far outside to just outside: the first is 2^64, one more than a 64-bit unsigned integer
  // holds, and 1000.5 lies just above the bound of 1000.
  for (const std::string literal : {"18446744073709551616", "1e308", "1e400", "1000.5", "2000"}) {
    const std::string name = uniqueName("Heavy ");
    auto r = withMealWeight(name, literal, "1 Main St");
    EXPECT_EQ(r.status, 400) << literal;
    // The empty body tells this refusal from a failed validation rule, which also answers 400 but
    // with an error_message.
    EXPECT_EQ(r.body, "") << literal;
    EXPECT_EQ(count("SELECT COUNT(*) FROM foodbank WHERE Name = ?", name), 0) << literal;
  }
  // The unknown address stops the creation, so the weight of 1000 can be shown to pass without a
  // food bank being made.
  auto atBound = withMealWeight(uniqueName("Heavy "), "1000", "1 Nowhere Rd");
  EXPECT_EQ(atBound.status, 400);
  EXPECT_EQ(json(atBound).value("error_message", ""), "address not found") << atBound.body;
}

// Tries the permission set-up on an empty food bank and tells by the error message whether it is
// available. Success or a different error both count as available. Without a transaction the
// answer is false, and the calling test is skipped. Nothing here commits the transaction.
bool permissionSetUpMerged() {
  auto tx = database::GetTx();
  if (!tx) return false;
  foodbanks::FoodBank probe;
  auto st = accounts::CreateFoodbankPermissions(probe, &*tx);
  return st || st.error().message != "food bank permission set-up is not available yet";
}

TEST_F(Creation, CreatesTheFoodbankWithTheCreatorAsAdmin) {
  if (!permissionSetUpMerged()) GTEST_SKIP() << "the food-bank permission set-up is not in this build yet";
  const std::string name = uniqueName("New ");
  nlohmann::ordered_json b = body(name);
  // Zero is accepted, unlike -1 in the validation cases, and is stored as 0.544.
  b["kg_per_meal"] = 0;
  b["city"] = " ";  // a space is content
  b["lat"] = 1;     // replaced by geocoding
  auto r = create(b);
  ASSERT_EQ(r.status, 204) << r.body;
  int64_t id = 0;
  double kg = 0, lat = 0;
  std::string zone;
  // The 204 carries no id, so the row is found by its unique name.
  ASSERT_TRUE(mainDB()->QueryRow("SELECT id, kg_per_meal, lat, timezone FROM foodbank WHERE Name = ?", name)
                  .Scan(id, kg, lat, zone));
  EXPECT_DOUBLE_EQ(kg, 0.544);
  EXPECT_DOUBLE_EQ(lat, 43.65);
  // No time zone was sent, and the column is left empty rather than filled with a default.
  EXPECT_EQ(zone, "");
  // The creator's rights come from the group named Admin: the finished membership is approved, not
  // pending, and has isAdmin = 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks vf JOIN permissionGroups g ON g.id = vf.permissionGroup "
                  "WHERE vf.volunteerID = ? AND vf.foodbankID = ? AND vf.aproved = 1 AND vf.pending = 0 AND "
                  "vf.isAdmin = 0 AND g.name = 'Admin'",
                  creator.id, id),
            1);
  // The session dates from before the food bank existed, yet it can read it without a new sign-in.
  auto mail =
      fixture::Client(server->publicPort(), creator.session).tryCall("GET", fmt::format("/api/foodbank/{}", id));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->status, 200);
}

// Triggers that refuse one step of creation for food banks named with a marker, so that each step's
// failure can be shown through the real route.
void installStepFailures() {
  // The name serves both as the trigger's name and as the marker that a food bank's name must
  // start with.
  struct Trigger {
    const char* name;
    const char* event;
    const char* condition;
  };
  // Together these cover three points of a creation: inserting the membership with isAdmin = 1,
  // inserting a permission, and the later update that gives the membership its group.
  const Trigger triggers[] = {
      {"fbe2e_fail_membership", "BEFORE INSERT ON volunteer_foodbanks", "NEW.isAdmin = 1"},
      {"fbe2e_fail_permissions", "BEFORE INSERT ON permissions", "1 = 1"},
      {"fbe2e_fail_admin_group", "BEFORE UPDATE ON volunteer_foodbanks", "NEW.permissionGroup IS NOT NULL"},
  };
  for (const auto& t : triggers) {
    // Lets the set-up run again on a database that still has the triggers.
    mustExec(fmt::format("DROP TRIGGER IF EXISTS {}", t.name));
    // Argument {0} appears twice, as trigger name and as LIKE prefix. A food bank whose name
    // starts with fbe2e_fail_permissions is thus refused at its first permission row, while food
    // banks with other names pass through untouched. SQLSTATE 45000 is the general state for
    // errors raised by SQL code itself.
    mustExec(fmt::format("CREATE TRIGGER {0} {1} FOR EACH ROW IF {2} AND (SELECT Name FROM foodbank WHERE id = "
                         "NEW.foodbankID) LIKE '{0}%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF",
                         t.name, t.event, t.condition));
  }
}

TEST_F(Creation, AFailingStepLeavesNothingBehind) {
  installStepFailures();
  for (const char* step : {"fbe2e_fail_membership", "fbe2e_fail_permissions", "fbe2e_fail_admin_group"}) {
    // The step's name has to stay at the front of the food bank's name, or the trigger would not
    // fire and the creation would succeed.
    const std::string name = uniqueName(step);
    auto r = create(body(name));
    EXPECT_EQ(r.status, 500) << step;
    EXPECT_EQ(r.body, "") << step;
    // The creator is the same in all three rounds, so a membership left by one round would also
    // fail the rounds after it.
    EXPECT_EQ(leftovers(name), 0) << step;
  }
}

TEST_F(DiscoveryE2E, ClosestFoodbanksWithinTheDistance) {
  // Far from every other test's food banks: about 55 km and 236 km east of the first.
  const double lat = -60.0;
  int64_t a = world().foodbank({.name = uniqueName("Near "), .lat = lat, .lng = 10.0});
  int64_t b = world().foodbank({.name = uniqueName("Mid "), .lat = lat, .lng = 11.0});
  int64_t c = world().foodbank({.name = uniqueName("Far "), .lat = lat, .lng = 14.3});
  // At the same point as the first one, so distance alone would include it; its absence from the
  // results shows that inactive food banks are filtered out.
  world().foodbank({.name = uniqueName("Closed "), .lat = lat, .lng = 10.0, .active = false});
  // Keeps the order of the answer, so the comparisons below check order as well as content.
  auto ids = [](const testsupport::HttpResponse& r) {
    std::vector<int64_t> out;
    for (const auto& fb : json(r)) out.push_back(fb["id"]);
    return out;
  };
  // Sends no session: the search is open to callers who are not signed in.
  auto get = [&](const std::string& q) {
    auto r = fixture::Client(world().port()).tryCall("GET", "/api/closestFoodbanks?" + q);
    EXPECT_TRUE(r);
    return r.value_or(testsupport::HttpResponse{});
  };
  const std::string at = fmt::format("lat={}&lng=10", lat);
  EXPECT_EQ(ids(get(at)), (std::vector<int64_t>{a}));  // 50 km by default
  // A distance that is not a number falls back to the default 50 km, unlike a bad latitude or
  // longitude, which is refused below.
  EXPECT_EQ(ids(get(at + "&maxDistance=abc")), (std::vector<int64_t>{a}));
  EXPECT_EQ(ids(get(at + "&maxDistance=150")), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(ids(get(at + "&maxDistance=500")), (std::vector<int64_t>{a, b}));  // at most 200 km
  // A negative distance is no error either; it matches nothing and gives an empty list, not null.
  EXPECT_EQ(get(at + "&maxDistance=-1").body, "[]");
  // Listing order, not nearest first: the middle one (183 km) before the far one (0 km).
  EXPECT_EQ(ids(get(fmt::format("lat={}&lng=14.3&maxDistance=200", lat))), (std::vector<int64_t>{b, c}));
  EXPECT_EQ(get("lat=abc&lng=1").status, 400);
  EXPECT_EQ(get("lat=1&lng=x").status, 400);
  EXPECT_EQ(get("lat=1").status, 400);
  EXPECT_TRUE(get(at).hasHeader("Cache-Control"));
}

TEST_F(DiscoveryE2E, TimezoneChange) {
  // The staff member given 51 may change the time zone; the one with an empty list is refused at
  // the end.
  auto t = world().tenant({51});
  auto plain = world().tenant({});
  const std::string fb = std::to_string(t.fb);
  // Loaded once, so that a copy is cached before the change.
  EXPECT_FALSE(json(world().client(t.staff).call("GET", "/api/foodbank/" + fb)).contains("time_zone"));
  EXPECT_EQ(world().client(t.staff).call("PUT", "/api/" + fb + "/timezone?timezone=Nowhere").status, 400);
  ASSERT_EQ(world().client(t.staff).call("PUT", "/api/" + fb + "/timezone?timezone=America/Toronto").status, 204);
  // Reads through the same route as the first load, so a stale cached record would show up as a
  // missing time_zone.
  EXPECT_EQ(json(world().client(t.staff).call("GET", "/api/foodbank/" + fb))["time_zone"], "America/Toronto");
  // Leaving the parameter out sets UTC explicitly. This differs from a food bank whose zone was
  // not set, where the key is absent.
  ASSERT_EQ(world().client(t.staff).call("PUT", "/api/" + fb + "/timezone").status, 204);
  EXPECT_EQ(json(world().client(t.staff).call("GET", "/api/foodbank/" + fb))["time_zone"], "UTC");
  EXPECT_EQ(world().client(plain.staff).call("PUT", fmt::format("/api/{}/timezone", plain.fb)).status, 403);
}

TEST_F(FoodbankCacheE2E, AnUpdateIsSeenByEveryInstance) {
  auto t = world().tenant({75});
  // A second process with the same options, so both work on the same data while each has its own
  // memory.
  testsupport::ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  const std::string target = fmt::format("/api/{}/mealSetting", t.fb);
  // Returns -1.0 when there is no response, a value that neither comparison below accepts.
  auto onSecond = [&] {
    auto r = fixture::Client(second.publicPort(), t.staff.session).tryCall("GET", target);
    EXPECT_TRUE(r && r->status == 200);
    return r ? json(*r)["kg_per_meal"].get<double>() : -1.0;
  };
  EXPECT_DOUBLE_EQ(onSecond(), 0.544);  // the second instance now holds the copy
  ASSERT_EQ(world().client(t.staff).call("PUT", target, R"({"kg_per_meal": 2.5})").status, 204);
  // Read straight after the update, with no wait, so the second process must not go on answering
  // 0.544 from its copy.
  EXPECT_DOUBLE_EQ(onSecond(), 2.5);
}

}  // namespace
