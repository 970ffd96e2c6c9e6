#pragma once
// What a household operation reads once about its food bank, and the monthly quota a household
// would have under it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "families/family.h"
#include "families/points.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace date {
class time_zone;
}

namespace householdOperations {

struct familyOpEnv {
  foodbanks::FoodBank FB;
  const date::time_zone* TZ = nullptr;
  std::chrono::sys_seconds Now{};
  // Loaded when the food bank requires dates of birth or uses tiered points.
  std::vector<families::PointCategory> Categories;
  // The current month's rules, tiered food banks only.
  std::vector<families::TieredPointRule> TieredRules;
  // The current month's template, other food banks only; none when that month has none.
  std::optional<families::MonthlyPointSetting> PointSettings;
  int Month = 0;  // calendar month of Now in TZ, 1-12
};

base::Result<familyOpEnv> loadFamilyOpEnv(const logging::Context& ctx, int64_t fbID);

// The first and last second (both included) of the household's current points period at env.Now:
// with interval resets from its next reset date less one interval (0 without one) to now; else
// its monthly period in the food bank's zone.
struct periodBounds {
  int64_t start = 0;
  int64_t end = 0;
};
periodBounds currentPeriodWindow(const families::Family& household, const familyOpEnv& env);
// The same for a household not yet created (refresh day 1, no next reset date).
periodBounds currentPeriodWindowForNew(const familyOpEnv& env);
// The monthly quota of the household with these counts and members: tiered, else the month's
// template, else the household's stored quota.
base::Result<double> projectQuota(const families::Family& household, int64_t adults, int64_t children, int64_t infants,
                                  const std::vector<families::Member>& members, const familyOpEnv& env);

}  // namespace householdOperations
