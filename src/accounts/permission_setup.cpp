// Keeping every food bank's stored permission model complete: new types, default rows, the Admin
// group and the move of old flag-based administrators into it.
#include "accounts/permission_setup.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "base/quote.h"
#include "base/random.h"
#include "core/lease.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"

namespace accounts {
namespace {

constexpr std::string_view kAdminGroupName = "Admin";
constexpr std::string_view kAdminGroupDescription = "A group with access to everything";

// Walks of instances that start together take turns where there is something to write, so that
// no food bank gets a second default or Admin row (the storage refuses one too; the lock keeps the
// refusal from failing a walk). The walk is over one database, so deployments that share a Redis
// but not a schema do not wait on each other.
std::string migrationLockKey() {
  const char* schema = std::getenv("OSTREVAN_DB_SCHEMA");
  return fmt::format("foodbank:lock:permissionMigration:{}", schema != nullptr ? schema : "");
}
// A lease renewed while the walk runs, every third of its life: long enough that one renewal held
// up by a slow Redis (its client gives up after 3 s, 5 s to connect) leaves the next one time to
// land, and a start killed during its walk holds up the next one for this long at most. Tests
// shorten it (FB_PERMISSION_MIGRATION_LEASE_MS).
constexpr std::chrono::milliseconds kMigrationLease{15000};

std::chrono::milliseconds migrationLease() {
  const char* raw = std::getenv("FB_PERMISSION_MIGRATION_LEASE_MS");
  if (raw == nullptr || *raw == '\0') return kMigrationLease;
  char* end = nullptr;
  const long long ms = std::strtoll(raw, &end, 10);
  if (*end != '\0' || ms < 30 || ms > 3600000) return kMigrationLease;
  return std::chrono::milliseconds(ms);
}
// How long a walk waits for another instance's before it goes on without the lock.
constexpr std::chrono::minutes kMigrationLockWait{10};
constexpr std::chrono::milliseconds kMigrationLockPoll{200};
constexpr std::chrono::seconds kMigrationWaitReport{10};

// The holder value of this walk's lock: the instance, and a random part so that two walks of one
// process (tests) do not release each other's lock.
std::string migrationLockHolder() {
  auto uuid = base::NewRandomUUID();
  return fmt::format("{}:{}", core::MyServerDetails().ID, uuid ? *uuid : std::string("walk"));
}

// Waits for the cluster-wide walk lock, saying so while it waits. False when Redis cannot be used
// or the wait is too long: the walk then runs unlocked and relies on the storage's unique keys.
bool takeMigrationLock(core::RedisLease& lease, const base::SteadyClock& clock) {
  const auto started = clock.Now();
  auto reportAt = started;
  while (true) {
    auto got = lease.TryTake();
    if (!got.ok() && !got.value) {
      logging::Plain().Print(fmt::format(
          "Error taking the permission migration lock, migrating without it. Error {}\n", got.err->message));
      return false;
    }
    if (got.value) return true;
    const auto now = clock.Now();
    if (now - started >= kMigrationLockWait) {
      logging::Plain().Print("Timed out waiting for the permission migration lock, migrating without it\n");
      return false;
    }
    if (now >= reportAt) {
      logging::Plain().Print(fmt::format(
          "Waiting for another instance's permission migration (lock {} held), waited {}s\n", lease.Key(),
          std::chrono::duration_cast<std::chrono::seconds>(now - started).count()));
      reportAt = now + kMigrationWaitReport;
    }
    std::this_thread::sleep_for(kMigrationLockPoll);
  }
}

// Whether completing the food bank would write a row: a built-in type without its default row or
// without its Admin group row, or no Admin group. A read that fails counts as work, so that the
// completion itself runs and reports it.
bool needsPermissionRows(const foodbanks::FoodBank& fb) {
  auto defaults = getFoodbankPermissions(fb.ID);
  if (!defaults) return true;
  auto have = convertPermissionsArrayToMap(*defaults);
  if (!have) return true;
  auto admin = LoadAdminPermissionGroup(fb.ID);
  if (!admin || admin->Permissions.empty()) return true;
  std::set<PERMISSION_ID> adminHas;
  for (const auto& p : admin->Permissions) adminHas.insert(p.TypeID);
  for (const auto& [id, type] : PermissionCreationMap()) {
    if (!have->contains(id) || !adminHas.contains(id)) return true;
  }
  return false;
}

}  // namespace

base::Status CreateNewPermissions() {
  auto stored = getAllPermissionTypes_DB();
  if (!stored) return base::Fail(stored.error());
  std::set<PERMISSION_ID> have;
  for (const auto& t : *stored) have.insert(t.TypeID);
  // Stored names and descriptions are never rewritten; a failed insert leaves the rest for the next start.
  for (const auto& [id, type] : PermissionCreationMap()) {
    if (have.contains(id)) continue;
    if (auto st = createNewPermissionType(type); !st) return st;
  }
  return {};
}

base::Status CreateAdminGroup(const foodbanks::FoodBank& fb, database::Tx* tx) {
  PermissionGroup g;
  g.Name = std::string(kAdminGroupName);
  g.Description = std::string(kAdminGroupDescription);
  g.FbID = fb.ID;
  for (const auto& [id, type] : PermissionCreationMap()) {
    Permission p;
    static_cast<PermissionType&>(p) = type;
    p.Value = permissionMagnitudeGroup;
    g.Permissions.push_back(std::move(p));
  }
  return g.AddToDB(tx);
}

base::Status AddAllMissingPermissionsToDB(PermissionGroup& group, bool allowed, database::Tx* tx) {
  if (group.Permissions.empty()) {
    if (auto st = group.LoadPermissions(); !st) return st;
  }
  std::set<PERMISSION_ID> have;
  for (const auto& p : group.Permissions) have.insert(p.TypeID);
  for (const auto& [id, type] : PermissionCreationMap()) {
    if (have.contains(id)) continue;
    Permission p;
    static_cast<PermissionType&>(p) = type;
    p.Value = allowed ? permissionMagnitudeGroup : -permissionMagnitudeGroup;
    if (auto st = p.AddToDB(group.FbID, group.ID, std::nullopt, tx); !st) return st;
    group.Permissions.push_back(std::move(p));
  }
  return {};
}

base::Status CreateFoodbankPermissions(const foodbanks::FoodBank& fb, database::Tx* tx) {
  // Both reads go to the read pool, outside tx: inside a food bank's creation they find nothing
  // and everything is created in the creation's transaction.
  auto defaults = getFoodbankPermissions(fb.ID);
  std::vector<Permission> stored;
  if (defaults) {
    stored = std::move(*defaults);
  } else if (!defaults.error().Is(database::ErrNoRows.kind)) {
    return base::Fail(defaults.error());
  }
  auto have = convertPermissionsArrayToMap(stored);
  if (!have) return base::Fail(have.error());
  for (const auto& [id, type] : PermissionCreationMap()) {
    if (have->contains(id)) continue;
    Permission p;
    static_cast<PermissionType&>(p) = type;
    p.Value = -permissionMagnitudeDefault;
    if (auto st = p.AddToDB(fb.ID, std::nullopt, std::nullopt, tx); !st) return st;
  }

  auto admin = LoadAdminPermissionGroup(fb.ID);
  if (!admin) {
    if (admin.error().Is(database::ErrNoRows.kind)) return CreateAdminGroup(fb, tx);
    return base::Fail(admin.error());
  }
  return AddAllMissingPermissionsToDB(*admin, true, tx);
}

base::Status UpgradeVolunteerToAdminPermission(const foodbanks::FoodBank& fb, int64_t volunteerID,
                                               database::Tx* tx) {
  return database::InTx(tx, [&](database::Tx& t) -> base::Status {
    auto admin = GetAdminPermissionGroup(fb.ID, &t);
    if (!admin) return base::Fail(admin.error());
    if (auto st = updateUserPermissionGroup_DB(admin->ID, volunteerID, fb.ID, &t); !st) return st;
    return foodbanks::updateVolunteerAdminStatus(volunteerID, fb.ID, 0, &t);
  });
}

constexpr std::string_view kSelectAdmins =
    "SELECT v.id, v.FirstName, v.LastName, v.username, v.email, v.emailAlertsEnabled FROM volunteer v JOIN "
    "volunteer_foodbanks vf ON vf.volunteerID = v.id WHERE vf.foodbankID = ? AND vf.aproved = 1 AND v.isActive = 1 "
    "AND (vf.isAdmin = 1 OR vf.permissionGroup = ?)";

base::Result<std::vector<Volunteer>> GetAdmins(const foodbanks::FoodBank& fb) {
  auto admin = LoadAdminPermissionGroup(fb.ID);
  if (!admin) return base::Fail(admin.error());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectAdmins, fb.ID, admin->ID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<Volunteer> {
    Volunteer v;
    int64_t alerts = 0;
    if (auto st = row.Scan(v.ID, v.FirstName, v.LastName, v.UserName, v.Email, alerts); !st) {
      return base::Fail(st.error());
    }
    v.EmailAlerts = alerts != 0;
    v.IsActive = true;
    return v;
  });
}

