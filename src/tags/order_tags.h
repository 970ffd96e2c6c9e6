#pragma once
// Automatic order tags as code below the tag engine asks for them (household operations moving
// orders between households): the engine installs its evaluation at start.
#include <cstdint>

#include "observability/logging/logging.h"

namespace tags {

using OrderTagEvaluation = void (*)(const logging::Context& ctx, int64_t fbID, int64_t orderID);
void SetOrderTagEvaluation(OrderTagEvaluation evaluation);

// Applies the food bank's active automatic order tags to the order in the caller's task through
// the installed engine (failures are logged there); does nothing before the engine is installed.
void evaluateOrderTags(const logging::Context& ctx, int64_t fbID, int64_t orderID);

}  // namespace tags
