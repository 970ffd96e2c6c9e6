#include "messaging/alerts.h"

namespace messaging {

// Alerts arrive with the messaging subsystem.
void CheckUnfilledShiftAlerts() {}

}  // namespace messaging
