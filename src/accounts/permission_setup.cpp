#include "accounts/permission_setup.h"

namespace accounts {

// The permission tables arrive with the accounts layer; until then there is nothing to set up.
base::Status CreateNewPermissions() { return {}; }
base::Status SeedPermissionGroupTemplates() { return {}; }
void MigrateAllFoodbanksToPermissionSystem() {}

}  // namespace accounts
