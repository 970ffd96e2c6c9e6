#pragma once

namespace server {

// The one background scheduler of this instance: runs every periodic job while serverRunning.
void ServerCleaningThread();

}  // namespace server
