#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/relay.h"

namespace slideshows {

// A display's progress in downloading a slideshow (message type 5), and the event data for staff.
struct SlideshowClientDownloadProgressWeb {
  int64_t ClientID = 0;
  int64_t Time = 0;
  double Progress = 0;
};
void to_json(nlohmann::ordered_json& j, const SlideshowClientDownloadProgressWeb& p);
void from_json(const nlohmann::ordered_json& j, SlideshowClientDownloadProgressWeb& p);

// Acts on one message of the display relay channel.
void HandleSlideShowClientSocketMessage(const core::RedisSlideshowWrapper& message);
// Hands the progress event to this instance's streams holding permission 9, in a task of its own.
void SendSlideshowClientDownloadSlidesUpdateViaNotifications(int64_t fbID, int64_t clientID, int64_t time,
                                                             double progress);
// Starts the reaper of abandoned slide-conversion jobs unless one is still running; returns at once.
void SlideJobReaperAsync();

}  // namespace slideshows
