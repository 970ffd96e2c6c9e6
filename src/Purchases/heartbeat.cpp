#include "Purchases/purchases.h"

namespace Purchases {

// The receipt queue arrives with the purchases subsystem; until then nothing is in flight.
void HeartBeat() {}

}  // namespace Purchases
