#include "server/relay_probe.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/relay.h"
#include "core/request_params.h"
#include "core/server_details.h"
#include "observability/logging/logging.h"
#include "server/background.h"

namespace server {

void startRelayProbeIfAsked() {
  const char* value = std::getenv("FB_TEST_RELAY_PROBE_FB");
  if (value == nullptr || *value == '\0') return;
  auto fb = core::parseDecimalInt(value);
  if (!fb || !std::in_range<int>(*fb)) return;
  const int fbID = static_cast<int>(*fb);

  auto sub = core::connectToRedisNotificationRelay();
  if (!sub) {
    logging::Error(logging::Context::Background(), "Relay probe could not subscribe", "error", sub.error());
    return;
  }
  Go("relay probe intake", [sub = std::shared_ptr<core::RedisSubscription>(std::move(*sub))] {
    auto ctx = logging::Context::Background();
    for (;;) {
      auto msg = sub->Receive();
      if (!msg) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      core::RedisNotificationWrapper w;
      try {
        w = nlohmann::json::parse(msg->payload).get<core::RedisNotificationWrapper>();
      } catch (const std::exception&) {
        logging::Error(ctx, "Error processing pubsub notification");
        continue;
      }
      if (w.SendingServer == core::MyServerDetails().ID) {
        logging::Debug(ctx, "Skipping notification from self", "server_id", w.SendingServer);
      } else {
        logging::Info(ctx, "Received notification from redis", "target_fb", w.TargetFB);
      }
    }
  });
  Go("relay probe publisher", [fbID] {
    const core::FBNotification note{.EventName = "relayProbe", .Message = "{}"};
    for (int i = 0; i < 150; ++i) {
      (void)core::broadcastNotificationViaRedis(note, fbID, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

}  // namespace server
