#include "frontDesk/jobs.h"

namespace frontDesk {

// Arrives with the live queue.
void sweepLiveQueueSnapshots(std::string_view) {}

}  // namespace frontDesk
