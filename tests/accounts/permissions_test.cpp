// The permission model and its storage against the real MariaDB; the check through the
// middlewares with Redis switched off (the cache has its own tests).
#include <algorithm>
#include <atomic>
#include <set>

#include "accounts/permission_check.h"
#include "accounts/permission_setup.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "support/fixture.h"
#include "support/sql.h"
#include "support/unique_name.h"
#include "support/process_redis.h"
#include "support/recording_writer.h"

namespace {

using accounts::Permission;
using accounts::PERMISSION_ID;
using testsupport::count;
using testsupport::mustExec;

using testsupport::uniqueName;

// Builds a list entry; row id 0 stands for an entry that has no stored row yet.
Permission perm(PERMISSION_ID type, int64_t value, int64_t rowID = 0) {
  Permission p;
  p.TypeID = type;
  p.Value = value;
  p.ID = rowID;
  return p;
}

TEST(PermissionModel, BuiltInTableAndCategories) {
  const auto& table = accounts::PermissionCreationMap();
  EXPECT_EQ(table.size(), 116u);
  for (PERMISSION_ID unassigned : {0, 106, 107, 108, 114, 121}) EXPECT_FALSE(table.contains(unassigned));
  EXPECT_EQ(table.at(58).Desc, "Allows user to remove other volunteers, THIS IS A DANGEROUS PERMISSION.");
  EXPECT_EQ(table.at(accounts::PERMISSION_MANAGE_ONLINE_ORDERING_SETTINGS).Name, "Manage Online Ordering Settings");
  for (const auto& [id, t] : table) {
    EXPECT_EQ(t.TypeID, id);
    EXPECT_FALSE(t.Desc.empty()) << id;
  }

  auto cats = accounts::PermissionCategories();
  ASSERT_EQ(cats.size(), 16u);
  EXPECT_EQ(cats.front().Key, "shifts-volunteer");
  EXPECT_EQ(cats.back().Key, "permissions-security");
  std::map<PERMISSION_ID, int> seen;
  for (const auto& c : cats) {
    // Within a category, reads must come before writes: read, write passes, while write, read
    // fails at the second member. The flag starts afresh for each category.
    bool writes = false;
    for (const auto& m : c.Members) {
      ++seen[m.PermID];
      if (m.Access == accounts::CategoryAccess::Write) writes = true;
      EXPECT_FALSE(writes && m.Access == accounts::CategoryAccess::Read) << c.Key << ": read after write";
    }
  }
  // Type 21 is the one id that may be missing from the categories, and it must be missing; the
  // loop below asks every other type in the table to appear at least once.
  EXPECT_FALSE(seen.contains(21));
  for (const auto& [id, t] : table) {
    if (id != 21) {
      // Indexing adds a zero for a type no category lists, so a gap shows up as a failed
      // comparison with its id and not as an exception.
      EXPECT_GE(seen[id], 1) << id;
    }
  }
  for (PERMISSION_ID twice : {3, 20, 31, 42, 43, 45, 77, 86}) EXPECT_EQ(seen[twice], 2) << twice;
  // ordered_json keeps insertion order, so the comparison fixes the order of the keys as well as
  // their values.
  auto j = nlohmann::ordered_json(cats[0]);
  EXPECT_EQ(j.dump(), R"j({"key":"shifts-volunteer","name":"Shifts (Volunteer)",)j"
                      R"j("desc":"Browse available shifts and sign up.",)j"
                      R"j("members":[{"type_id":3,"access":"read"},{"type_id":20,"access":"write"}]})j");
}

TEST(PermissionModel, WeightedValues) {
  // Only the sign of the requested value counts; its size comes from the level: 1 for a default, 2
  // for a group, 4 for a user. So -7 with group 9 becomes -2, and 3 with user 4 becomes 4. The ids
  // serve only to show which level is meant, zero stays zero, and giving both ids is an error.
  struct Case {
    int64_t requested;
    std::optional<int64_t> group, user;
    std::optional<int64_t> want;  // none: the error
  };
  const Case cases[] = {
      {5, {}, {}, 1}, {-7, 9, {}, -2}, {3, {}, 4, 4}, {0, {}, 4, 0}, {-1, {}, {}, -1}, {1, 9, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = accounts::CalculatePermissoinValue(c.requested, c.group, c.user);
    if (c.want) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *c.want) << c.requested;
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, "user and group can not both be set");
    }
  }
}

