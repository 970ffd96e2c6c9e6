// Setting up a food bank's permissions: the set-up calls of food-bank creation, the start-up walk
// (also by two instances at once), the group-list save, and templates for a new food bank.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "accounts/permission_setup.h"
#include "accounts/permission_templates.h"
#include "accounts/records/volunteer.h"
#include "base/steady_clock.h"
#include "foodbanks/foodbank.h"
#include "core/redis.h"
#include "support/fixture.h"
#include "support/eventually.h"
#include "support/redis_monitor.h"
#include "support/script_runs.h"
#include "support/sql.h"

namespace {

using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

const int64_t kTypes = static_cast<int64_t>(accounts::PermissionCreationMap().size());

int64_t defaultRows(int64_t fbID) {
  return count("SELECT COUNT(*) FROM permissions WHERE foodbankID = ? AND groupID IS NULL AND userID IS NULL", fbID);
}
int64_t adminGroups(int64_t fbID) {
  return count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Admin'", fbID);
}
int64_t adminAllowRows(int64_t fbID) {
  return count("SELECT COUNT(*) FROM permissions p JOIN permissionGroups g ON g.id = p.groupID WHERE g.foodbankID = ? "
               "AND g.name = 'Admin' AND p.value = 2",
               fbID);
}

// The record the set-up calls take.
foodbanks::FoodBank record(int64_t fbID) {
  foodbanks::FoodBank fb;
  fb.ID = fbID;
  fb.Name = fmt::format("Bank {}", fbID);
  return fb;
}

class Setup : public fixture::WorldTest<"perms"> {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    world().seedPermissions();
  }
};

TEST_F(Setup, CompletingAFoodbankIsIdempotentAndFillsNewTypes) {
  auto fb = world().setUpFoodbank({.name = uniqueName("Setup FB ")});
  EXPECT_EQ(defaultRows(fb), kTypes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE foodbankID = ? AND groupID IS NULL AND value <> -1", fb), 0);
  EXPECT_EQ(adminGroups(fb), 1);
  EXPECT_EQ(adminAllowRows(fb), kTypes);
  const int64_t rows = count("SELECT COUNT(*) FROM permissions WHERE foodbankID = ?", fb);
  ASSERT_TRUE(accounts::CreateFoodbankPermissions(record(fb), nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE foodbankID = ?", fb), rows);

  // A type the food bank lacks (as after a release that adds one) comes back as deny by default
  // and allow in the Admin group.
  mustExec("DELETE FROM permissions WHERE foodbankID = ? AND permissionType = 5", fb);
  ASSERT_TRUE(accounts::CreateFoodbankPermissions(record(fb), nullptr));
  EXPECT_EQ(count("SELECT value FROM permissions WHERE foodbankID = ? AND permissionType = 5 AND groupID IS NULL", fb),
            -1);
  EXPECT_EQ(adminAllowRows(fb), kTypes);
}

TEST_F(Setup, CreationInOneTransactionAndTheCreatorBecomesAdmin) {
  auto fb = world().foodbank({.name = uniqueName("New FB ")});
  fixture::Volunteer creator = world().volunteer({.userName = uniqueName("creator")});
  world().membership(creator.id, fb, {.isAdmin = true});
  mustExec("INSERT INTO permissionGroups (foodbankID, name, description) VALUES (?, 'Shopper', 'taken')", fb);
  {
    auto tx = database::GetTx();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(accounts::CreateFoodbankPermissions(record(fb), &*tx));
    auto st = accounts::InstantiateAllTemplatesForNewFoodbank(fb, *tx);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(accounts::UpgradeVolunteerToAdminPermission(record(fb), creator.id, &*tx));
    // Dropped without a commit: nothing of the set-up stays.
  }
  EXPECT_EQ(defaultRows(fb), 0);
  EXPECT_EQ(adminGroups(fb), 0);

  auto tx = database::GetTx();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(accounts::CreateFoodbankPermissions(record(fb), &*tx));
  ASSERT_TRUE(accounts::InstantiateAllTemplatesForNewFoodbank(fb, *tx));
  ASSERT_TRUE(accounts::UpgradeVolunteerToAdminPermission(record(fb), creator.id, &*tx));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(defaultRows(fb), kTypes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND permissionGroup = ? AND "
                  "isAdmin = 0",
                  creator.id, world().adminGroup(fb)),
            1);
  // Four templates made groups; "Shopper" was taken and is skipped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND templateKey IS NOT NULL AND "
                  "templateVersion = 1 AND mfaRememberDays = 14",
                  fb),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Shopper' AND templateKey "
                  "IS NULL",
                  fb),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions p JOIN permissionGroups g ON g.id = p.groupID WHERE g.foodbankID "
                  "= ? AND g.templateKey = 'general-volunteer' AND p.value = 2",
                  fb),
            2);

  auto admins = accounts::GetAdmins(record(fb));
  ASSERT_TRUE(admins);
  ASSERT_EQ(admins->size(), 1u);
  EXPECT_EQ((*admins)[0].ID, creator.id);

  // Without an Admin group there is nothing to upgrade into.
  auto bare = world().foodbank({.name = uniqueName("Bare FB ")});
  auto st = accounts::UpgradeVolunteerToAdminPermission(record(bare), creator.id, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(database::ErrNoRows.kind));
}

