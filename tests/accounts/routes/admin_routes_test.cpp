// The permission administration routes through the real binary: defaults, groups, second-factor
// rules, deletion, assignment and overrides, with the cache drops and audit entries they make.
#include "accounts/permission_check.h"
#include "core/redis.h"
#include "accounts/routes/perms_env.h"

namespace permstest {
namespace {

using json = nlohmann::ordered_json;

bool cached(int64_t fbID, int64_t volunteerID) {
  auto exists = core::RedisCheckIfKeyExists(accounts::permissionCacheKey(fbID, volunteerID));
  return exists && *exists;
}

int64_t auditCount(int64_t fbID, const std::string& message) {
  return count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message = ? AND actionType = 'PERMISSION'",
               fbID, message);
}

// A set-up food bank with an Admin, a helper whose group holds the administration permissions
// (35-38) and View Shifts but nothing else, and a member without a group.
class AdminRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fb = addSetUpFoodbank(uniqueName("Perm FB "));
    other = addSetUpFoodbank(uniqueName("Other FB "));
    admin = addVolunteer("admin");
    addMembership(admin, fb.ID, adminGroupID(fb.ID));
    helpersGroup = addGroup(fb.ID, "Helpers", {3, 35, 36, 37, 38});
    helper = addVolunteer("helper");
    addMembership(helper, fb.ID, helpersGroup);
    member = addVolunteer("member");
    addMembership(member, fb.ID);
    adminSession = sessionFor(admin);
    helperSession = sessionFor(helper);
    memberSession = sessionFor(member);
  }
  std::string base() const { return fmt::format("/api/{}/permissions", fb.ID); }

  foodbanks::FoodBank fb, other;
  int64_t admin = 0, helper = 0, member = 0, helpersGroup = 0;
  std::string adminSession, helperSession, memberSession;
};

TEST_F(AdminRoutes, DefaultsReadWriteAndTheCacheOfTheWholeFoodbank) {
  // Without permission 35 the member is refused, and the refusal is cached.
  EXPECT_EQ(call("GET", base() + "/foodbank", memberSession).status, 403);
  EXPECT_TRUE(cached(fb.ID, member));

  auto read = call("GET", base() + "/foodbank", adminSession);
  ASSERT_EQ(read.status, 200) << read.body;
  json stored = json::parse(read.body);
  ASSERT_EQ(stored.size(), accounts::PermissionCreationMap().size());
  for (const auto& p : stored) EXPECT_EQ(p["value"], -1);

  // The stored list sent back unchanged: 208, no audit entry, and still the whole cache dropped.
  EXPECT_EQ(call("POST", base() + "/foodbank", adminSession, stored).status, 208);
  EXPECT_FALSE(cached(fb.ID, member));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ?", fb.ID), 0);

  // Allowing 35 by default: the member is now served (the earlier refusal was dropped).
  EXPECT_EQ(call("GET", base() + "/foodbank", memberSession).status, 403);  // cached again
  json edited = stored;
  for (auto& p : edited) {
    if (p["type_id"] == accounts::PERMISSION_EDIT_FOODBANK_PERMISSIONS) p["value"] = 5;
  }
  // A type left out is written as 0 and counts as a change.
  json withoutFour = json::array();
  for (const auto& p : edited) {
    if (p["type_id"] != accounts::PERMISSION_CHECK_VOLUNTEER_TIME) withoutFour.push_back(p);
  }
  EXPECT_EQ(call("POST", base() + "/foodbank", adminSession, withoutFour).status, 202);
  EXPECT_EQ(count("SELECT value FROM permissions WHERE foodbankID = ? AND permissionType = 35 AND groupID IS NULL AND "
                  "userID IS NULL",
                  fb.ID),
            1);
  EXPECT_EQ(count("SELECT value FROM permissions WHERE foodbankID = ? AND permissionType = 4 AND groupID IS NULL AND "
                  "userID IS NULL",
                  fb.ID),
            0);
  EXPECT_EQ(auditCount(fb.ID, fmt::format("Volunteer {} updated 2 foodbank permission(s) for foodbank {}", admin, fb.ID)),
            1);
  EXPECT_EQ(call("GET", base() + "/foodbank", memberSession).status, 200);

  // A type named twice.
  json twice = json::array({{{"type_id", 3}, {"value", 1}}, {{"type_id", 3}, {"value", -1}}});
  EXPECT_EQ(call("POST", base() + "/foodbank", adminSession, twice).status, 409);
  EXPECT_EQ(call("POST", base() + "/foodbank", adminSession, json("not a list")).status, 400);
}

