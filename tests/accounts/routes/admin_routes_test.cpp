// The permission administration routes through the real binary: defaults, groups, second-factor
// rules, deletion, assignment and overrides, with the cache drops and audit entries they make.
#include <thread>

#include "accounts/permission_check.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/race.h"
#include "support/sql.h"

namespace {

using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

using json = nlohmann::ordered_json;

// True only if Redis answered and the key is there; a failed call counts as not cached.
bool cached(int64_t fbID, int64_t volunteerID) {
  auto exists = core::RedisCheckIfKeyExists(accounts::permissionCacheKey(fbID, volunteerID));
  return exists && *exists;
}

// The message is compared as a whole, so the ids and numbers quoted in it are checked along with
// its wording.
int64_t auditCount(int64_t fbID, const std::string& message) {
  return count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message = ? AND actionType = 'PERMISSION'",
               fbID, message);
}

// A set-up food bank with an Admin, a helper whose group holds the administration permissions
// (35-38) and View Shifts but nothing else, and a member without a group.
class AdminRoutes : public fixture::WorldTest<"perms"> {
 protected:
  // Runs once for the suite: the tests share one server and one schema and keep apart by creating
  // their own food banks and volunteers in SetUp.
  static void SetUpTestSuite() {
    // Types and templates exist before the binary starts; its start-up walk then has nothing to do.
    world().seedPermissions();
    world().startServer({}, 90000);
  }
  static void TearDownTestSuite() { world().stopServer(); }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fb = world().setUpFoodbank({.name = uniqueName("Perm FB ")});
    // Exists for its Admin group, a valid group id that routes of the first food bank must not
    // accept.
    other = world().setUpFoodbank({.name = uniqueName("Other FB ")});
    admin = world().volunteer({.userName = uniqueName("admin")});
    world().membership(admin.id, fb, {.group = world().adminGroup(fb)});
    // With 35 to 38 the helper may use the administration routes, so a refusal to grant something
    // comes from the rule on what the helper holds, not from lacking access to the route.
    helpersGroup = world().permissionGroup(fb, "Helpers", {3, 35, 36, 37, 38});
    helper = world().volunteer({.userName = uniqueName("helper")});
    world().membership(helper.id, fb, {.group = helpersGroup});
    member = world().volunteer({.userName = uniqueName("member")});
    world().membership(member.id, fb);
    adminSession = world().signIn(admin).session;
    helperSession = world().signIn(helper).session;
    memberSession = world().signIn(member).session;
  }
  // Built from fb at each call, so it is meaningful only once SetUp has created the food bank.
  std::string base() const { return fmt::format("/api/{}/permissions", fb); }

  int64_t fb = 0, other = 0;
  fixture::Volunteer admin, helper, member;
  int64_t helpersGroup = 0;
  std::string adminSession, helperSession, memberSession;
};

