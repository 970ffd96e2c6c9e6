#pragma once

namespace messaging {

// Runs the unfilled-shift check of every food bank, each under its own lock.
void CheckUnfilledShiftAlerts();

}  // namespace messaging