TEST_F(AdminRoutes, NobodyGrantsWhatTheyDoNotHold) {
  auto stored = json::parse(call("GET", base() + "/foodbank", helperSession).body);
  json withRemove = stored;
  for (auto& p : withRemove) {
    if (p["type_id"] == accounts::PERMISSION_REMOVE_VOLUNTEER) p["value"] = 1;
  }
  auto refused = call("POST", base() + "/foodbank", helperSession, withRemove);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("58"), std::string::npos) << refused.body;
  EXPECT_EQ(count("SELECT value FROM permissions WHERE foodbankID = ? AND permissionType = 58 AND groupID IS NULL AND "
                  "userID IS NULL",
                  fb.ID),
            -1);

  // Not as an override, for themselves or anyone, and not in a group.
  json grantRemove = json::array({{{"type_id", 58}, {"value", 1}}});
  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), helper), helperSession, grantRemove).status, 403);
  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), member), helperSession, grantRemove).status, 403);
  json group = json::array({{{"name", "Removers"}, {"permissions", grantRemove}}});
  EXPECT_EQ(call("POST", base() + "/groups", helperSession, group).status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Removers'", fb.ID), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE foodbankID = ? AND userID IS NOT NULL", fb.ID), 0);

  // What the helper holds, the helper may grant.
  json grantShifts = json::array({{{"type_id", 3}, {"value", 1}}});
  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), member), helperSession, grantShifts).status, 202);

  // Only a member of the Admin group puts someone into it.
  const int64_t adminGroup = adminGroupID(fb.ID);
  auto notAdmin = call("PUT", fmt::format("{}/{}/{}", base(), member, adminGroup), helperSession);
  EXPECT_EQ(notAdmin.status, 403);
  EXPECT_NE(notAdmin.body.find("Admin group"), std::string::npos);
  EXPECT_EQ(call("PUT", fmt::format("{}/{}/{}", base(), helper, adminGroup), helperSession).status, 403);
  EXPECT_EQ(call("PUT", fmt::format("{}/{}/{}", base(), member, adminGroup), adminSession).status, 204);
}

