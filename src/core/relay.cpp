#include "core/relay.h"

#include "core/server_details.h"

namespace core {
namespace {

base::Result<std::unique_ptr<RedisSubscription>> subscribe(std::string_view channel) {
  auto client = GetRedis();
  if (!client) return base::Fail("redis client is not configured", "redis");
  return client->Subscribe({std::string(channel)});
}

template <class T>
base::Status publish(std::string_view channel, const T& wrapper) {
  std::string text;
  try {
    text = nlohmann::ordered_json(wrapper).dump();
  } catch (const std::exception& e) {
    return base::Fail(redis_detail::JSONError(e));
  }
  auto client = GetRedis();
  if (!client) return base::Fail("redis client is not configured", "redis");
  auto res = client->Publish(channel, text);
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace

base::Result<std::unique_ptr<RedisSubscription>> connectToRedisNotificationRelay() {
  return subscribe(kNotificationRelayChannel);
}

base::Result<std::unique_ptr<RedisSubscription>> connectToRedisSlideshowRelay() {
  return subscribe(kSlideshowRelayChannel);
}

base::Result<std::unique_ptr<RedisSubscription>> connectToRedisScaleRelay() { return subscribe(kScaleRelayChannel); }

base::Status broadcastNotificationViaRedis(const FBNotification& notification, int fbID, int permission) {
  RedisNotificationWrapper w{
      .SendingServer = MyServerDetails().ID, .TargetFB = fbID, .Permission = permission, .Message = notification};
  return publish(kNotificationRelayChannel, w);
}

base::Status sendSlideshowClientMessage(const FBSocketNotification& message, int64_t clientID, int fbID) {
  RedisSlideshowWrapper w{.ClientID = clientID, .FBID = fbID, .Message = message};
  return publish(kSlideshowRelayChannel, w);
}

}  // namespace core
