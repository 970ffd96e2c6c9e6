// Messages of the display relay channel: a display's download progress becomes an event for the
// staff pages of its food bank; what the server itself sends to displays is dropped.
#include "slideshows/relay.h"

#include "accounts/records/permissions.h"
#include "base/background.h"
#include "core/server_sent_events.h"
#include "observability/logging/logging.h"

namespace slideshows {

void to_json(nlohmann::ordered_json& j, const SlideshowClientDownloadProgressWeb& p) {
  j = nlohmann::ordered_json::object();
  j["clientID"] = p.ClientID;
  j["time"] = p.Time;
  j["progress"] = p.Progress;
}

void from_json(const nlohmann::ordered_json& j, SlideshowClientDownloadProgressWeb& p) {
  p.ClientID = j.value("clientID", int64_t{0});
  p.Time = j.value("time", int64_t{0});
  p.Progress = j.value("progress", 0.0);
}

void SendSlideshowClientDownloadSlidesUpdateViaNotifications(int64_t fbID, int64_t clientID, int64_t time,
                                                             double progress) {
  SlideshowClientDownloadProgressWeb p{.ClientID = clientID, .Time = time, .Progress = progress};
  auto n = core::ConvertMessageToFBNotification(p, "SlideshowClientDownloadingSlideshowUpdate");
  // Every instance received the display's message itself and serves its own streams.
  base::Go("SlideshowClientDownloadProgress", [fbID, n] {
    core::ServerSentEventsServer().SendMessage(fbID, accounts::PERMISSION_SET_ACTIVE_SLIDESHOW, n, /*isPubSub=*/true);
  });
}

void HandleSlideShowClientSocketMessage(const core::RedisSlideshowWrapper& message) {
  if (!message.Message) return;
  const auto& msg = *message.Message;
  switch (msg.EventType) {
    case 1:
    case 2:
    case 4:
      return;
    case 5: {
      SlideshowClientDownloadProgressWeb p;
      try {
        nlohmann::ordered_json::parse(msg.Message).get_to(p);
      } catch (const std::exception& e) {
        FB_PLAIN("Error reading slideshow client download progress. Error {}\n", e.what());
        return;
      }
      SendSlideshowClientDownloadSlidesUpdateViaNotifications(message.FBID, message.ClientID, p.Time, p.Progress);
      return;
    }
    default:
      FB_PLAIN("\nReceived Socket Message of unknown type. Type: {}\nBody: {}\n\n", msg.EventType, msg.Message);
  }
}

}  // namespace slideshows
