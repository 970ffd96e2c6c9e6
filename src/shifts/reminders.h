#pragma once
#include "base/error.h"

namespace shifts {

// Sends the due shift reminders, once across the cluster.
base::Status SendAllShiftReminders();

}  // namespace shifts