TEST_F(Setup, WalkRecreatesAMissingAdminGroupAndMovesFlagAdmins) {
  auto fb = world().setUpFoodbank({.name = uniqueName("Walk FB ")});
  fixture::Volunteer oldAdmin = world().volunteer({.userName = uniqueName("oldadmin")});
  world().membership(oldAdmin.id, fb, {.isAdmin = true});
  const int64_t adminGroup = world().adminGroup(fb);
  mustExec("DELETE FROM permissions WHERE groupID = ?", adminGroup);
  mustExec("DELETE FROM permissionGroups WHERE id = ?", adminGroup);

  accounts::MigrateAllFoodbanksToPermissionSystem();
  EXPECT_EQ(adminGroups(fb), 1);
  EXPECT_EQ(adminAllowRows(fb), kTypes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND permissionGroup = ? AND "
                  "isAdmin = 0",
                  oldAdmin.id, world().adminGroup(fb)),
            1);
}

TEST_F(Setup, TwoInstancesWalkingAtOnceLeaveOneSetPerFoodbank) {
  std::vector<int64_t> banks;
  for (int i = 0; i < 10; ++i) banks.push_back(world().foodbank({.name = uniqueName("Race FB ")}));

  // Two walks of one process at once, then two server instances started together.
  std::thread a([] { accounts::MigrateAllFoodbanksToPermissionSystem(); });
  std::thread b([] { accounts::MigrateAllFoodbanksToPermissionSystem(); });
  a.join();
  b.join();
  for (int i = 0; i < 10; ++i) banks.push_back(world().foodbank({.name = uniqueName("Race FB ")}));
  {
    testsupport::ServerProcess first([] {
      auto opts = world().serverOptions();
      opts.waitUntilReady = false;
      return opts;
    }());
    testsupport::ServerProcess second([] {
      auto opts = world().serverOptions();
      opts.readyTimeoutMs = 90000;
      return opts;
    }());
    ASSERT_TRUE(second.ready()) << second.stdoutText() << second.stderrText();
    bool firstUp = false;
    for (int i = 0; i < 900 && !firstUp; ++i) {
      auto res = testsupport::httpDo(first.publicPort(), testsupport::HttpRequest{.target = "/healthCheck"}, 500);
      firstUp = res && res->status == 200;
      if (!firstUp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(firstUp) << first.stdoutText() << first.stderrText();
    EXPECT_EQ(first.stdoutText().find("Error creating permissions"), std::string::npos) << first.stdoutText();
    EXPECT_EQ(second.stdoutText().find("Error creating permissions"), std::string::npos) << second.stdoutText();
  }
  for (int64_t id : banks) {
    EXPECT_EQ(defaultRows(id), kTypes) << id;
    EXPECT_EQ(adminGroups(id), 1) << id;
    EXPECT_EQ(adminAllowRows(id), kTypes) << id;
  }
}

std::string migrationLockKey(const std::string& schema) {
  return fmt::format("foodbank:lock:permissionMigration:{}", schema);
}

// The walk takes its cluster-wide lock only where it has rows to write.
TEST_F(Setup, AWalkTakesItsLockOnlyWhenAFoodbankAwaitsItsSetUp) {
  const char* schema = std::getenv("OSTREVAN_DB_SCHEMA");
  const std::string key = migrationLockKey(schema != nullptr ? schema : "");
  auto redis = core::GetRedis();
  ASSERT_NE(redis, nullptr);
  struct Case {
    const char* name;
    bool bankAwaiting;
    size_t locks;
  } cases[] = {{"every food bank complete", false, 0}, {"one food bank awaiting its set-up", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts::MigrateAllFoodbanksToPermissionSystem();  // completes what other tests left behind
    const int64_t fb = c.bankAwaiting ? world().foodbank({.name = uniqueName("Lock FB ")}) : 0;
    testsupport::RedisMonitor monitor;
    ASSERT_TRUE(monitor.ok());
    accounts::MigrateAllFoodbanksToPermissionSystem();
    const auto sets = monitor.Until(*redis, "SET", key);
    EXPECT_EQ(sets.size(), c.locks);
    for (const auto& set : sets) {
      // A life that rides out one renewal held up by a slow Redis.
      const std::string text = fmt::format("{}", fmt::join(set.args, " "));
      EXPECT_TRUE(text.find(" EX 15 ") != std::string::npos || text.find(" PX 15000 ") != std::string::npos) << text;
    }
    if (fb != 0) {
      EXPECT_EQ(defaultRows(fb), kTypes);
    }
  }
}

// An orchestrator that kills a start during its walk: the next start finds the lock of the dead
// walk gone within its lease and completes the walk.
TEST_F(Setup, AStartKilledDuringTheWalkHoldsTheNextOneUpForItsLeaseAtMost) {
  std::vector<std::pair<int64_t, std::string>> banks;
  for (int i = 0; i < 12; ++i) {
    std::string name = uniqueName("Killed Walk FB ");
    banks.emplace_back(world().foodbank({.name = name}), name);
  }
  auto successLines = [](const std::string& out, const std::string& name) {
    const std::string line = "Sucesfully migrated foodbank " + name + " to the new permissions system";
    size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  {
    testsupport::ServerProcess first([] {
      auto opts = world().serverOptions({{"FB_PERMISSION_MIGRATION_LEASE_MS", "3000"}});
      opts.waitUntilReady = false;
      return opts;
    }());
    // Two of the food banks done: the walk holds its lock and has more to write.
    bool midWalk = false;
    for (int i = 0; i < 2400 && !midWalk; ++i) {
      const std::string out = first.stdoutText();
      midWalk = successLines(out, banks[1].second) == 1 && successLines(out, banks.back().second) == 0;
      if (!midWalk) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(midWalk) << first.stdoutText();
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    ASSERT_TRUE(first.waitExit(10000));
  }
  auto redis = core::GetRedis();
  ASSERT_NE(redis, nullptr);
  auto ttl = redis->Do({"PTTL", migrationLockKey(world().schema())});
  ASSERT_TRUE(ttl);
  EXPECT_LE(ttl->integer, 3000) << "the dead walk's lock outlives its lease";

  testsupport::ServerProcess second(world().serverOptions({{"FB_PERMISSION_MIGRATION_LEASE_MS", "3000"}}));
  ASSERT_TRUE(second.ready()) << second.stdoutText() << second.stderrText();
  const std::string out = second.stdoutText();
  EXPECT_EQ(out.find("Error creating permissions"), std::string::npos) << out;
  EXPECT_EQ(out.find("Timed out waiting for the permission migration lock"), std::string::npos) << out;
  for (const auto& [id, name] : banks) {
    EXPECT_EQ(successLines(out, name), 1u) << name;
    EXPECT_EQ(defaultRows(id), kTypes) << name;
    EXPECT_EQ(adminGroups(id), 1) << name;
    EXPECT_EQ(adminAllowRows(id), kTypes) << name;
  }
}

// A walk whose lease lapses (two renewals that Redis answers with an error) stops before its next
// food bank; the walk that waited for the lock then completes every food bank.
TEST_F(Setup, AWalkThatLosesItsLeaseStopsAtItsNextFoodbankAndTheWaitingWalkFinishes) {
  const char* schema = std::getenv("OSTREVAN_DB_SCHEMA");  // the in-process walk's
  const std::string key = migrationLockKey(schema != nullptr ? schema : "");
  auto redis = core::GetRedis();
  ASSERT_NE(redis, nullptr);
  accounts::MigrateAllFoodbanksToPermissionSystem();  // completes what other tests left behind
  // Each lacks one default row, so that each has a row to write and the walk takes its lock.
  std::vector<int64_t> banks;
  for (int i = 0; i < 5; ++i) {
    banks.push_back(world().setUpFoodbank({.name = uniqueName("Lapse FB ")}));
    mustExec("DELETE FROM permissions WHERE foodbankID = ? AND groupID IS NULL AND permissionType = 5", banks.back());
  }

  base::ManualSteadyClock clock;  // the first walk's
  testsupport::ScriptRuns renewals;
  // Declared before the row lock and the key's removal, so that on an early return those go
  // before the walks are joined.
  std::jthread first, second;
  struct DropKey {
    std::shared_ptr<core::RedisClient> redis;
    std::string key;
    ~DropKey() { (void)redis->Do({"DEL", key}); }
  } dropKey{redis, key};

  // The first walk holds its lock and waits on the second food bank's rows.
  auto hold = database::GetTx();
  ASSERT_TRUE(hold);
  ASSERT_TRUE(hold->Query("SELECT id FROM permissions WHERE foodbankID = ? FOR UPDATE", banks[1]));
  first = std::jthread([&] { accounts::MigrateAllFoodbanksToPermissionSystem(clock); });
  // Waiting: its insert stays on the server. (The engine's status may still name a lock wait of an
  // earlier test on the table.)
  int seen = 0;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        seen = count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND DB = "
                     "DATABASE() AND INFO LIKE 'INSERT INTO permissions%'") > 0
                   ? seen + 1
                   : 0;
        return seen >= 5;
      },
      std::chrono::milliseconds(50)));
  auto held = redis->Do({"GET", key});
  ASSERT_TRUE(held && held->type == core::Reply::Type::String) << "the first walk holds the lock";
  ASSERT_EQ(defaultRows(banks[0]), kTypes);

  // Its renewals fail twice: the key is of another type for them. Then another holder's value
  // stands in the key (what a Redis that came back might show), which the second walk waits on.
  ASSERT_TRUE(redis->Do({"DEL", key}));
  ASSERT_TRUE(redis->Do({"HSET", key, "field", "value"}));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(renewals.AwaitFailed(1));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(renewals.AwaitFailed(2));
  ASSERT_TRUE(redis->Do({"DEL", key}));
  ASSERT_TRUE(redis->Do({"SET", key, "another-walk", "PX", "60000"}));
  clock.Advance(std::chrono::seconds(5));  // the lease's life has run out, whatever its thread did

  testsupport::RedisMonitor monitor;
  ASSERT_TRUE(monitor.ok());
  second = std::jthread([] { accounts::MigrateAllFoodbanksToPermissionSystem(); });
  ASSERT_TRUE(monitor.WaitFor("SET", key)) << "the second walk tries the lock";

  ASSERT_TRUE(hold->Rollback());
  first.join();
  // The food bank it was writing is complete; it wrote nothing after it.
  EXPECT_EQ(defaultRows(banks[1]), kTypes);
  for (size_t i = 2; i < banks.size(); ++i) EXPECT_EQ(defaultRows(banks[i]), kTypes - 1) << i;

  ASSERT_TRUE(redis->Do({"DEL", key}));
  second.join();
  for (int64_t id : banks) {
    EXPECT_EQ(defaultRows(id), kTypes) << id;
    EXPECT_EQ(adminGroups(id), 1) << id;
    EXPECT_EQ(adminAllowRows(id), kTypes) << id;
  }
}

TEST_F(Setup, SkipSettingIsExactlyTrue) {
  for (const auto& [value, walked] : std::vector<std::pair<std::string, bool>>{{"true", false}, {"TRUE", true}}) {
    auto fb = world().foodbank({.name = uniqueName("Skip FB ")});
    testsupport::ServerProcess server([&] {
      auto opts = world().serverOptions({{"skipPermissionUpdates", value}});
      opts.readyTimeoutMs = 90000;
      return opts;
    }());
    ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();
    EXPECT_EQ(defaultRows(fb), walked ? kTypes : 0) << value;
  }
}

TEST_F(Setup, GroupListSave) {
  auto fb = world().setUpFoodbank({.name = uniqueName("List FB ")});
  auto other = world().setUpFoodbank({.name = uniqueName("List Other ")});
  const int64_t members = world().permissionGroup(fb, "Members", {3});

  accounts::PermissionGroup foreign;
  foreign.ID = world().adminGroup(other) + 0;
  foreign.Name = "x";
  accounts::PermissionGroup fresh;
  fresh.Name = "Fresh";
  std::vector<accounts::PermissionGroup> list{fresh, foreign};
  auto st = accounts::UpdateGroupPermissions(list, fb);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            fmt::format("permission group not found for foodbank: group {}", world().adminGroup(other)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND name = 'Fresh'", fb), 0);

  // The stored Admin group and a new one named "Admin" are left alone; "admin" is an ordinary name.
  accounts::PermissionGroup storedAdmin;
  storedAdmin.ID = world().adminGroup(fb);
  storedAdmin.Name = "Renamed";
  accounts::PermissionGroup newAdmin;
  newAdmin.Name = "Admin";
  accounts::PermissionGroup lower;
  lower.Name = "admin";
  accounts::PermissionGroup edited;
  edited.ID = members;
  edited.Name = "Members";
  accounts::Permission p;
  p.TypeID = 20;
  p.Value = 1;
  edited.Permissions = {p};
  list = {storedAdmin, newAdmin, lower, edited};
  const int64_t adminID = world().adminGroup(fb);
  ASSERT_TRUE(accounts::UpdateGroupPermissions(list, fb));
  // "admin" is a row of its own; the Admin group keeps its name, description and every allow row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND BINARY name = 'Admin' AND id = ? "
                  "AND description = 'A group with access to everything'",
                  fb, adminID),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissionGroups WHERE foodbankID = ? AND BINARY name = 'admin' AND id <> ?",
                  fb, adminID),
            1);
  EXPECT_EQ(adminAllowRows(fb), kTypes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE groupID = ? AND value <> 2", adminID), 0);
  EXPECT_EQ(count("SELECT value FROM permissions WHERE groupID = ? AND permissionType = 20", members), 2);
  EXPECT_EQ(count("SELECT value FROM permissions WHERE groupID = ? AND permissionType = 3", members), 0);
}

