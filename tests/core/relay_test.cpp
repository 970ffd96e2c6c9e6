// Relay channels: subscriptions of the process-wide client and the messages published on them,
// against the real Redis servers, single node and cluster.
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/redis.h"
#include "support/process_redis.h"
#include "core/relay.h"
#include "core/server_details.h"

namespace {

using namespace std::chrono_literals;

// Yields 1,000 to 1,000,000,999, which fits a 32-bit int. The random number marks this test's
// messages on channels that others publish to as well.
int RandomRelayFB() {
  std::random_device rd;
  return static_cast<int>(rd() % 1000000000u) + 1000;
}

// Receives until a message satisfies match (other instances and tests share the fixed channels);
// publish is called again every 100 ms until then, for at most 5 seconds.
std::optional<core::RedisMessage> ReceiveMatching(core::RedisSubscription& sub,
                                                  const std::function<bool(const core::RedisMessage&)>& match,
                                                  const std::function<void()>& publish) {
  // Receiving runs on its own thread while this one publishes. The async policy matters: a
  // deferred task would never become ready in wait_for below.
  auto receiving = std::async(std::launch::async, [&]() -> std::optional<core::RedisMessage> {
    for (;;) {
      auto msg = sub.Receive();
      // Receive fails once the subscription is closed or broken; returning empty here is what lets
      // the thread end.
      if (!msg) return std::nullopt;
      if (match(*msg)) return *msg;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Redis does not store published messages, so one sent before the subscription is active is
    // lost; hence the repeats. Surplus copies can still be queued when the next call starts, so
    // match has to tell a caller's rounds apart.
    publish();
    if (receiving.wait_for(100ms) == std::future_status::ready) return receiving.get();
  }
  // After the 60 s deadline, closing the subscription makes the pending Receive fail. Without it,
  // get() would wait for a thread that may never finish. A match that arrives at the last moment
  // is still returned.
  sub.Close();
  return receiving.get();
}

// ordered_json keeps the keys in the order of the parsed text, so comparing this list checks the
// field order on the wire as well as the names.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!env_.Use(GetParam()) || !core::GetRedis()) {
      GTEST_SKIP() << "test Redis not configured";
    }
    // Having a client does not show that a server is listening, so a PING decides between running
    // and skipping.
    if (!core::GetRedis()->Do({"PING"})) {
      GTEST_SKIP() << "test Redis does not answer";
    }
  }
  testsupport::ProcessRedis env_;
};

TEST_P(RelayTest, EachConnectSubscribesToItsChannel) {
  struct Case {
    std::string name;
    std::function<base::Result<std::unique_ptr<core::RedisSubscription>>()> connect;
    std::string channel;
  };
  const std::vector<Case> cases = {
      {"notification", core::connectToRedisNotificationRelay, "foodbank-pub:notification-relay"},
      {"slideshow", core::connectToRedisSlideshowRelay, "foodbank-pub:slideshow-relay"},
      {"scale", core::connectToRedisScaleRelay, "foodbank-pub:scale_updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = c.connect();
    ASSERT_TRUE(sub) << sub.error().message;
    EXPECT_EQ((*sub)->Channels(), std::vector<std::string>{c.channel});
    // Whatever is published on the channel arrives as it was sent (the scale service's readings).
    const std::string text = fmt::format(R"({{"probe":{}}})", RandomRelayFB());
    // In the format string doubled braces stand for single ones, giving text such as
    // {"probe":1234}. Comparing the whole payload shows that it arrives unchanged and passes over
    // foreign messages.
    auto got = ReceiveMatching(
        **sub, [&](const core::RedisMessage& m) { return m.payload == text; },
        [&] { ASSERT_TRUE(core::GetRedis()->Publish(c.channel, text)); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->channel, c.channel);
    (*sub)->Close();
  }
}

TEST_P(RelayTest, NotificationIsWrappedWithTheSender) {
  auto sub = core::connectToRedisNotificationRelay();
  ASSERT_TRUE(sub) << sub.error().message;
  const int fb = RandomRelayFB();
  // Message is JSON text with quotes of its own. It has to travel as an escaped string and come
  // back byte for byte, not turn into a nested object.
  const core::FBNotification note{.EventName = "orderUpdate", .Message = R"({"orderID":5,"note":"a \"b\""})"};
  struct Case {
    int permission;
  };
  for (const Case c : {Case{12}, Case{-1}}) {
    SCOPED_TRACE(c.permission);
    auto got = ReceiveMatching(
        **sub,
        [&](const core::RedisMessage& m) {
          // Other publishers' messages may not be JSON. With exceptions off, parse returns a
          // discarded value, which is_object() rejects before value() is called; value() throws on
          // anything but an object.
          auto j = nlohmann::ordered_json::parse(m.payload, nullptr, false);
          // Both rounds use the same fb, so the permission is compared too: leftover copies of the
          // 12 round must not satisfy the -1 round.
          return j.is_object() && j.value("fbID", 0) == fb && j.value("permission", 0) == c.permission;
        },
        [&] { ASSERT_TRUE(core::broadcastNotificationViaRedis(note, fb, c.permission)); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->channel, "foodbank-pub:notification-relay");
    auto j = nlohmann::ordered_json::parse(got->payload);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"serverID", "fbID", "permission", "msg"}));
    EXPECT_EQ(j["serverID"], core::MyServerDetails().ID);
    EXPECT_EQ(j["fbID"], fb);
    EXPECT_EQ(j["permission"], c.permission);
    EXPECT_EQ(Keys(j["msg"]), (std::vector<std::string>{"EventName", "Message"}));
    EXPECT_EQ(j["msg"]["EventName"], "orderUpdate");
    EXPECT_EQ(j["msg"]["Message"], note.Message);

    // What a receiving instance decodes.
    auto w = nlohmann::ordered_json::parse(got->payload).get<core::RedisNotificationWrapper>();
    EXPECT_EQ(w.SendingServer, core::MyServerDetails().ID);
    EXPECT_EQ(w.TargetFB, fb);
    EXPECT_EQ(w.Permission, c.permission);
    EXPECT_EQ(w.Message.EventName, note.EventName);
    EXPECT_EQ(w.Message.Message, note.Message);
  }
  (*sub)->Close();
}