base::Status MigrateAdminsToPermissionSystem(const foodbanks::FoodBank& fb) {
  auto admin = LoadAdminPermissionGroup(fb.ID);
  if (!admin) return base::Fail(admin.error());
  auto admins = GetAdmins(fb);
  if (!admins) return base::Fail(admins.error());
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    for (const auto& v : *admins) {
      if (auto st = updateUserPermissionGroup_DB(admin->ID, v.ID, fb.ID, &tx); !st) return st;
      if (auto st = foodbanks::updateVolunteerAdminStatus(v.ID, fb.ID, 0, &tx); !st) return st;
    }
    return {};
  });
}

void MigrateAllFoodbanksToPermissionSystem(const base::SteadyClock& clock) {
  const auto started = std::chrono::steady_clock::now();
  const std::string holder = migrationLockHolder();
  // Taken at the first food bank with rows to write and held to the end of the walk; a walk that
  // finds every food bank complete takes no lock and waits for nobody.
  core::RedisLease lease(migrationLockKey(), holder, migrationLease(), clock);
  bool writing = false;
  bool locked = false;

  auto banks = foodbanks::getAllFoodbanks_DB(false);
  if (!banks) {
    logging::Plain().Print(
        fmt::format("Error getting all foodbanks for migration. Error {}\n", banks.error().message));
  } else {
    for (const auto& fb : *banks) {
      if (!writing && needsPermissionRows(fb)) {
        locked = takeMigrationLock(lease, clock);
        writing = true;
      }
      // Without its lease another instance may be walking now; the food banks left are its, or
      // the next start's. (A walk that could not take the lock at all goes on without it.)
      if (locked && !lease.Held()) {
        logging::Plain().Print(fmt::format(
            "Stopped the permission migration before FoodBank {}: its lock {} was lost, the instance holding it or "
            "the next start completes the rest\n",
            fb.Name, base::Quoted(lease.Key(), base::QuoteEscapes::Short)));
        break;
      }
      // Before the first food bank with work, the check above read what completing would read.
      if (writing) {
        if (auto st = CreateFoodbankPermissions(fb, nullptr); !st) {
          logging::Plain().Print(
              fmt::format("Error creating permissions for FoodBank {}. Error {}\n", fb.Name, st.error().message));
          continue;
        }
      }
      if (auto st = MigrateAdminsToPermissionSystem(fb); !st) {
        logging::Plain().Print(fmt::format("Error migrating admins for FB {} to permission system. Error {}\n",
                                           fb.Name, st.error().message));
        continue;
      }
      logging::Plain().Print(fmt::format(
          "Sucesfully migrated foodbank {} to the new permissions system and added any new permissions\n", fb.Name));
    }
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  logging::Plain().Print(fmt::format("RunTime {} FoodbankPermisssion Migration: {:.3f}ms\n", holder,
                                     elapsed.count() / 1000.0));
}

base::Status UpdateGroupPermissions(std::vector<PermissionGroup>& newGroups, int64_t fbID) {
  std::vector<PermissionGroup*> toSave;
  for (auto& g : newGroups) {
    if (g.ID > 0) {
      auto stored = loadPermissionGroupByID_DB(g.ID, fbID);
      if (!stored) {
        if (stored.error().Is(database::ErrNoRows.kind)) {
          return base::Fail(base::Error(fmt::format("{}: group {}", errPermissionGroupNotFound.message, g.ID),
                                        errPermissionGroupNotFound.kind));
        }
        return base::Fail(stored.error());
      }
      if (stored->Name == kAdminGroupName) continue;
    } else if (g.Name == kAdminGroupName) {
      continue;
    }
    toSave.push_back(&g);
  }

  std::vector<PermissionGroup*> changed;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The food bank first: two lists naming the same groups in other orders would otherwise each
    // hold one group's row and wait for the other's.
    if (auto lk = foodbanks::lockFoodbankRow_TX(tx, fbID); !lk) return lk;
    for (PermissionGroup* g : toSave) {
      g->FbID = fbID;
      auto wrote = upsertPermissionGroupViaTransaction(*g, tx);
      if (!wrote) return base::Fail(wrote.error());
      if (*wrote) changed.push_back(g);
    }
    return {};
  });
  if (!st) return st;
  for (PermissionGroup* g : changed) bustVolunteersInPermissionGroup(fbID, g->ID);
  return {};
}

}  // namespace accounts
