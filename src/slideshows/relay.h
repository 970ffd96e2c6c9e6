#pragma once
#include "core/relay.h"

namespace slideshows {

// Acts on one message of the display relay channel.
void HandleSlideShowClientSocketMessage(const core::RedisSlideshowWrapper& message);
// Starts the reaper of abandoned slide-conversion jobs unless one is still running; returns at once.
void SlideJobReaperAsync();

}  // namespace slideshows
