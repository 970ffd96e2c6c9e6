#include "server/relay_probe.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/relay.h"
#include "core/request_params.h"
#include "base/background.h"

namespace server {

void startRelayProbeIfAsked() {
  const char* value = std::getenv("FB_TEST_RELAY_PROBE_FB");
  if (value == nullptr || *value == '\0') return;
  auto fb = core::parseDecimalInt(value);
  if (!fb || !std::in_range<int>(*fb)) return;
  const int fbID = static_cast<int>(*fb);

  base::Go("relay probe publisher", [fbID] {
    const core::FBNotification note{.EventName = "relayProbe", .Message = "{}"};
    for (int i = 0; i < 150; ++i) {
      (void)core::broadcastNotificationViaRedis(note, fbID, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

}  // namespace server
