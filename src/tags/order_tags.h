#pragma once
// Automatic order tags, which a checkout asks to evaluate on the order it just wrote.
#include <cstdint>

#include "observability/logging/logging.h"

namespace tags {

// Evaluates the food bank's active automatic order tags against the order; failures are logged.
void runAutoTagEvaluation(const logging::Context& ctx, int64_t fbID, int64_t orderID);

}  // namespace tags