TEST_F(AdminRoutes, DefaultsReadWriteAndTheCacheOfTheWholeFoodbank) {
  // Without permission 35 the member is refused, and the refusal is cached.
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 403);
  // Needed as a starting point: the later check that the entry is gone means something only if it
  // was there.
  EXPECT_TRUE(cached(fb, member.id));

  auto read = world().client(adminSession).call("GET", base() + "/foodbank");
  ASSERT_EQ(read.status, 200) << read.body;
  json stored = json::parse(read.body);
  ASSERT_EQ(stored.size(), accounts::PermissionCreationMap().size());
  // A new food bank has a row for each permission type, and each default starts at -1.
  for (const auto& p : stored) EXPECT_EQ(p["value"], -1);

  // The stored list sent back unchanged: 208, no audit entry, and still the whole cache dropped.
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/foodbank", stored).status, 208);
  EXPECT_FALSE(cached(fb, member.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ?", fb), 0);

  // Allowing 35 by default: the member is now served (the earlier refusal was dropped).
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 403);  // cached again
  json edited = stored;
  for (auto& p : edited) {
    // The value sent is 5 while the row read back below is 1, so the route stores its own weight
    // for a food bank default and not the number it is given.
    if (p["type_id"] == accounts::PERMISSION_EDIT_FOODBANK_PERMISSIONS) p["value"] = 5;
  }
  // A type left out is written as 0 and counts as a change.
  json withoutFour = json::array();
  for (const auto& p : edited) {
    if (p["type_id"] != accounts::PERMISSION_CHECK_VOLUNTEER_TIME) withoutFour.push_back(p);
  }
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/foodbank", withoutFour).status, 202);
  // Rows with neither a group nor a user are the food bank's defaults; without both NULL
  // conditions the query could pick up the helpers' group row for the same type.
  EXPECT_EQ(count("SELECT value FROM permissions WHERE foodbankID = ? AND permissionType = 35 AND groupID IS NULL AND "
                  "userID IS NULL",
                  fb),
            1);
  EXPECT_EQ(count("SELECT value FROM permissions WHERE foodbankID = ? AND permissionType = 4 AND groupID IS NULL AND "
                  "userID IS NULL",
                  fb),
            0);
  // Two changes are counted: 35 goes from -1 to 1, and 4, left out of the list, from -1 to 0. The
  // other types were sent as they were stored and do not count.
  EXPECT_EQ(auditCount(fb, fmt::format("Volunteer {} updated 2 foodbank permission(s) for foodbank {}", admin.id, fb)),
            1);
  // The member has no group and no override, so being served takes both the new default and the
  // removal of the refusal cached just before.
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 200);

  // A type named twice.
  json twice = json::array({{{"type_id", 3}, {"value", 1}}, {{"type_id", 3}, {"value", -1}}});
  // The two entries for type 3 contradict each other, and the list is refused with 409 rather than
  // letting one of them win.
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/foodbank", twice).status, 409);
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/foodbank", json("not a list")).status, 400);
}

TEST_F(AdminRoutes, NobodyGrantsWhatTheyDoNotHold) {
  // The helper can read this list because the group holds 35.
  auto stored = json::parse(world().client(helperSession).call("GET", base() + "/foodbank").body);
  json withRemove = stored;
  for (auto& p : withRemove) {
    if (p["type_id"] == accounts::PERMISSION_REMOVE_VOLUNTEER) p["value"] = 1;
  }
  auto refused = world().client(helperSession).call("POST", base() + "/foodbank", withRemove);
  EXPECT_EQ(refused.status, 403);
  // The refusal names the permission type that may not be granted.
  EXPECT_NE(refused.body.find("58"), std::string::npos) << refused.body;
  // The row still holds its starting value of -1, so the refused list changed nothing for this
  // type.
  EXPECT_EQ(count("SELECT value FROM permissions WHERE foodbankID = ? AND permissionType = 58 AND groupID IS NULL AND "
                  "userID IS NULL",
                  fb),
            -1);

  // Not as an override, for themselves or anyone, and not in a group.
  json grantRemove = json::array({{{"type_id", 58}, {"value", 1}}});
  // Sent for the helper's own id first: being the target gives no extra right.
  EXPECT_EQ(world().client(helperSession).call("POST", fmt::format("{}/{}", base(), helper.id), grantRemove).status,
            403);
  EXPECT_EQ(world().client(helperSession).call("POST", fmt::format("{}/{}", base(), member.id), grantRemove).status,
            403);
  json group = json::array({{{"name", "Removers"}, {"permissions", grantRemove}}});
  EXPECT_EQ(world().client(helperSession).call("POST", base() + "/groups", group).status, 403);
  // The group itself must be missing too, not just its permission row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Removers'", fb), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE foodbankID = ? AND userID IS NOT NULL", fb), 0);

  // What the helper holds, the helper may grant.
  json grantShifts = json::array({{{"type_id", 3}, {"value", 1}}});
  // Type 3 comes to the helper through the group, which is enough to pass it on to someone else.
  EXPECT_EQ(world().client(helperSession).call("POST", fmt::format("{}/{}", base(), member.id), grantShifts).status,
            202);

  // Only a member of the Admin group puts someone into it.
  const int64_t adminGroup = world().adminGroup(fb);
  // Holding all the administration permissions is not enough here, since the Admin group would
  // hand over rights the helper lacks.
  auto notAdmin = world().client(helperSession).call("PUT", fmt::format("{}/{}/{}", base(), member.id, adminGroup));
  EXPECT_EQ(notAdmin.status, 403);
  EXPECT_NE(notAdmin.body.find("Admin group"), std::string::npos);
  EXPECT_EQ(world().client(helperSession).call("PUT", fmt::format("{}/{}/{}", base(), helper.id, adminGroup)).status,
            403);
  // The same assignment succeeds for an admin, so the refusals above depended on who asked.
  EXPECT_EQ(world().client(adminSession).call("PUT", fmt::format("{}/{}/{}", base(), member.id, adminGroup)).status,
            204);
}

