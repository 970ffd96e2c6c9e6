// Permission-group templates through the real binary: the food bank's list, adding a group from a
// template, "updateAvailable" after the staff change a template, the reset, and the staff catalogue.
#include "accounts/permission_check.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/sql.h"

namespace {

using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

using json = nlohmann::ordered_json;

// Drives the template endpoints over HTTP and checks each answer against the rows, audit entries
// and cache keys left behind. One server serves the whole suite, while SetUp gives each test its
// own food bank and three signed-in callers: a member in its Admin group, an employee with no
// membership, and a member with no group. Groups made from templates belong to that food bank, but
// the templates form one catalogue that all tests share, so a test that adds one needs a key of
// its own.
class TemplateRoutes : public fixture::WorldTest<"perms"> {
 protected:
  static void SetUpTestSuite() {
    // Types and templates exist before the binary starts; its start-up walk then has nothing to do.
    world().seedPermissions();
    world().startServer({}, 90000);
  }
  static void TearDownTestSuite() { world().stopServer(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again here before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fb = world().setUpFoodbank({.name = uniqueName("Tpl FB ")});
    admin = world().volunteer({.userName = uniqueName("tpladmin")});
    world().membership(admin.id, fb, {.group = world().adminGroup(fb)});
    employee = world().volunteer({.userName = uniqueName("staff"), .employee = true});
    plain = world().volunteer({.userName = uniqueName("plain")});
    world().membership(plain.id, fb);
    adminSession = world().signIn(admin).session;
    employeeSession = world().signIn(employee).session;
    plainSession = world().signIn(plain).session;
  }
  std::string fbBase() const { return fmt::format("/api/{}/permissions", fb); }
  // Fetches the list anew on every call, so the entry shows the state after the latest request; an
  // entry taken earlier goes stale. An absent key gives null, on which a later get<bool>() throws
  // and so fails the test.
  json templateEntry(const std::string& key) {
    auto list = json::parse(world().client(adminSession).call("GET", fbBase() + "/templates").body);
    for (const auto& t : list) {
      if (t["templateKey"] == key) return t;
    }
    return nullptr;
  }

  int64_t fb = 0;
  fixture::Volunteer admin, employee, plain;
  std::string adminSession, employeeSession, plainSession;
};

TEST_F(TemplateRoutes, ListInstantiateAndNameClash) {
  auto list = world().client(adminSession).call("GET", fbBase() + "/templates");
  ASSERT_EQ(list.status, 200);
  // The catalogue may also hold templates made by other tests, so only the five seeded keys are
  // collected. They are compared in the order of the response, which makes this a check of the
  // sorting too.
  std::vector<std::string> seeded;
  for (const auto& t : json::parse(list.body)) {
    std::string key = t["templateKey"];
    if (key == "shopper" || key == "front-desk" || key == "general-volunteer" || key == "inventory-management" ||
        key == "outbound-transfers") {
      seeded.push_back(key);
      EXPECT_FALSE(t["instantiated"].get<bool>());
      // Before a group exists the field is left out altogether, not sent as null.
      EXPECT_FALSE(t.contains("groupID"));
    }
  }
  EXPECT_EQ(seeded, (std::vector<std::string>{"front-desk", "general-volunteer", "inventory-management",
                                              "outbound-transfers", "shopper"}));
  EXPECT_EQ(world().client(plainSession).call("GET", fbBase() + "/templates").status, 403);

  auto made = world().client(adminSession).call("POST", fbBase() + "/templates/shopper");
  ASSERT_EQ(made.status, 200) << made.body;
  auto group = json::parse(made.body);
  EXPECT_EQ(group["name"], "Shopper");
  EXPECT_EQ(group["templateKey"], "shopper");
  EXPECT_EQ(group["templateVersion"], 1);
  // Objects of ordered_json compare in insertion order, so mfaRequired has to come first here as
  // it does in the response.
  EXPECT_EQ(group["mfaDetails"], (json{{"mfaRequired", 0}, {"maxRemember", 14}}));
  EXPECT_EQ(group["permissions"].size(), 9u);
  // A template's allow of 1 is stored and returned as 2 in a group.
  for (const auto& p : group["permissions"]) EXPECT_EQ(p["value"], 2);
  auto entry = templateEntry("shopper");
  EXPECT_TRUE(entry["instantiated"].get<bool>());
  EXPECT_EQ(entry["groupID"], group["id"]);
  EXPECT_FALSE(entry["updateAvailable"].get<bool>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message = ?", fb,
                  fmt::format("Volunteer {} created permission group {} (Shopper) from template \"shopper\" v1 for "
                              "foodbank {}",
                              admin.id, group["id"].get<int64_t>(), fb)),
            1);

