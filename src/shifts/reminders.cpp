#include "shifts/reminders.h"

namespace shifts {

// Reminders arrive with the shifts subsystem.
base::Status SendAllShiftReminders() { return {}; }

}  // namespace shifts