TEST(PermissionModel, EditedListIntoRowChanges) {
  auto oldMap = *accounts::convertPermissionsArrayToMap({perm(1, 2, 10), perm(2, -2, 11), perm(3, 0, 12)});
  // 1: +2 stored, +1 wanted -> listed with its row; 2: unchanged; 3: dropped -> 0 again;
  // 4: new with a stray row id -> cleared; 5: new and neutral -> nothing.
  auto newMap =
      *accounts::convertPermissionsArrayToMap({perm(1, 1, 99), perm(2, -2), perm(4, -1, 11), perm(5, 0)});
  // Entries are matched by type and compared by value, not by row id: type 2 comes without its row
  // id 11 and still counts as unchanged, and type 1 is reported with stored row 10, not the 99 it
  // was sent with.
  auto changes = accounts::calculatePermissionsToUpdate(oldMap, newMap);
  // Keyed by type, so the test does not depend on the order in which changes are listed.
  std::map<PERMISSION_ID, std::pair<int64_t, int64_t>> got;  // type -> (row id, value)
  for (const auto& p : changes) got[p.TypeID] = {p.ID, p.Value};
  EXPECT_EQ(got, (std::map<PERMISSION_ID, std::pair<int64_t, int64_t>>{{1, {10, 1}}, {3, {12, 0}}, {4, {0, -1}}}));

  // The two entries for type 7 contradict each other; the whole list is refused instead of letting
  // the first or last one win.
  auto dup = accounts::convertPermissionsArrayToMap({perm(7, 1), perm(7, -1)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate permissions detected for permission type 7");
}

// ---- Against the database ------------------------------------------------------------------------

class PermissionsDB : public fixture::WorldTest<"accounts"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // The base SetUp can skip or fail without ending this function, so the rest must not run on a
    // world that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    redis_.emplace();
    // With a cache in play, a check repeated after a test changes rows could return the earlier
    // answer; the tests below do ask for the same type several times.
    ASSERT_TRUE(redis_->Use(std::nullopt));  // these tests see the database only
    auto st = accounts::CreateNewPermissions();
    ASSERT_TRUE(st) << st.error().message;
    fb_ = world().foodbank({.name = uniqueName("Perm")});
  }
  void TearDown() override { redis_.reset(); }

  // Writes the group row directly, without the checks that Upsert makes on the second-factor
  // settings. The defaults of 0 ask for no second factor.
  int64_t addGroup(std::string_view name, int64_t mfa = 0, int64_t days = 0) {
    return mustExec("INSERT INTO permissionGroups (foodbankID, name, description, mfaSettings, mfaRememberDays) "
                    "VALUES (?, ?, '', ?, ?)",
                    fb_, name, mfa, days);
  }
  // The two optionals choose the level: neither makes a food bank default, a group makes a group
  // row, a user makes an override. The value is stored as given, so callers must pass it already
  // weighted, such as 2 or -2 for a group. An fbID of 0 means the fixture's own food bank.
  void addRow(PERMISSION_ID type, int64_t value, std::optional<int64_t> group, std::optional<int64_t> user,
              int64_t fbID = 0) {
    mustExec("INSERT INTO permissions (permissionType, value, foodbankID, groupID, userID) VALUES (?, ?, ?, ?, ?)",
             type, value, fbID == 0 ? fb_ : fbID, group, user);
  }

  std::optional<testsupport::ProcessRedis> redis_;
  int64_t fb_ = 0;
};

TEST_F(PermissionsDB, CreateNewPermissionsInsertsOnlyMissingTypes) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionTypes"), 116);
  // One row is removed and another renamed, so a single call has to show both sides: type 120
  // comes back, and type 1 keeps the name it was given by hand.
  mustExec("DELETE FROM permissionTypes WHERE id = 120");
  mustExec("UPDATE permissionTypes SET name = 'Renamed by hand' WHERE id = 1");
  ASSERT_TRUE(accounts::CreateNewPermissions());
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionTypes"), 116);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionTypes WHERE id = 1 AND name = 'Renamed by hand'"), 1);
  // The list of types does not belong to this test's food bank, so the name is put back for
  // whoever reads it next.
  mustExec("UPDATE permissionTypes SET name = 'Approve Volunteer Signup' WHERE id = 1");
}

