#include "frontDesk/jobs.h"

namespace frontDesk {

// The retention sweep arrives with guest booking; the live-queue sweep is in live_queue.cpp.
void sweepGuestRetention(std::string_view) {}

}  // namespace frontDesk
