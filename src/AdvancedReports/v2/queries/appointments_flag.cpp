// What the catalogue asks of the appointment family: whether the food bank uses appointments.
#include "AdvancedReports/v2/queries/queries.h"
#include "featureFlags/featureFlags.h"

namespace queries {

bool AppointmentsEnabled(int64_t fbID) {
  auto flags = featureFlags::GetFeatureFlagsForFoodBank(fbID);
  if (!flags) return false;
  for (const auto& f : *flags) {
    if (f.Name == "appointmentsEnabled") return f.Value > 0;
  }
  return false;
}

}  // namespace queries