  // The clash is found by group name within the food bank, so the group made above is enough to
  // block a second one.
  auto again = world().client(adminSession).call("POST", fbBase() + "/templates/shopper");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body)["error"],
            "A permission group named \"Shopper\" already exists. Rename it first, or edit it directly.");
  auto gone = world().client(adminSession).call("POST", fbBase() + "/templates/no-such-template");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body)["error"], "That template no longer exists.");

  // A template allowing what the caller does not hold is refused to them.
  fixture::Volunteer lead = world().volunteer({.userName = uniqueName("lead")});
  // The lead's group allows type 36 alone, while general-volunteer allows two types, so at least
  // one of them is beyond what the lead holds.
  world().membership(lead.id, fb, {.group = world().permissionGroup(fb, "Leads", {36})});
  EXPECT_EQ(world().client(world().signIn(lead).session).call("POST", fbBase() + "/templates/general-volunteer").status,
            403);
}

TEST_F(TemplateRoutes, StaffChangeShowsAnUpdateAndResetBringsTheGroupBack) {
  // The key has to pass the kebab-case check on creation, so the prefixes must stay lowercase and
  // free of underscores.
  const std::string key = fmt::format("team-{}", uniqueName("k"));
  // The padded name and the order 20 before 3 are deliberate: the name comes back trimmed, and the
  // audit entry lists the types sorted, as [3,20].
  json body{{"templateKey", key},
            {"name", " " + key + " crew "},
            {"description", "d"},
            {"permissions", {{{"type_id", 20}, {"value", 1}}, {{"type_id", 3}, {"value", 1}}}}};
  // Full rights within a food bank do not reach the staff catalogue.
  EXPECT_EQ(world().client(adminSession).call("POST", "/api/employee/permission-templates", body).status, 403);
  auto created = world().client(employeeSession).call("POST", "/api/employee/permission-templates", body);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json::parse(created.body)["name"], key + " crew");
  EXPECT_EQ(json::parse(created.body)["version"], 1);
  // Staff changes belong to no food bank, so their audit rows carry a NULL foodbankID.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auditLog WHERE foodbankID IS NULL AND actionType = 'PERMISSION' AND message = ?",
            fmt::format("Quorvale employee {} created permission group template \"{}\" v1 granting [3,20]", employee.id,
                        key)),
      1);
  auto dup = world().client(employeeSession).call("POST", "/api/employee/permission-templates", body);
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(json::parse(dup.body)["error"], fmt::format("A template with the key \"{}\" already exists.", key));

  auto made = json::parse(world().client(adminSession).call("POST", fbBase() + "/templates/" + key).body);
  const int64_t groupID = made["id"];
  // The food bank adds a permission of its own to the group; a member holds an override on it.
  mustExec("INSERT INTO permissions (permissionType, value, foodbankID, groupID) VALUES (23, 2, ?, ?)", fb, groupID);
  // This member's request is there to fill the permission cache. Without it the key would be
  // absent anyway, and the check after the reset would prove nothing.
  fixture::Volunteer crew = world().volunteer({.userName = uniqueName("crew")});
  world().membership(crew.id, fb, {.group = groupID});
  EXPECT_EQ(world().client(world().signIn(crew).session).call("GET", fbBase() + "/foodbank").status, 403);  // cached

  // The same content in another order, with white space around the name: nothing changes.
  json same = body;
  same["permissions"] = {{{"type_id", 3}, {"value", 1}}, {{"type_id", 20}, {"value", 1}}};
  same["name"] = key + " crew  ";
  auto unchanged = world().client(employeeSession).call("PUT", "/api/employee/permission-templates/" + key, same);
  ASSERT_EQ(unchanged.status, 200);
  EXPECT_EQ(json::parse(unchanged.body)["version"], 1);
  EXPECT_FALSE(templateEntry(key)["updateAvailable"].get<bool>());

  // A real change: a deny entry added; version 2 and an update shown.
  json changed = body;
  changed["permissions"].push_back({{"type_id", 42}, {"value", -1}});
  auto updated = world().client(employeeSession).call("PUT", "/api/employee/permission-templates/" + key, changed);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json::parse(updated.body)["version"], 2);
  auto entry = templateEntry(key);
  EXPECT_TRUE(entry["updateAvailable"].get<bool>());
  // The group keeps the version it was made from, 1, while the template is now at 2; the reset
  // closes that gap.
  EXPECT_EQ(entry["groupTemplateVersion"], 1);

  auto reset = world().client(adminSession).call("POST", fmt::format("{}/groups/{}/reset", fbBase(), groupID));
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(json::parse(reset.body)["templateVersion"], 2);
  // The reset has to drop the cached answers of the group's members, or they would go on being
  // judged by the old permissions. The first assertion separates a failed Redis call from a key
  // that is absent.
  auto crewCached = core::RedisCheckIfKeyExists(accounts::permissionCacheKey(fb, crew.id));
  ASSERT_TRUE(crewCached);
  EXPECT_FALSE(*crewCached);
  // The template's deny of -1 takes the group weight and becomes -2.
  EXPECT_EQ(count("SELECT value FROM permissions WHERE groupID = ? AND permissionType = 42", groupID), -2);
  // Type 23 is not in the template, so the 2 the food bank gave it is reset to 0.
  EXPECT_EQ(count("SELECT value FROM permissions WHERE groupID = ? AND permissionType = 23", groupID), 0);
  entry = templateEntry(key);
  EXPECT_FALSE(entry["updateAvailable"].get<bool>());
  EXPECT_EQ(entry["groupTemplateVersion"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message LIKE ?", fb,
                  fmt::format("%to template \"{}\" v2 (was v1)%", key)),
            1);

  // The catalogue lists it; a deleted template can no longer be reset to.
  auto catalogue = world().client(employeeSession).call("GET", "/api/employee/permission-templates");
  ASSERT_EQ(catalogue.status, 200);
  EXPECT_NE(catalogue.body.find(key), std::string::npos);
  EXPECT_EQ(world().client(plainSession).call("GET", "/api/employee/permission-templates").status, 403);
  // The refused delete has to come before the real one, so that the 204 below shows the template
  // survived it. A repeated delete then finds nothing and gets 404.
  EXPECT_EQ(world().client(plainSession).call("DELETE", "/api/employee/permission-templates/" + key).status, 403);
  EXPECT_EQ(world().client(employeeSession).call("DELETE", "/api/employee/permission-templates/" + key).status, 204);
  EXPECT_EQ(world().client(employeeSession).call("DELETE", "/api/employee/permission-templates/" + key).status, 404);
  // The group outlives its template and still refers to it, hence 410. The Admin group below does
  // not come from a template and gets 400.
  EXPECT_EQ(world().client(adminSession).call("POST", fmt::format("{}/groups/{}/reset", fbBase(), groupID)).status,
            410);
  EXPECT_EQ(world()
                .client(adminSession)
                .call("POST", fmt::format("{}/groups/{}/reset", fbBase(), world().adminGroup(fb)))
                .status,
            400);
  // An update never creates: a valid body for a deleted key gets 404.
  EXPECT_EQ(world().client(employeeSession).call("PUT", "/api/employee/permission-templates/" + key, body).status, 404);
}

