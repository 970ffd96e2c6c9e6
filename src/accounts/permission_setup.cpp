#include "accounts/permission_setup.h"

#include <set>

#include "accounts/permissions.h"
#include "accounts/volunteer.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace accounts {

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

// Templates and the walk over every food bank arrive with the food-bank set-up.
base::Status SeedPermissionGroupTemplates() { return {}; }
void MigrateAllFoodbanksToPermissionSystem() {}

}  // namespace accounts

namespace accounts {

// The food-bank set-up arrives with the permission administration work.
base::Status CreateFoodbankPermissions(const foodbanks::FoodBank&, database::Tx*) {
  return base::Fail("food bank permission set-up is not available yet");
}
base::Status UpgradeVolunteerToAdminPermission(const foodbanks::FoodBank& fb, int64_t volunteerID,
                                               database::Tx* tx) {
  auto upgrade = [&](database::Tx& t) -> base::Status {
    auto admin = GetAdminPermissionGroup(fb.ID, &t);
    if (!admin) return base::Fail(admin.error());
    if (auto st = updateUserPermissionGroup_DB(admin->ID, volunteerID, fb.ID, &t); !st) return st;
    return foodbanks::updateVolunteerAdminStatus(volunteerID, fb.ID, 0, &t);
  };
  if (tx != nullptr) return upgrade(*tx);
  auto own = database::GetTx();
  if (!own) return base::Fail(own.error());
  if (auto st = upgrade(*own); !st) return st;  // the open transaction rolls back when dropped
  return own->Commit();
}
base::Status InstantiateAllTemplatesForNewFoodbank(int64_t, database::Tx&) {
  return base::Fail("permission-group templates are not available yet");
}
base::Result<std::vector<Volunteer>> GetAdmins(const foodbanks::FoodBank&) {
  return base::Fail("food bank administrators are not available yet");
}

}  // namespace accounts