TEST_F(AdminRoutes, GroupListSaveIsAllOrNothing) {
  auto list = world().client(adminSession).call("GET", base() + "/groups");
  ASSERT_EQ(list.status, 200);
  json groups = json::parse(list.body);
  // A food bank that has been set up brings its Admin group; Helpers was added in SetUp.
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& g : groups) {
    if (g["name"] == "Helpers") {
      EXPECT_EQ(g["assignedVolunteerCount"], 1);
    }
  }

  // Changing a group's rows drops its members' cached answers.
  const std::string volunteerGroups = fmt::format("/api/{}/groups/volunteer", fb);
  // The helper's group lacks 66 at this point. The request also leaves a cached refusal that the
  // save below has to drop.
  EXPECT_EQ(world().client(helperSession).call("GET", volunteerGroups).status, 403);
  // Sends the group's complete permission list, the five it already has plus 66, as a saved list
  // replaces what the group holds only as far as the test shows: 66 must be allowed afterwards.
  json helpers = json::array({{{"id", helpersGroup},
                               {"name", "Helpers"},
                               {"permissions",
                                {{{"type_id", 3}, {"value", 1}},
                                 {{"type_id", 35}, {"value", 1}},
                                 {{"type_id", 36}, {"value", 1}},
                                 {{"type_id", 37}, {"value", 1}},
                                 {{"type_id", 38}, {"value", 1}},
                                 {{"type_id", 66}, {"value", 1}}}}}});
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/groups", helpers).status, 202);
  EXPECT_EQ(world().client(helperSession).call("GET", volunteerGroups).status, 200);

  // A new group is saved with its rows at group weight; a new group named "Admin" is left out.
  json save = json::array({{{"name", "Packers"}, {"description", "pack"}, {"permissions", {{{"type_id", 3}, {"value", 1}}}}},
                           {{"name", "Admin"}, {"permissions", json::array()}}});
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/groups", save).status, 202);
  // The new group's id is not taken from the answer but looked up by name; it is used again for
  // the half-bad list below.
  const int64_t packers = count("SELECT id FROM permissionGroups WHERE foodbankID = ? AND name = 'Packers'", fb);
  // The value sent was 1 and the stored one is 2: rows of a group carry a different weight from
  // food bank defaults, which are stored as 1.
  EXPECT_EQ(count("SELECT value FROM permissions WHERE groupID = ? AND permissionType = 3", packers), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Admin'", fb), 1);
  // The entry counts the groups sent, so it says 2 although the one named Admin was not created.
  EXPECT_EQ(auditCount(fb, fmt::format("Volunteer {} updated 2 permission group(s) for foodbank {}", admin.id, fb)), 1);

  // A group of another food bank refuses the whole list before anything is saved.
  const int64_t foreign = world().adminGroup(other);
  json foreignList = json::array({{{"name", "Early"}, {"permissions", json::array()}},
                                  {{"id", foreign}, {"name", "Theirs"}, {"permissions", json::array()}}});
  // The valid group Early stands first in the list, so its absence afterwards shows that ownership
  // was checked for the whole list before the first write.
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/groups", foreignList).status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Early'", fb), 0);
  // The refused save still leaves its own audit entry, although none of the groups was saved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message LIKE 'Rejected permission group "
                  "save by volunteer %'",
                  fb),
            1);

  // A failure part way (the second group's second-factor rule is invalid) keeps none of the list.
  json halfBad = json::array({{{"name", "First Half"}, {"permissions", {{{"type_id", 3}, {"value", 1}}}}},
                              {{"id", packers}, {"name", "Packers"}, {"mfaDetails", {{"mfaRequired", 7}}}}});
  EXPECT_EQ(world().client(adminSession).call("POST", base() + "/groups", halfBad).status, 500);
  // The first group was valid and came before the one that fails, so it must be undone together
  // with the rest.
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'First Half'", fb), 0);
}

