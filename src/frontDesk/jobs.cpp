#include "frontDesk/jobs.h"

namespace frontDesk {

// The live-queue sweep is in live_queue.cpp, the guest retention sweep in guest_retention.cpp.

}  // namespace frontDesk
