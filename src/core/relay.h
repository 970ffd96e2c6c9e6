#pragma once
// Relay channels: Redis publish/subscribe channels through which the instances, the outside
// display relay and the outside scale service exchange messages; every message is one JSON text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/redis.h"

namespace core {

inline constexpr std::string_view kNotificationRelayChannel = "foodbank-pub:notification-relay";
inline constexpr std::string_view kSlideshowRelayChannel = "foodbank-pub:slideshow-relay";
inline constexpr std::string_view kScaleRelayChannel = "foodbank-pub:scale_updates";

// A server-sent event: its name and its data (as a rule a JSON text).
struct FBNotification {
  std::string EventName;
  std::string Message;
};
template <class BasicJson>
void to_json(BasicJson& j, const FBNotification& n) {
  j = BasicJson::object();
  j["EventName"] = n.EventName;
  j["Message"] = n.Message;
}
template <class BasicJson>
void from_json(const BasicJson& j, FBNotification& n) {
  n.EventName = j.value("EventName", std::string());
  n.Message = j.value("Message", std::string());
}

// A message for a lobby display.
struct FBSocketNotification {
  int EventType = 0;
  std::string Message;
};
template <class BasicJson>
void to_json(BasicJson& j, const FBSocketNotification& n) {
  j = BasicJson::object();
  j["EventType"] = n.EventType;
  j["Message"] = n.Message;
}
template <class BasicJson>
void from_json(const BasicJson& j, FBSocketNotification& n) {
  n.EventType = j.value("EventType", 0);
  n.Message = j.value("Message", std::string());
}

// On "foodbank-pub:notification-relay". Keys in this order (with nlohmann::ordered_json):
// "serverID", "fbID", "permission", "msg".
struct RedisNotificationWrapper {
  int64_t SendingServer = 0;  // server id of the publishing instance
  int TargetFB = 0;           // food bank whose open streams receive the event
  int Permission = 0;         // permission a receiving volunteer must hold; negative: no test
  FBNotification Message;
};

// On "foodbank-pub:slideshow-relay". Keys in this order: "clientID", "fbID", "msg".
struct RedisSlideshowWrapper {
  int64_t ClientID = 0;  // lobby display the message is for
  int FBID = 0;          // food bank of the display
  std::optional<FBSocketNotification> Message;  // null or missing: no message
};

template <class BasicJson>
void to_json(BasicJson& j, const RedisNotificationWrapper& w) {
  j = BasicJson::object();
  j["serverID"] = w.SendingServer;
  j["fbID"] = w.TargetFB;
  j["permission"] = w.Permission;
  j["msg"] = w.Message;
}
template <class BasicJson>
void from_json(const BasicJson& j, RedisNotificationWrapper& w) {
  RedisNotificationWrapper d;
  w.SendingServer = j.value("serverID", d.SendingServer);
  w.TargetFB = j.value("fbID", d.TargetFB);
  w.Permission = j.value("permission", d.Permission);
  w.Message = j.value("msg", d.Message);
}

template <class BasicJson>
void to_json(BasicJson& j, const RedisSlideshowWrapper& w) {
  j = BasicJson::object();
  j["clientID"] = w.ClientID;
  j["fbID"] = w.FBID;
  if (w.Message) {
    j["msg"] = *w.Message;
  } else {
    j["msg"] = nullptr;
  }
}
template <class BasicJson>
void from_json(const BasicJson& j, RedisSlideshowWrapper& w) {
  RedisSlideshowWrapper d;
  w.ClientID = j.value("clientID", d.ClientID);
  w.FBID = j.value("fbID", d.FBID);
  w.Message.reset();
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) w.Message = it->template get<FBSocketNotification>();
}

// Subscriptions of the process-wide client to one channel each. Made even when Redis cannot be
// reached at the moment; Receive then reports the error and subscribes again by itself.
base::Result<std::unique_ptr<RedisSubscription>> connectToRedisNotificationRelay();
base::Result<std::unique_ptr<RedisSubscription>> connectToRedisSlideshowRelay();
base::Result<std::unique_ptr<RedisSubscription>> connectToRedisScaleRelay();

// Publishes the notification, wrapped with this instance's server id, for the food bank's streams.
// A message nobody receives is no error.
base::Status broadcastNotificationViaRedis(const FBNotification& notification, int fbID, int permission);

// Publishes the message for one lobby display of a food bank.
base::Status sendSlideshowClientMessage(const FBSocketNotification& message, int64_t clientID, int fbID);

}  // namespace core
