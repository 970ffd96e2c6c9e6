#include "frontDesk/jobs.h"

namespace frontDesk {

// Both sweeps arrive with the front-desk subsystem.
void sweepGuestRetention(std::string_view) {}
void sweepLiveQueueSnapshots(std::string_view) {}

}  // namespace frontDesk