// Default, group and override rows are added up, and a positive sum grants. For example -1 + 2 = 1
// grants, and -1 + 2 - 4 = -3 refuses. Since 2 outweighs 1, and 4 outweighs 1 + 2, the more
// specific level decides unless its value is 0. With a default of 1 or -1 the sum is odd, so it
// cannot come to 0.
TEST_F(PermissionsDB, EffectiveValueIsTheWeightedSum) {
  struct Case {
    const char* name;
    std::optional<int64_t> def, group, user;  // stored rows (none: no row)
    // Kept apart from the group value because the two vary independently: a volunteer may be in a
    // group that has no row, or a group may have a row that must not count for someone outside it.
    bool inGroup;
    bool want;
  };
  const Case cases[] = {
      {"default -1, group +2", -1, 2, {}, true, true},
      {"default +1, group -2", 1, -2, {}, true, false},
      {"default -1, group +2, override -4", -1, 2, -4, true, false},
      {"default +1, no group, override 0", 1, {}, 0, false, true},
      {"default -1, group -2, override +4", -1, -2, 4, true, true},
      {"group row missing falls back to the default", 1, {}, {}, true, true},
      {"without a group the group's rows do not count", -1, 2, {}, false, false},
  };
  PERMISSION_ID type = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t group = addGroup(uniqueName("g"));
    int64_t vol = world().volunteer({.userName = uniqueName("weighted")}).id;
    world().membership(vol, fb_, {.group = c.inGroup ? std::optional<int64_t>(group) : std::nullopt});
    if (c.def) addRow(type, *c.def, std::nullopt, std::nullopt);
    if (c.group) addRow(type, *c.group, group, std::nullopt);
    if (c.user) addRow(type, *c.user, std::nullopt, vol);
    auto held = accounts::CheckVolunteerPermission(vol, fb_, type);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(*held, c.want);
    ++type;  // each case has a type of its own at this food bank
  }
  // With no row at any level the result is ErrNoRows, not false, so callers can tell a missing
  // type from a denied one.
  auto none = accounts::checkPermission_DB(1, std::nullopt, fb_, 119);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), database::ErrNoRows);
}

// The middlewares, on a chain that puts the volunteer and the food bank where the earlier steps do.
class PermissionMiddleware : public PermissionsDB {
 protected:
  struct Who {
    std::shared_ptr<accounts::Volunteer> volunteer;  // null: nobody signed in
    int64_t fbID = 0;
  };
  // Runs one request through three handlers: the first fills the context, the second is the check
  // under test, and the last answers 200. The path always says food bank 1, while the expected
  // answers depend on who.fbID, so the checks must take the food bank from the context and not
  // from the path.
  int serve(const Who& who, std::function<void(http::Context&)> check) {
    auto engine = http::Engine::New();
    engine->GET(
        "/api/:fbID/x",
        [who](http::Context& c) {
          // For nobody signed in the key is left out altogether instead of being set to a null
          // pointer.
          if (who.volunteer) c.Set("volunteer", who.volunteer);
          c.Set("foodbankID", who.fbID);
        },
        std::move(check), [](http::Context& c) { c.String(200, "handler"); });
    return testsupport::ServeAnswer(*engine, "GET", "/api/1/x").status;
  }
  std::shared_ptr<accounts::Volunteer> member(std::optional<int64_t> group, int64_t fbID = 0) {
    auto v = std::make_shared<accounts::Volunteer>();
    v->ID = world().volunteer({.userName = uniqueName("mw")}).id;
    v->UserName = "mw";
    world().membership(v->ID, fbID == 0 ? fb_ : fbID, {.group = group});
    return v;
  }
};