TEST_F(AdminRoutes, SecondFactorRulesAndGroupDeletion) {
  // Signed in before the helpers' group asks for a second factor.
  fixture::Volunteer second = world().volunteer({.userName = uniqueName("second")});
  const std::string secondSession = world().signIn(second).session;
  EXPECT_EQ(world()
                .client(adminSession)
                .call("PUT", fmt::format("{}/groups/{}/MFA", base(), helpersGroup),
                      json{{"mfaRequired", 1}, {"maxRemember", 7}})
                .status,
            204);
  // Checks two columns with one number: setting 1 times 100 plus 7 days gives 107.
  EXPECT_EQ(count("SELECT mfaSettings * 100 + mfaRememberDays FROM permissionGroups WHERE id = ?", helpersGroup), 107);
  // A group of another food bank is treated as not found, both here and in the deletion below.
  EXPECT_EQ(world()
                .client(adminSession)
                .call("PUT", fmt::format("{}/groups/{}/MFA", base(), world().adminGroup(other)),
                      json{{"mfaRequired", 1}, {"maxRemember", 7}})
                .status,
            404);
  EXPECT_EQ(world().client(adminSession).call("PUT", fmt::format("{}/groups/x/MFA", base()), json::object()).status,
            400);

  auto adminDelete =
      world().client(adminSession).call("DELETE", fmt::format("{}/groups/{}", base(), world().adminGroup(fb)));
  EXPECT_EQ(adminDelete.status, 403);
  EXPECT_EQ(json::parse(adminDelete.body), (json{{"error", "The Admin group cannot be deleted."}}));
  EXPECT_EQ(world()
                .client(adminSession)
                .call("DELETE", fmt::format("{}/groups/{}", base(), world().adminGroup(other)))
                .status,
            404);

  // Two members: both lose the group, their cached answers go.
  world().membership(second.id, fb, {.group = helpersGroup});
  // Besides filling both caches for the checks that follow, this shows that sessions opened before
  // the second-factor rule are still served.
  EXPECT_EQ(world().client(helperSession).call("GET", base() + "/foodbank").status, 200);
  EXPECT_EQ(world().client(secondSession).call("GET", base() + "/foodbank").status, 200);
  ASSERT_TRUE(cached(fb, helper.id));
  auto deleted = world().client(adminSession).call("DELETE", fmt::format("{}/groups/{}", base(), helpersGroup));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The two are the helper from SetUp and the volunteer added in this test.
  EXPECT_EQ(json::parse(deleted.body), (json{{"unassignedVolunteers", 2}}));
  EXPECT_FALSE(cached(fb, helper.id));
  EXPECT_FALSE(cached(fb, second.id));
  // No membership may keep pointing to the deleted group, and no permission row of it may remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE permissionGroup = ?", helpersGroup), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE groupID = ?", helpersGroup), 0);
  // Without the group nothing grants 35 any more. With the cached answer gone, the refusal is
  // worked out afresh.
  EXPECT_EQ(world().client(helperSession).call("GET", base() + "/foodbank").status, 403);
  EXPECT_EQ(auditCount(fb, fmt::format("Volunteer {} deleted permission group {} (Helpers) for foodbank {}, "
                                       "unassigning 2 volunteer(s)",
                                       admin.id, helpersGroup, fb)),
            1);
}

