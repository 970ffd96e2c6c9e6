/*
 * Publishes a fixed test notification over Redis from a background task when the environment asks
 * for it, and otherwise returns without effect.
 */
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
  // The permission a stream must hold to receive the probe; none by default.
  int permission = -1;
  // A value that does not parse or fit an int leaves -1 in place, whereas a bad food bank id
  // cancels the probe.
  if (const char* p = std::getenv("FB_TEST_RELAY_PROBE_PERMISSION"); p != nullptr && *p != '\0') {
    auto parsed = core::parseDecimalInt(p);
    if (parsed && std::in_range<int>(*parsed)) permission = static_cast<int>(*parsed);
  }

  base::Go("relay probe publisher", [fbID, permission] {
    const core::FBNotification note{.EventName = "relayProbe", .Message = "{}"};
    // 150 rounds of 200 ms give 30 seconds, plus the time publishing takes.
    for (int i = 0; i < 150; ++i) {
      (void)core::broadcastNotificationViaRedis(note, fbID, permission);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

}  // namespace server
