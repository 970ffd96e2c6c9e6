#include "slideshows/relay.h"

namespace slideshows {

// Displays and conversion jobs arrive with the slideshows subsystem.
void HandleSlideShowClientSocketMessage(const core::RedisSlideshowWrapper&) {}
void SlideJobReaperAsync() {}

}  // namespace slideshows