// A member assigned to the group while its deletion waits for that assignment to commit is counted
// among those the deletion unassigns, and its cached answer is dropped with the others'.
TEST_F(AdminRoutes, AGroupDeletionCountsAMemberAssignedMeanwhile) {
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 403);
  // Makes sure there is an entry for the deletion to drop; otherwise the check at the end would
  // prove nothing.
  ASSERT_TRUE(cached(fb, member.id));
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  auto assign = (*db)->Begin();
  ASSERT_TRUE(assign);
  // Left uncommitted, this update keeps the member's row locked, so the deletion has to wait when
  // it reaches that row.
  ASSERT_TRUE(assign->Exec(fmt::format("UPDATE `{}`.volunteer_foodbanks SET permissionGroup = ? WHERE volunteerID = ? "
                                       "AND foodbankID = ?",
                                       world().schema()),
                           helpersGroup, member.id, fb));
  testsupport::HttpResponse deleted;
  // The request blocks until the commit below, so it needs a thread of its own. Its response is
  // written there and read only after the join.
  std::thread deleter([&] {
    deleted = world().client(adminSession).call("DELETE", fmt::format("{}/groups/{}", base(), helpersGroup));
  });
  // The result is kept and asserted only after the join, because leaving the test while the thread
  // is still joinable would end the whole process. It confirms that the deletion really was
  // waiting on the lock.
  const bool waited = testsupport::awaitRowLockWait(world().schema(), "volunteer_foodbanks");
  ASSERT_TRUE(assign->Commit());
  deleter.join();
  ASSERT_TRUE(waited);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // Counts the helper and the member assigned meanwhile. A count taken before the assignment was
  // committed would have given 1.
  EXPECT_EQ(json::parse(deleted.body), (json{{"unassignedVolunteers", 2}}));
  EXPECT_FALSE(cached(fb, member.id));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM `{}`.volunteer_foodbanks WHERE permissionGroup = ?", world().schema()),
                  helpersGroup),
            0);
}

