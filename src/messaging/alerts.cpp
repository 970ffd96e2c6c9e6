#include "messaging/alerts.h"

namespace messaging {

// The unfilled-shift digest reads the shift tables, which do not exist yet.
void CheckUnfilledShiftAlerts() {}

}  // namespace messaging
