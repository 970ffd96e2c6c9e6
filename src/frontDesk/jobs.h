#pragma once
#include <string_view>

namespace frontDesk {

// Purges guest booking details past each food bank's retention setting.
void sweepGuestRetention(std::string_view trigger);
// Publishes a fresh live-queue snapshot for each food bank with appointments enabled.
void sweepLiveQueueSnapshots(std::string_view trigger);

}  // namespace frontDesk