TEST_F(AdminRoutes, AssignmentAndOverrides) {
  // The member is refused, then assigned to the helpers' group, then served.
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 403);
  ASSERT_TRUE(cached(fb, member.id));
  EXPECT_EQ(world().client(adminSession).call("PUT", fmt::format("{}/{}/{}", base(), member.id, helpersGroup)).status,
            204);
  EXPECT_FALSE(cached(fb, member.id));
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 200);
  // Besides the message, the entry must refer to the assigned volunteer: with id 42 the pattern is
  // %42%, found anywhere in entityRefs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auditLog WHERE foodbankID = ? AND message = ? AND entityRefs LIKE ?", fb,
                  fmt::format("Volunteer {} assigned volunteer {} to permission group {} in foodbank {}", admin.id,
                              member.id, helpersGroup, fb),
                  fmt::format("%{}%", member.id)),
            1);
  // Group 0 means no group. It is stored as NULL, which the next check relies on.
  EXPECT_EQ(world().client(adminSession).call("PUT", fmt::format("{}/{}/0", base(), member.id)).status, 204);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND permissionGroup IS NULL", member.id),
      1);
  // On this route a group of another food bank gives 403, unlike the group routes, which answer
  // 404.
  EXPECT_EQ(world()
                .client(adminSession)
                .call("PUT", fmt::format("{}/{}/{}", base(), member.id, world().adminGroup(other)))
                .status,
            403);

  // The ":userID" routes check the user first.
  fixture::Volunteer outsider = world().volunteer({.userName = uniqueName("outsider")});
  // Tries the routes under a user id with each method: a malformed id must give 400 and a
  // volunteer outside the food bank 403.
  for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"GET", "/override"}, {"POST", ""}, {"PUT", "/0"}}) {
    EXPECT_EQ(world().client(adminSession).call(method, fmt::format("{}/abc{}", base(), suffix), json::array()).status,
              400);
    EXPECT_EQ(world()
                  .client(adminSession)
                  .call(method, fmt::format("{}/{}{}", base(), outsider.id, suffix), json::array())
                  .status,
              403);
  }

  // An override decides alone; reading the overrides shows 0 where there is none.
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 403);
  json allow35 = json::array({{{"type_id", 35}, {"value", 1}}});
  EXPECT_EQ(world().client(adminSession).call("POST", fmt::format("{}/{}", base(), member.id), allow35).status, 202);
  // The member has no group now and was refused just before, so this also shows that saving the
  // override dropped the cached refusal.
  EXPECT_EQ(world().client(memberSession).call("GET", base() + "/foodbank").status, 200);
  auto overrides =
      json::parse(world().client(adminSession).call("GET", fmt::format("{}/{}/override", base(), member.id)).body);
  auto effective = json::parse(world().client(adminSession).call("GET", fmt::format("{}/{}", base(), member.id)).body);
  auto valueOf = [](const json& list, int64_t type) {
    for (const auto& p : list) {
      if (p["type_id"] == type) return p["value"].get<int64_t>();
    }
    // A value none of the checks expects, so a type missing from a list fails instead of passing
    // for 0 or -1.
    return int64_t{-99};
  };
  // The two listings use different values for the same permission. Type 35, allowed by the
  // override, reads 4 among the overrides and 3 in the effective list; type 3, with no override,
  // reads 0 and -1.
  EXPECT_EQ(valueOf(overrides, 35), 4);
  EXPECT_EQ(valueOf(overrides, 3), 0);
  EXPECT_EQ(valueOf(effective, 35), 3);
  EXPECT_EQ(valueOf(effective, 3), -1);
  // Both entries agree this time and the list is still refused. This route answers 500, where the
  // list of food bank defaults gives 409.
  json twice = json::array({{{"type_id", 3}, {"value", 1}}, {{"type_id", 3}, {"value", 1}}});
  EXPECT_EQ(world().client(adminSession).call("POST", fmt::format("{}/{}", base(), member.id), twice).status, 500);

  // The member reads their own permissions without any permission step.
  auto mine = world().client(memberSession).call("GET", base() + "/mine");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(valueOf(json::parse(mine.body), 35), 3);
}

TEST_F(AdminRoutes, TypeAndCategoryListings) {
  auto types = world().client(memberSession).call("GET", "/api/permissions/types");
  ASSERT_EQ(types.status, 200);
  auto list = json::parse(types.body);
  EXPECT_EQ(list.size(), accounts::PermissionCreationMap().size());
  // Comparing the two truth values checks both directions: type 21 must have the deprecated key,
  // and no other type may have it.
  for (const auto& t : list) EXPECT_EQ(t.contains("deprecated"), t["type_id"] == 21) << t.dump();
  auto cats = world().client(memberSession).call("GET", "/api/permissions/categories");
  ASSERT_EQ(cats.status, 200);
  EXPECT_EQ(json::parse(cats.body).size(), 16u);
  // The first entry is named as well, so the listing's order matters at least at its start.
  EXPECT_EQ(json::parse(cats.body)[0]["key"], "shifts-volunteer");
  // The listings ask for no particular permission, as the member without a group is served, but
  // they do need a session.
  EXPECT_EQ(world().client("").call("GET", "/api/permissions/types").status, 401);
}

}  // namespace
