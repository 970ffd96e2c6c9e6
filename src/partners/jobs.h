#pragma once
#include "base/error.h"

namespace partners {

// Expires the partner reservation holds past their time in every active food bank; the number expired.
base::Result<int> sweepAllExpiredHolds_DB();
// Sends the due pickup-booking reminders of every active food bank.
base::Status SendAllPickupBookingReminders();

}  // namespace partners
