#include "partners/jobs.h"

namespace partners {

// Holds and pickups arrive with the partner subsystems; until then there is nothing to do.
base::Result<int> sweepAllExpiredHolds_DB() { return 0; }
base::Status SendAllPickupBookingReminders() { return {}; }

}  // namespace partners