TEST_F(AdminRoutes, GroupListSaveIsAllOrNothing) {
  auto list = call("GET", base() + "/groups", adminSession);
  ASSERT_EQ(list.status, 200);
  json groups = json::parse(list.body);
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& g : groups) {
    if (g["name"] == "Helpers") {
      EXPECT_EQ(g["assignedVolunteerCount"], 1);
    }
  }

  // Changing a group's rows drops its members' cached answers.
  const std::string volunteerGroups = fmt::format("/api/{}/groups/volunteer", fb.ID);
  EXPECT_EQ(call("GET", volunteerGroups, helperSession).status, 403);
  json helpers = json::array({{{"id", helpersGroup},
                               {"name", "Helpers"},
                               {"permissions",
                                {{{"type_id", 3}, {"value", 1}},
                                 {{"type_id", 35}, {"value", 1}},
                                 {{"type_id", 36}, {"value", 1}},
                                 {{"type_id", 37}, {"value", 1}},
                                 {{"type_id", 38}, {"value", 1}},
                                 {{"type_id", 66}, {"value", 1}}}}}});
  EXPECT_EQ(call("POST", base() + "/groups", adminSession, helpers).status, 202);
  EXPECT_EQ(call("GET", volunteerGroups, helperSession).status, 200);

  // A new group is saved with its rows at group weight; a new group named "Admin" is left out.
  json save = json::array({{{"name", "Packers"}, {"description", "pack"}, {"permissions", {{{"type_id", 3}, {"value", 1}}}}},
                           {{"name", "Admin"}, {"permissions", json::array()}}});
  EXPECT_EQ(call("POST", base() + "/groups", adminSession, save).status, 202);
  const int64_t packers = count("SELECT id FROM permissionGroups WHERE foodbankID = ? AND name = 'Packers'", fb.ID);
  EXPECT_EQ(count("SELECT value FROM permissions WHERE groupID = ? AND permissionType = 3", packers), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Admin'", fb.ID), 1);
  EXPECT_EQ(auditCount(fb.ID, fmt::format("Volunteer {} updated 2 permission group(s) for foodbank {}", admin, fb.ID)),
            1);

  // A group of another food bank refuses the whole list before anything is saved.
  const int64_t foreign = adminGroupID(other.ID);
  json foreignList = json::array({{{"name", "Early"}, {"permissions", json::array()}},
                                  {{"id", foreign}, {"name", "Theirs"}, {"permissions", json::array()}}});
  EXPECT_EQ(call("POST", base() + "/groups", adminSession, foreignList).status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Early'", fb.ID), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message LIKE 'Rejected permission group "
                  "save by volunteer %'",
                  fb.ID),
            1);

  // A failure part way (the second group's second-factor rule is invalid) keeps none of the list.
  json halfBad = json::array({{{"name", "First Half"}, {"permissions", {{{"type_id", 3}, {"value", 1}}}}},
                              {{"id", packers}, {"name", "Packers"}, {"mfaDetails", {{"mfaRequired", 7}}}}});
  EXPECT_EQ(call("POST", base() + "/groups", adminSession, halfBad).status, 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'First Half'", fb.ID), 0);
}

TEST_F(AdminRoutes, SecondFactorRulesAndGroupDeletion) {
  EXPECT_EQ(call("PUT", fmt::format("{}/groups/{}/MFA", base(), helpersGroup), adminSession,
                 json{{"mfaRequired", 1}, {"maxRemember", 7}})
                .status,
            204);
  EXPECT_EQ(count("SELECT mfaSettings * 100 + mfaRememberDays FROM permissionGroups WHERE id = ?", helpersGroup), 107);
  EXPECT_EQ(call("PUT", fmt::format("{}/groups/{}/MFA", base(), adminGroupID(other.ID)), adminSession,
                 json{{"mfaRequired", 1}, {"maxRemember", 7}})
                .status,
            404);
  EXPECT_EQ(call("PUT", fmt::format("{}/groups/x/MFA", base()), adminSession, json::object()).status, 400);

  auto adminDelete = call("DELETE", fmt::format("{}/groups/{}", base(), adminGroupID(fb.ID)), adminSession);
  EXPECT_EQ(adminDelete.status, 403);
  EXPECT_EQ(json::parse(adminDelete.body), (json{{"error", "The Admin group cannot be deleted."}}));
  EXPECT_EQ(call("DELETE", fmt::format("{}/groups/{}", base(), adminGroupID(other.ID)), adminSession).status, 404);

  // Two members: both lose the group, their cached answers go.
  const int64_t second = addVolunteer("second");
  addMembership(second, fb.ID, helpersGroup);
  const std::string secondSession = sessionFor(second);
  EXPECT_EQ(call("GET", base() + "/foodbank", helperSession).status, 200);
  EXPECT_EQ(call("GET", base() + "/foodbank", secondSession).status, 200);
  ASSERT_TRUE(cached(fb.ID, helper));
  auto deleted = call("DELETE", fmt::format("{}/groups/{}", base(), helpersGroup), adminSession);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json::parse(deleted.body), (json{{"unassignedVolunteers", 2}}));
  EXPECT_FALSE(cached(fb.ID, helper));
  EXPECT_FALSE(cached(fb.ID, second));
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE permissionGroup = ?", helpersGroup), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE groupID = ?", helpersGroup), 0);
  EXPECT_EQ(call("GET", base() + "/foodbank", helperSession).status, 403);
  EXPECT_EQ(auditCount(fb.ID, fmt::format("Volunteer {} deleted permission group {} (Helpers) for foodbank {}, "
                                          "unassigning 2 volunteer(s)",
                                          admin, helpersGroup, fb.ID)),
            1);
}