TEST_P(RelayTest, SlideshowMessageIsWrappedForTheDisplay) {
  auto sub = core::connectToRedisSlideshowRelay();
  ASSERT_TRUE(sub) << sub.error().message;
  const int fb = RandomRelayFB();
  struct Case {
    int64_t client;
    int eventType;
    std::string text;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one would turn it
  // into 9007199254740992. The other case shows that client 0 is sent like any other number.
  const std::vector<Case> cases = {{0, 3, "refresh"}, {9007199254740993LL, 7, R"({"slide":2})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    auto got = ReceiveMatching(
        **sub,
        [&](const core::RedisMessage& m) {
          auto j = nlohmann::ordered_json::parse(m.payload, nullptr, false);
          // The fallback is -1 because 0 is a real client here; with 0 as the fallback, a message
          // lacking clientID would match the first case.
          return j.is_object() && j.value("fbID", 0) == fb && j.value("clientID", int64_t{-1}) == c.client;
        },
        [&] {
          ASSERT_TRUE(core::sendSlideshowClientMessage({.EventType = c.eventType, .Message = c.text}, c.client, fb));
        });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->channel, "foodbank-pub:slideshow-relay");
    auto j = nlohmann::ordered_json::parse(got->payload);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"clientID", "fbID", "msg"}));
    EXPECT_EQ(j["clientID"].get<int64_t>(), c.client);
    EXPECT_EQ(Keys(j["msg"]), (std::vector<std::string>{"EventType", "Message"}));
    EXPECT_EQ(j["msg"]["EventType"], c.eventType);
    EXPECT_EQ(j["msg"]["Message"], c.text);

    auto w = nlohmann::ordered_json::parse(got->payload).get<core::RedisSlideshowWrapper>();
    EXPECT_EQ(w.ClientID, c.client);
    EXPECT_EQ(w.FBID, fb);
    // The decoded wrapper holds its message behind a pointer-like member, so it is checked before
    // being dereferenced.
    ASSERT_TRUE(w.Message);
    EXPECT_EQ(w.Message->EventType, c.eventType);
    EXPECT_EQ(w.Message->Message, c.text);
  }
  (*sub)->Close();
}

// The parameter goes to ProcessRedis::Use in SetUp: true selects the cluster, false the single
// node.
INSTANTIATE_TEST_SUITE_P(Servers, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "SingleNode"; });

// With no Redis selected, publishing and connecting must return a failed result and not crash on
// the absent client. No server is needed, so this stays outside the RelayTest fixture, which would
// skip.
TEST(RelayWithoutRedis, PublishingAndConnectingFail) {
  testsupport::ProcessRedis env;
  env.Use(std::nullopt);
  EXPECT_FALSE(core::broadcastNotificationViaRedis({.EventName = "e", .Message = "m"}, 1, -1));
  EXPECT_FALSE(core::sendSlideshowClientMessage({.EventType = 1, .Message = "m"}, 0, 1));
  EXPECT_FALSE(core::connectToRedisNotificationRelay());
  EXPECT_FALSE(core::connectToRedisSlideshowRelay());
  EXPECT_FALSE(core::connectToRedisScaleRelay());
}

}  // namespace