TEST_F(PermissionMiddleware, CheckPermissionAnswers) {
  int64_t group = addGroup("Staff");
  int64_t otherFb = world().foodbank({.name = uniqueName("OtherFb")});
  // For type 3 the staff member gets -1 + 2 = 1 and passes; for type 4 only the -1 applies, which
  // refuses. Type 5 has no row on purpose, and the other food bank grants type 3 by its default
  // alone.
  addRow(3, -1, std::nullopt, std::nullopt);
  addRow(3, 2, group, std::nullopt);
  addRow(4, -1, std::nullopt, std::nullopt);
  addRow(3, 1, std::nullopt, std::nullopt, otherFb);
  auto staff = member(group);
  // A real volunteer row without any membership, so the 500 below is due to the missing membership
  // and not to an unknown id.
  auto stranger = std::make_shared<accounts::Volunteer>();
  stranger->ID = world().volunteer({.userName = uniqueName("stranger")}).id;
  auto elsewhere = member(std::nullopt, otherFb);

  struct Case {
    const char* name;
    Who who;
    PERMISSION_ID permission;
    int want;
  };
  const Case cases[] = {
      {"granted by the group", {staff, fb_}, 3, 200},
      {"denied by the default", {staff, fb_}, 4, 403},
      {"no row for the type", {staff, fb_}, 5, 403},
      {"no membership at all", {stranger, fb_}, 3, 500},
      {"member of another food bank asking here", {elsewhere, fb_}, 3, 500},
      {"member of another food bank at home", {elsewhere, otherFb}, 3, 200},
      {"nobody signed in", {nullptr, fb_}, 3, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(c.who, [p = c.permission](http::Context& ctx) { accounts::CheckPermission(ctx, p); }), c.want)
        << c.name;
  }
}

TEST_F(PermissionMiddleware, TimezoneChangeNeedsItsOwnPermission) {
  int64_t allowed = addGroup("Clock keepers"), other = addGroup("Greeters");
  // The default refuses both groups. The first reaches -1 + 2 = 1; the second holds only type 3,
  // which must not help it, and stays at -1.
  addRow(accounts::PERMISSION_UPDATE_TIMEZONE, -1, std::nullopt, std::nullopt);
  addRow(accounts::PERMISSION_UPDATE_TIMEZONE, 2, allowed, std::nullopt);
  addRow(3, 2, other, std::nullopt);
  EXPECT_EQ(serve({member(allowed), fb_}, accounts::checkPermissionUpdateTimezone), 200);
  EXPECT_EQ(serve({member(other), fb_}, accounts::checkPermissionUpdateTimezone), 403);
}

TEST_F(PermissionMiddleware, CheckPermissionsOverAList) {
  int64_t group = addGroup("Lister");
  addRow(3, 1, std::nullopt, std::nullopt);
  addRow(4, -1, std::nullopt, std::nullopt);
  auto v = member(group);
  struct Case {
    // True asks for at least one permission of the list, false for all of them. An empty list is
    // refused either way, so "all of nothing" does not pass.
    bool hasAny;
    std::vector<PERMISSION_ID> list;
    int want;
  };
  // Type 3 is held, 4 is denied and 5 has no row. The order matters for what is looked up: with
  // any, {3, 5} is settled at 3 and never reaches 5, while with all it goes on to 5 and is refused
  // with 403.
  const Case cases[] = {
      {true, {}, 403},      {false, {}, 403},       {true, {4, 3}, 200},   {false, {4, 3}, 403},
      {false, {3}, 200},    {true, {4}, 403},       {false, {4, 5}, 403},  // stops at 4: 5 has no row
      {true, {3, 5}, 200},  {false, {3, 5}, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve({v, fb_}, [&c](http::Context& ctx) { accounts::CheckPermissions(ctx, c.hasAny, c.list); }),
              c.want)
        << "hasAny=" << c.hasAny << " size=" << c.list.size();
  }
}

