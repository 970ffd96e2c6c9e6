#pragma once
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace database {
class Tx;
}
namespace foodbanks {
struct FoodBank;
}

namespace accounts {

struct Volunteer;

// Inserts the built-in permission types the database does not have yet.
base::Status CreateNewPermissions();
// Seeds the permission-group templates.
base::Status SeedPermissionGroupTemplates();
// Moves every food bank onto the permission system; reports its own errors.
void MigrateAllFoodbanksToPermissionSystem();

// Completes one food bank's permission set-up: a deny default row for every built-in type, and an
// Admin group allowing everything. Inside tx when one is given.
base::Status CreateFoodbankPermissions(const foodbanks::FoodBank& fb, database::Tx* tx);
// Puts the volunteer into the food bank's Admin group and clears the old administrator flag.
base::Status UpgradeVolunteerToAdminPermission(const foodbanks::FoodBank& fb, int64_t volunteerID, database::Tx* tx);
// One permission group per template for a food bank being created, inside the caller's transaction.
base::Status InstantiateAllTemplatesForNewFoodbank(int64_t fbID, database::Tx& tx);
// The food bank's administrators: active, approved members whose old flag is set or who are in
// its Admin group.
base::Result<std::vector<Volunteer>> GetAdmins(const foodbanks::FoodBank& fb);

}  // namespace accounts
