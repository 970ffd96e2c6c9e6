#include "tags/order_tags.h"

namespace tags {

// Automatic order tags arrive with the tags subsystem; until then no order is tagged.
void runAutoTagEvaluation(const logging::Context&, int64_t, int64_t) {}

}  // namespace tags