TEST_F(PermissionMiddleware, EmployeeGateAndInHandlerTests) {
  addRow(3, 1, std::nullopt, std::nullopt);
  auto v = member(std::nullopt);
  EXPECT_EQ(serve({v, fb_}, accounts::CheckEmployeeAccess), 403);
  // The request carries the same shared object, so changing the flag here is enough for the next
  // call to see it.
  v->IsQuorvaleEmployee = true;
  EXPECT_EQ(serve({v, fb_}, accounts::CheckEmployeeAccess), 200);
  EXPECT_EQ(serve({nullptr, fb_}, accounts::CheckEmployeeAccess), 400);

  // Three layers to tell apart: an empty optional means the probe never ran, an error inside means
  // there was no answer, and only then comes the bool. Hence the tests unwrap it step by step.
  std::optional<base::Result<bool>> has;
  bool quiet = true;
  // The probe only records results and sends no answer itself. The status of serve then shows
  // whether the tested calls let the request go on (200) or answered it themselves.
  auto probe = [&](PERMISSION_ID p) {
    return [&, p](http::Context& c) {
      has = accounts::HasPermission(c, p);
      quiet = accounts::volunteerHasPermission(c, p);
    };
  };
  EXPECT_EQ(serve({v, fb_}, probe(3)), 200);
  EXPECT_TRUE(has && *has && **has);
  EXPECT_TRUE(quiet);
  EXPECT_EQ(serve({v, fb_}, probe(5)), 200);  // no row: an error, never an answer of its own
  EXPECT_TRUE(has && !*has);
  EXPECT_FALSE(quiet);
  // Unlike a missing row, a missing volunteer does end the request: the probe still records its
  // error, but the 400 comes from the calls inside it.
  EXPECT_EQ(serve({nullptr, fb_}, probe(3)), 400);
  ASSERT_TRUE(has && !*has);
  EXPECT_EQ(has->error().message, "Volunteer object is nil");
}

