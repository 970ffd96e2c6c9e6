#pragma once
#include <cstdint>

#include "base/error.h"

namespace partners {

// Expires the partner reservation holds past their time in every active food bank; the number expired.
base::Result<int> sweepAllExpiredHolds_DB();
// One food bank's pass under its sweep lock; 0 when another instance holds the lock.
base::Result<int> sweepExpiredHoldsForFB_DB(int64_t fbID);
// Expires the hold when it is still ACTIVE and past its deadline under its row lock; then mails.
base::Result<bool> expireHoldIfDue_DB(int64_t fbID, int64_t holdID);

}  // namespace partners
