#include "AdvancedReports/v2/engine.h"

namespace AdvancedReportsV2 {

// The run queue arrives with the report engine; until then there is nothing to watch.
void HeartbeatAsync() {}

}  // namespace AdvancedReportsV2
