// The World's calls into the permission set-up code: an object of its own, so that only the test
// binaries that use them link the accounts tier.
#include "accounts/permission_setup.h"
#include "foodbanks/foodbank.h"
#include "support/fixture.h"

namespace fixture {

void World::seedPermissions() const {
  auto types = accounts::CreateNewPermissions();
  EXPECT_TRUE(types) << types.error().message;
  auto templates = accounts::SeedPermissionGroupTemplates();
  EXPECT_TRUE(templates) << templates.error().message;
}

int64_t World::setUpFoodbank(FoodbankSpec spec) const {
  if (spec.name.empty()) spec.name = uniqueName("FB ");
  foodbanks::FoodBank fb;
  fb.Name = spec.name;
  fb.ID = foodbank(std::move(spec));
  auto st = accounts::CreateFoodbankPermissions(fb, nullptr);
  EXPECT_TRUE(st) << st.error().message;
  return fb.ID;
}

}  // namespace fixture