TEST_F(TemplateRoutes, StaffTemplateValidation) {
  struct Case {
    json body;
    std::string error;
  };
  // Builds the smallest body that is otherwise valid, so that each case breaks one rule and its
  // error can come from that rule alone. Every case is refused, so "ok-key" is never stored and
  // can be used again.
  auto withKey = [](const std::string& key) {
    return json{{"templateKey", key}, {"name", "N"}, {"permissions", {{{"type_id", 3}, {"value", 1}}}}};
  };
  const std::string kebab = "templateKey must be kebab-case (lowercase letters, digits, single hyphens)";
  std::vector<Case> cases;
  // The empty key gets the same message as a malformed one.
  for (const char* bad : {"Front-Desk", "front--desk", "-front", "front-", "front_desk", ""}) {
    cases.push_back({withKey(bad), kebab});
  }
  json noName = withKey("ok-key");
  // A name of blanks alone counts as missing.
  noName["name"] = "  ";
  cases.push_back({noName, "name is required"});
  json none = withKey("ok-key");
  none["permissions"] = json::array();
  cases.push_back({none, "a template must grant at least one permission"});
  auto withEntry = [&](int64_t id, int64_t value) {
    json b = withKey("ok-key");
    // The outer braces make an array of one entry; with one pair fewer this would be a plain
    // object.
    b["permissions"] = {{{"type_id", id}, {"value", value}}};
    return b;
  };
  cases.push_back({withEntry(21, 1), "permission 21 (Punch Clock) is deprecated and cannot be added to a template"});
  // 2 is the weight of an allow in a group's rows, and a template does not accept it.
  cases.push_back({withEntry(3, 2), "permission 3 (View Shifts) has value 2; templates use 1 (allow) or -1 (deny)"});
  cases.push_back({withEntry(106, 1), "unknown permission 106"});
  json twice = withKey("ok-key");
  // The two entries differ in value, which shows that the type id alone makes a duplicate.
  twice["permissions"] = {{{"type_id", 3}, {"value", 1}}, {{"type_id", 3}, {"value", -1}}};
  cases.push_back({twice, "permission 3 (View Shifts) is listed more than once"});
  for (const auto& c : cases) {
    auto res = world().client(employeeSession).call("POST", "/api/employee/permission-templates", c.body);
    EXPECT_EQ(res.status, 400) << c.body.dump();
    // Another status may come with a body that is not JSON; parsing it would throw and end the
    // loop before the remaining cases ran.
    if (res.status == 400) {
      EXPECT_EQ(json::parse(res.body)["error"], c.error) << c.body.dump();
    }
  }
  // Update does not check the key's form, but the body first.
  EXPECT_EQ(
      world().client(employeeSession).call("PUT", "/api/employee/permission-templates/No_Such", withKey("x")).status,
      404);
  // The same unknown key as above now gives 400, since the blank name is refused before the
  // template is looked up.
  EXPECT_EQ(world().client(employeeSession).call("PUT", "/api/employee/permission-templates/No_Such", noName).status,
            400);
  // Well-formed JSON that is a string and not an object is also a bad request.
  EXPECT_EQ(world().client(employeeSession).call("POST", "/api/employee/permission-templates", json("x")).status, 400);
}

}  // namespace
