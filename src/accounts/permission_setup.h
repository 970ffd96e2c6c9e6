#pragma once
#include "base/error.h"

namespace accounts {

// Inserts the built-in permission types the database does not have yet.
base::Status CreateNewPermissions();
// Seeds the permission-group templates.
base::Status SeedPermissionGroupTemplates();
// Moves every food bank onto the permission system; reports its own errors.
void MigrateAllFoodbanksToPermissionSystem();

}  // namespace accounts