TEST_F(AdminRoutes, AssignmentAndOverrides) {
  // The member is refused, then assigned to the helpers' group, then served.
  EXPECT_EQ(call("GET", base() + "/foodbank", memberSession).status, 403);
  ASSERT_TRUE(cached(fb.ID, member));
  EXPECT_EQ(call("PUT", fmt::format("{}/{}/{}", base(), member, helpersGroup), adminSession).status, 204);
  EXPECT_FALSE(cached(fb.ID, member));
  EXPECT_EQ(call("GET", base() + "/foodbank", memberSession).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message = ? AND entityRefs LIKE ?", fb.ID,
                  fmt::format("Volunteer {} assigned volunteer {} to permission group {} in foodbank {}", admin, member,
                              helpersGroup, fb.ID),
                  fmt::format("%{}%", member)),
            1);
  EXPECT_EQ(call("PUT", fmt::format("{}/{}/0", base(), member), adminSession).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND permissionGroup IS NULL", member),
            1);
  EXPECT_EQ(call("PUT", fmt::format("{}/{}/{}", base(), member, adminGroupID(other.ID)), adminSession).status, 403);

  // The ":userID" routes check the user first.
  const int64_t outsider = addVolunteer("outsider");
  for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"GET", "/override"}, {"POST", ""}, {"PUT", "/0"}}) {
    EXPECT_EQ(call(method, fmt::format("{}/abc{}", base(), suffix), adminSession, json::array()).status, 400);
    EXPECT_EQ(call(method, fmt::format("{}/{}{}", base(), outsider, suffix), adminSession, json::array()).status, 403);
  }

  // An override decides alone; reading the overrides shows 0 where there is none.
  EXPECT_EQ(call("GET", base() + "/foodbank", memberSession).status, 403);
  json allow35 = json::array({{{"type_id", 35}, {"value", 1}}});
  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), member), adminSession, allow35).status, 202);
  EXPECT_EQ(call("GET", base() + "/foodbank", memberSession).status, 200);
  auto overrides = json::parse(call("GET", fmt::format("{}/{}/override", base(), member), adminSession).body);
  auto effective = json::parse(call("GET", fmt::format("{}/{}", base(), member), adminSession).body);
  auto valueOf = [](const json& list, int64_t type) {
    for (const auto& p : list) {
      if (p["type_id"] == type) return p["value"].get<int64_t>();
    }
    return int64_t{-99};
  };
  EXPECT_EQ(valueOf(overrides, 35), 4);
  EXPECT_EQ(valueOf(overrides, 3), 0);
  EXPECT_EQ(valueOf(effective, 35), 3);
  EXPECT_EQ(valueOf(effective, 3), -1);
  json twice = json::array({{{"type_id", 3}, {"value", 1}}, {{"type_id", 3}, {"value", 1}}});
  EXPECT_EQ(call("POST", fmt::format("{}/{}", base(), member), adminSession, twice).status, 500);

  // The member reads their own permissions without any permission step.
  auto mine = call("GET", base() + "/mine", memberSession);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(valueOf(json::parse(mine.body), 35), 3);
}

TEST_F(AdminRoutes, TypeAndCategoryListings) {
  auto types = call("GET", "/api/permissions/types", memberSession);
  ASSERT_EQ(types.status, 200);
  auto list = json::parse(types.body);
  EXPECT_EQ(list.size(), accounts::PermissionCreationMap().size());
  for (const auto& t : list) EXPECT_EQ(t.contains("deprecated"), t["type_id"] == 21) << t.dump();
  auto cats = call("GET", "/api/permissions/categories", memberSession);
  ASSERT_EQ(cats.status, 200);
  EXPECT_EQ(json::parse(cats.body).size(), 16u);
  EXPECT_EQ(json::parse(cats.body)[0]["key"], "shifts-volunteer");
  EXPECT_EQ(call("GET", "/api/permissions/types", "").status, 401);
}

}  // namespace
}  // namespace permstest