TEST(TemplateHelpers, EquivalenceAndDescription) {
  accounts::PermissionGroupTemplate a{"k", "N", "D", 1, "", {{3, 1}, {20, -1}}};
  auto b = a;
  std::swap(b.Permissions[0], b.Permissions[1]);
  EXPECT_TRUE(accounts::templatesAreEquivalent(a, b));
  b.FeatureFlag = "flag";
  EXPECT_FALSE(accounts::templatesAreEquivalent(a, b));
  b = a;
  b.Permissions[1].Value = 1;
  EXPECT_FALSE(accounts::templatesAreEquivalent(a, b));
  EXPECT_EQ(accounts::describePermissions({{27, 1}, {3, 1}, {20, -1}}), "3,20,27");
  EXPECT_EQ(accounts::describePermissions({}), "");

  // Unknown ids are left out of a built group; values take the group weight.
  accounts::PermissionGroupTemplate t{"k", "N", "D", 3, "", {{3, 1}, {106, 1}, {42, -1}}};
  auto g = accounts::buildGroupFromTemplate(t, 9);
  ASSERT_EQ(g.Permissions.size(), 2u);
  EXPECT_EQ(g.Permissions[1].Value, -2);
  EXPECT_EQ(g.TemplateVersion, 3);
  EXPECT_EQ(g.MFADetails.MaxRemember, 14);
}

}  // namespace
