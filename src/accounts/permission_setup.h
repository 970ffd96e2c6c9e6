#pragma once
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/steady_clock.h"

namespace database {
class Tx;
}
namespace foodbanks {
struct FoodBank;
}

namespace accounts {

struct Volunteer;
struct PermissionGroup;

inline const base::Error errPermissionGroupNotFound{"permission group not found for foodbank",
                                                    "permissions.group_not_found"};

// Inserts the built-in permission types the database does not have yet.
base::Status CreateNewPermissions();
// Inserts every seeded permission-group template whose key the catalogue lacks.
base::Status SeedPermissionGroupTemplates();
// Completes every food bank's permission set-up and moves its old administrators into its Admin
// group; logs per food bank and goes on. One instance of the cluster walks at a time: a walk that
// loses its lock stops before its next food bank and leaves the rest to the walk that holds the
// lock now, or to the next start. The clock times the lock's lease (tests pass one they move).
void MigrateAllFoodbanksToPermissionSystem(const base::SteadyClock& clock = base::RealSteadyClock());

// Completes one food bank's permission set-up: a deny default row for every built-in type, and an
// Admin group allowing everything. Inside tx when one is given.
base::Status CreateFoodbankPermissions(const foodbanks::FoodBank& fb, database::Tx* tx);
// The Admin group with every built-in type at +2, in tx or a transaction of its own.
base::Status CreateAdminGroup(const foodbanks::FoodBank& fb, database::Tx* tx);
// Adds a row (+2 when allowed, else -2) for every built-in type the group has none for.
base::Status AddAllMissingPermissionsToDB(PermissionGroup& group, bool allowed, database::Tx* tx);
// Puts the volunteer into the food bank's Admin group and clears the old administrator flag.
base::Status UpgradeVolunteerToAdminPermission(const foodbanks::FoodBank& fb, int64_t volunteerID, database::Tx* tx);
// Moves the food bank's administrators (old flag or Admin group) into the Admin group, in one
// transaction.
base::Status MigrateAdminsToPermissionSystem(const foodbanks::FoodBank& fb);
// One permission group per template for a food bank being created, inside the caller's transaction.
base::Status InstantiateAllTemplatesForNewFoodbank(int64_t fbID, database::Tx& tx);
// The food bank's administrators: active, approved members whose old flag is set or who are in
// its Admin group.
base::Result<std::vector<Volunteer>> GetAdmins(const foodbanks::FoodBank& fb);

// Saves an administrator's edited list of groups; groups named "Admin" are left out. A group id
// that is not one of the food bank's refuses the whole list (errPermissionGroupNotFound). The list
// is saved in one transaction: a failure part way keeps none of it.
base::Status UpdateGroupPermissions(std::vector<PermissionGroup>& newGroups, int64_t fbID);

}  // namespace accounts