TEST_F(PermissionsDB, GroupSaveByNameAndRowChanges) {
  accounts::PermissionGroup g;
  g.FbID = fb_;
  g.Name = "Shift leads";
  g.Description = "first";
  // Requested values are reduced to their sign and weighted for a group: 1 becomes 2, -5 becomes
  // -2, and the neutral 0 for a new type leaves no row, so two rows are expected.
  g.Permissions = {perm(3, 1), perm(4, -5), perm(5, 0)};
  ASSERT_TRUE(g.Upsert());
  // Upsert writes the id of the new row back into the object, and the rest of the test relies on
  // it.
  ASSERT_GT(g.ID, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE groupID = ? AND ((permissionType = 3 AND value = 2) OR "
                  "(permissionType = 4 AND value = -2))",
                  g.ID),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE groupID = ?", g.ID), 2);

  // A new group of the same name is the existing group: same id, new description and rows.
  accounts::PermissionGroup again;
  again.FbID = fb_;
  again.Name = "Shift leads";
  again.Description = "second";
  again.MFADetails = {1, 7};
  again.Permissions = {perm(3, 1), perm(5, 1)};  // 3 stays +2 (wanted 1 differs: rewritten as +2), 4 dropped
  ASSERT_TRUE(again.Upsert());
  // The second object went in without an id; the lookup by food bank and name gave it the existing
  // one.
  EXPECT_EQ(again.ID, g.ID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Shift leads'", fb_), 1);
  auto loaded = accounts::loadPermissionGroupByID_DB(g.ID, fb_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Description, "second");
  EXPECT_EQ(loaded->MFADetails.MFARequired, 1);
  EXPECT_EQ(loaded->MFADetails.MaxRemember, 7);
  ASSERT_TRUE(loaded->LoadPermissions());
  std::map<PERMISSION_ID, int64_t> values;
  for (const auto& p : loaded->Permissions) values[p.TypeID] = p.Value;
  // Dropping type 4 from the list does not delete its row but sets it to 0, which adds nothing to
  // a sum. Type 5, skipped as neutral the first time, now has a row of its own.
  EXPECT_EQ(values, (std::map<PERMISSION_ID, int64_t>{{3, 2}, {4, 0}, {5, 2}}));

  // The group id exists but is asked for under another food bank, and that must look the same as
  // no group at all.
  EXPECT_EQ(accounts::loadPermissionGroupByID_DB(g.ID, fb_ + 1000).error(), database::ErrNoRows);
  EXPECT_TRUE(*accounts::verifyPermissionGroupBelongsToFB_DB(g.ID, fb_));
  EXPECT_FALSE(*accounts::verifyPermissionGroupBelongsToFB_DB(g.ID, fb_ + 1000));

  // The copy keeps the name of an existing group, so the refusal is due to the setting 3 and not
  // to the name or the missing id. The direct setter refuses 2 as well.
  accounts::PermissionGroup bad = again;
  bad.ID = 0;
  bad.MFADetails.MFARequired = 3;
  EXPECT_EQ(bad.Upsert().error(), accounts::errInvalidMFASettings);
  EXPECT_EQ(accounts::setMFARequiremnts_DB(g.ID, fb_, {2, 1}).error(), accounts::errInvalidMFASettings);
}

TEST_F(PermissionsDB, OverridesAdminGroupAndGroupDeletion) {
  addRow(3, 1, std::nullopt, std::nullopt);
  accounts::PermissionGroup admin;
  admin.FbID = fb_;
  admin.Name = "Admin";
  admin.Description = "A group with access to everything";
  // Requests every built-in type, so the sizes of 116 below stand for a row per type.
  for (const auto& [id, t] : accounts::PermissionCreationMap()) admin.Permissions.push_back(perm(id, 1));
  ASSERT_TRUE(admin.AddToDB());
  auto adminBack = accounts::GetAdminPermissionGroup(fb_);
  ASSERT_TRUE(adminBack);
  EXPECT_EQ(adminBack->ID, admin.ID);
  auto adminLoaded = accounts::LoadAdminPermissionGroup(fb_);
  ASSERT_TRUE(adminLoaded);
  EXPECT_EQ(adminLoaded->Permissions.size(), 116u);
  EXPECT_EQ(accounts::LoadAdminPermissionGroup(fb_ + 1000).error(), database::ErrNoRows);

  accounts::Volunteer v;
  v.ID = world().volunteer({.userName = uniqueName("override")}).id;
  world().membership(v.ID, fb_);
  ASSERT_TRUE(accounts::updateUserPermissionGroup_DB(admin.ID, v.ID, fb_));
  EXPECT_EQ(*v.getPermissionGroupAsPtr(fb_), admin.ID);

  // The requested -1 is stored as an override of -4, and 1 from the default plus 2 from the group
  // minus 4 gives -1, so even an admin loses type 3.
  ASSERT_TRUE(v.setUserOverridePermissions(fb_, {perm(3, -1)}));
  EXPECT_FALSE(*accounts::CheckVolunteerPermission(v.ID, fb_, 3));
  auto overrides = v.getUserOverridePermissions(fb_);
  ASSERT_TRUE(overrides);
  // The list names every built-in type, not just the overridden one; types without an override row
  // appear with value 0.
  ASSERT_EQ(overrides->size(), 116u);
  for (const auto& p : *overrides) EXPECT_EQ(p.Value, p.TypeID == 3 ? -4 : 0) << p.TypeID;
  auto effective = v.getUserPermissions(fb_);
  ASSERT_TRUE(effective);
  for (const auto& p : *effective) {
    if (p.TypeID == 3) {
      EXPECT_EQ(p.Value, 1 + 2 - 4);
    }
  }

  // Taken out of the list, the override stays as a neutral row and the group decides again.
  ASSERT_TRUE(v.setUserOverridePermissions(fb_, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE userID = ? AND value = 0", v.ID), 1);
  EXPECT_TRUE(*accounts::CheckVolunteerPermission(v.ID, fb_, 3));

  auto groups = accounts::LoadAllPermissionGroups(fb_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().AssignedVolunteerCount, 1);
  EXPECT_EQ(groups->front().Permissions.size(), 116u);

  auto former = accounts::deletePermissionGroup_DB(admin.ID, fb_);
  ASSERT_TRUE(former);
  // Deletion returns the volunteers who were in the group, which can no longer be looked up once
  // their memberships have let go of it.
  EXPECT_EQ(*former, (std::vector<int64_t>{v.ID}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE groupID = ?", admin.ID), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE id = ?", admin.ID), 0);
  // The membership itself survives with its group cleared: an empty optional inside a successful
  // result, not an error.
  EXPECT_EQ(*v.getPermissionGroupAsPtr(fb_), std::nullopt);
  EXPECT_TRUE(*accounts::CheckVolunteerPermission(v.ID, fb_, 3));  // the default alone
}

TEST_F(PermissionsDB, AllGroupsEachWithTheirOwnRows) {
  // The third group gets no rows at all, to show that a group without permissions is still listed.
  const int64_t leads = addGroup("Leads"), drivers = addGroup("Drivers"), empty = addGroup("Empty");
  addRow(3, 2, leads, std::nullopt);
  addRow(4, -2, leads, std::nullopt);
  addRow(3, 0, drivers, std::nullopt);
  addRow(5, 2, std::nullopt, std::nullopt);                       // the food bank's default
  // This row names the right group but the wrong food bank, so matching on the group id alone
  // would wrongly give Drivers a type 6.
  addRow(6, 2, drivers, std::nullopt, world().foodbank({.name = uniqueName("Other")}));  // another food bank
  auto groups = accounts::LoadAllPermissionGroups(fb_);
  ASSERT_TRUE(groups) << groups.error().message;
  std::map<int64_t, std::map<PERMISSION_ID, int64_t>> got;
  for (const auto& g : *groups) {
    // Taking the reference creates the entry before any row is read, so a group without rows
    // appears as an empty map and its absence would be noticed.
    auto& rows = got[g.ID];
    for (const auto& p : g.Permissions) rows[p.TypeID] = p.Value;
  }
  EXPECT_EQ(got, (std::map<int64_t, std::map<PERMISSION_ID, int64_t>>{
                     {leads, {{3, 2}, {4, -2}}}, {drivers, {{3, 0}}}, {empty, {}}}));
  auto none = accounts::LoadAllPermissionGroups(world().foodbank({.name = uniqueName("Bare")}));
  // A food bank without groups is a success with an empty list, unlike the single-group loads,
  // which answer ErrNoRows.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PermissionsDB, MostRestrictiveSecondFactorSettings) {
  struct Case {
    const char* name;
    // Settings combine over all approved memberships: one group with bit 0 set makes the second
    // factor required, and the shorter remember time wins, so 0/30 with 1/7 gives required and 7
    // days. The days of a group that does not require it still count, as 2/20 alone gives 20.
    std::vector<std::pair<int64_t, int64_t>> groups;  // (mfaSettings, mfaRememberDays) of approved memberships
    bool required;
    int64_t days;
  };
  const Case cases[] = {
      {"no group", {}, false, 0},
      {"0/30 and 1/7", {{0, 30}, {1, 7}}, true, 7},
      // A stored value without bit 0 asks for nothing, whatever else is set.
      {"1 and 2", {{1, 10}, {2, 20}}, true, 10},
      {"2 alone", {{2, 20}}, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts::Volunteer v;
    v.ID = world().volunteer({.userName = uniqueName("mfa")}).id;
    for (const auto& [mfa, days] : c.groups) {
      // Each group gets a food bank of its own, which gives the volunteer several memberships at
      // once.
      int64_t fb = world().foodbank({.name = uniqueName("MfaFb")});
      int64_t g = mustExec("INSERT INTO permissionGroups (foodbankID, name, description, mfaSettings, "
                           "mfaRememberDays) VALUES (?, 'G', '', ?, ?)",
                           fb, mfa, days);
      world().membership(v.ID, fb, {.group = g});
    }
    // A pending membership's group never counts.
    int64_t pendingFb = world().foodbank({.name = uniqueName("MfaPending")});
    // Its settings, 1 and 1 day, are stricter than any in the table: if the pending membership
    // counted, every case would come out as required with 1 day.
    int64_t strict = mustExec("INSERT INTO permissionGroups (foodbankID, name, description, mfaSettings, "
                              "mfaRememberDays) VALUES (?, 'Strict', '', 1, 1)",
                              pendingFb);
    world().membership(v.ID, pendingFb, {.approved = false, .pending = true, .group = strict});
    auto got = v.getMostRestrictiveMFASettings_DB();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->required, c.required);
    EXPECT_EQ(got->rememberDays, c.days);
  }
}

}  // namespace
