// The server-sent events hub: streams opened through the stream route, delivery by food bank and
// permission, queues that never hold back a sender, heartbeats on a manual clock, the relay.
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/relay.h"
#include "core/server_details.h"
#include "core/server_sent_events.h"
#include "support/hub_fixture.h"
#include "support/process_redis.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HubFixture;

// Gives an id from 1000 to 1,000,001,000 - 1, above the small ids used by the other tests, so that
// events published by other tests or runs can be told apart on the shared relay.
int64_t RandomFB() {
  std::random_device rd;
  return static_cast<int64_t>(rd() % 1000000000u) + 1000;
}

// Builds the expected bytes with the formatter under test; the literal strings in the next test
// are what pin the format itself.
std::string Event(const std::string& name, const std::string& data) {
  return core::formatServerSentEvent(name, data);
}

TEST(ServerSentEventFormat, EachLineOfTheDataIsADataLine) {
  struct Case {
    std::string data;
    std::string want;
  };
  // CR LF counts as one line break and a lone CR as another, so "a\r\nb\rc" gives three data lines
  // and not four. Empty data still gives one empty data line, and a blank line ends each event.
  const Case cases[] = {
      {"ping", "event:E\ndata:ping\n\n"},
      {"", "event:E\ndata:\n\n"},
      {"a\nb", "event:E\ndata:a\ndata:b\n\n"},
      {"a\r\nb\rc", "event:E\ndata:a\ndata:b\ndata:c\n\n"},
      {R"({"id":1})", "event:E\ndata:{\"id\":1}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(core::formatServerSentEvent("E", c.data), c.want);
  }
}

TEST(ConvertMessageToFBNotification, CarriesTheJSONTextOrNothing) {
  auto n = core::ConvertMessageToFBNotification(nlohmann::ordered_json{{"cartID", 5}}, "cartOpened");
  EXPECT_EQ(n.EventName, "cartOpened");
  EXPECT_EQ(n.Message, R"({"cartID":5})");
  // Text that is no UTF-8 cannot be encoded: the event still goes, without a message.
  auto bad = core::ConvertMessageToFBNotification(std::string("\xff\xfe"), "slideProgress");
  EXPECT_EQ(bad.EventName, "slideProgress");
  EXPECT_EQ(bad.Message, "");
}

TEST(StreamRoute, AnswersAsAnEventStreamWelcomeFirstThenHeartbeats) {
  HubFixture f;
  auto w = f.Open(11, 1);
  EXPECT_EQ(w->Header().Value("Content-Type"), "text/event-stream");
  EXPECT_EQ(w->Header().Value("Cache-Control"), "no-cache");
  EXPECT_EQ(w->Header().Value("Connection"), "keep-alive");
  EXPECT_EQ(w->Header().Value("X-Accel-Buffering"), "no");
  // Read without waiting, so this relies on Open returning only once the welcome has been written.
  EXPECT_EQ(w->Body(), HubFixture::kWelcome);

  f.clock_.Advance(5s);
  ASSERT_TRUE(w->WaitFor(Event("HeartBeat", "ping")));
  // 4 s later no tick is due yet, so the next thing on the stream is the event.
  f.clock_.Advance(4s);
  // The clock stands at 9 s, between the ticks due at 5 s and 10 s. The result is the number of
  // streams the event was queued for. The last argument marks it as a relayed copy, which is
  // delivered here but not published again.
  EXPECT_EQ(f.hub_->SendMessage(11, -1, {.EventName = "cartOpened", .Message = "{\"id\":3}"}, true), 1);
  ASSERT_TRUE(w->WaitFor(Event("cartOpened", "{\"id\":3}")));
  f.clock_.Advance(1s);
  const std::string want = HubFixture::kWelcome + Event("HeartBeat", "ping") + Event("cartOpened", "{\"id\":3}") +
                           Event("HeartBeat", "ping");
  // Waiting finds the expected text; the equality after it also rules out anything extra, such as
  // a heartbeat sent early.
  ASSERT_TRUE(w->WaitFor(want));
  EXPECT_EQ(w->Body(), want);
}

TEST(StreamRoute, RefusesARequestWithoutVolunteerOrFoodBank) {
  HubFixture f;
  // No volunteer on the request.
  auto w = std::make_shared<testsupport::RecordingWriter>();
  f.engine_->ServeHTTP(testsupport::MakeRequest("GET", "/api/12/notificationStream"), w);
  EXPECT_EQ(w->Status(), 400);
  EXPECT_EQ(w->Body(), "");
  // Food bank id 0 is no food bank.
  auto w0 = std::make_shared<testsupport::RecordingWriter>();
  // A volunteer is given this time, which leaves the food bank id as the only ground for the
  // refusal.
  f.engine_->ServeHTTP(testsupport::MakeRequest("GET", "/api/0/notificationStream?vol=3"), w0);
  EXPECT_EQ(w0->Status(), 400);
  // A count of 0 shows that the refused request left no stream behind in the hub.
  EXPECT_EQ(f.hub_->SendMessage(12, -1, {.EventName = "x", .Message = "y"}, true), 0);
}

TEST(SendMessage, ReachesOnlyStreamsOfTheFoodBankWhoseVolunteerHoldsThePermission) {
  HubFixture f;
  auto holder = f.Open(21, 1, "&perm=12&perm=72");
  auto other = f.Open(21, 2, "&perm=5");
  // The permission check of this stream fails, so it must receive nothing that asks for a
  // permission.
  auto broken = f.Open(21, 3, "&broken=1");
  // Holds permission 12 like the first stream, but in another food bank: sending to food bank 21
  // with permission 12 must count 1, not 2.
  auto elsewhere = f.Open(22, 4, "&perm=12");
  struct Case {
    int permission;
    int wantSent;
    std::vector<testsupport::StreamWriter*> receivers;
  };
  const std::vector<Case> cases = {
      {12, 1, {holder.get()}},
      {5, 1, {other.get()}},
      {99, 0, {}},
      // A negative permission asks nobody: every stream of the food bank, the broken check included.
      {-1, 3, {holder.get(), other.get(), broken.get()}},
  };
  std::vector<testsupport::StreamWriter*> all = {holder.get(), other.get(), broken.get(), elsewhere.get()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permission);
    const std::string name = fmt::format("perm{}", c.permission);
    EXPECT_EQ(f.hub_->SendMessage(21, c.permission, {.EventName = name, .Message = "m"}, true), c.wantSent);
    // A marker to every stream after it: who got the marker without the event never gets it.
    const std::string marker = fmt::format("after{}", c.permission);
    // Food bank 22 gets the marker too, so that the stream there can be checked the same way for
    // an event it must not have.
    for (auto fb : {21, 22}) f.hub_->SendMessage(fb, -1, {.EventName = marker, .Message = ""}, true);
    for (auto* w : all) {
      ASSERT_TRUE(w->WaitFor(Event(marker, "")));
      bool wanted = std::find(c.receivers.begin(), c.receivers.end(), w) != c.receivers.end();
      EXPECT_EQ(w->Body().find(Event(name, "m")) != std::string::npos, wanted);
    }
  }
}

TEST(SendMessage, AStuckStreamHoldsBackNeitherTheSenderNorOtherStreams) {
  HubFixture f;
  auto stuck = f.Open(31, 1);
  auto fine = f.Open(32, 2);
  // Set after Open, when the welcome has already been flushed, so the next flush is the first to
  // be held.
  stuck->Hold();
  // The stuck stream's writer now waits in its flush of the next event.
  ASSERT_EQ(f.hub_->SendMessage(31, -1, {.EventName = "first", .Message = ""}, true), 1);
  // Flush 1 was the welcome and flush 2 belongs to "first". Waiting for it makes sure "first" has
  // left the queue; otherwise it would take one of the 32 places and the counts below would be off
  // by one.
  ASSERT_TRUE(stuck->WaitForFlushes(2));

  // The sends run on another thread so that a blocked sender shows up as a timeout in this one.
  auto sending = std::async(std::launch::async, [&] {
    std::vector<int> sent;
    for (int i = 0; i < 33; ++i) {
      sent.push_back(f.hub_->SendMessage(31, -1, {.EventName = fmt::format("n{}", i), .Message = ""}, true));
    }
    return sent;
  });
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready) << "SendMessage waited for a stuck browser";
  std::vector<int> sent = sending.get();
  // 32 wait in the stream's queue; the 33rd is dropped for that stream and counted out.
  EXPECT_EQ(std::count(sent.begin(), sent.begin() + 32, 1), 32);
  EXPECT_EQ(sent[32], 0);

  EXPECT_EQ(f.hub_->SendMessage(32, -1, {.EventName = "meanwhile", .Message = ""}, true), 1);
  ASSERT_TRUE(fine->WaitFor(Event("meanwhile", "")));

  stuck->Release();
  // n0 to n31 filled the queue and n32 was the one dropped, so n31 is the last of them the stream
  // may receive.
  ASSERT_TRUE(stuck->WaitFor(Event("n31", "")));
  EXPECT_EQ(stuck->Body().find(Event("n32", "")), std::string::npos);
}

TEST(StreamRoute, AClientThatGoesAwayIsRemovedAndItsAnswerClosed) {
  HubFixture f;
  auto w = f.Open(41, 1);
  auto stays = f.Open(41, 2);
  ASSERT_EQ(f.hub_->SendMessage(41, -1, {.EventName = "a", .Message = ""}, true), 2);
  w->Leave();
  ASSERT_TRUE(w->WaitForClose());
  // Exactly one close: leaving must not end the answer twice.
  EXPECT_EQ(w->Closes(), 1);
  // The hub applies the disconnection in its own time.
  int sent = 2;
  // The count returned by SendMessage is the only view of the hub's streams used here, so it is
  // polled with real events until it falls from 2 to 1. After 10 s the loop gives up and the check
  // below it fails.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; sent != 1 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
    sent = f.hub_->SendMessage(41, -1, {.EventName = "b", .Message = ""}, true);
  }
  EXPECT_EQ(sent, 1);
  stays->Leave();
  ASSERT_TRUE(stays->WaitForClose());
  // Starts with a count of 1 from the loop above and waits for 0, now that the last stream has
  // left.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; sent != 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
    sent = f.hub_->SendMessage(41, -1, {.EventName = "c", .Message = ""}, true);
  }
  EXPECT_EQ(sent, 0);
}

TEST(RelayIntake, DeliversOtherInstancesNotificationsAndSkipsItsOwn) {
  HubFixture f;
  auto w = f.Open(51, 1, "&perm=7");
  // Builds the JSON text of a notification for food bank 51 as the given server would put it on
  // the relay.
  auto wrapped = [](int64_t server, int permission, const std::string& name) {
    return nlohmann::ordered_json(core::RedisNotificationWrapper{.SendingServer = server,
                                                                 .TargetFB = 51,
                                                                 .Permission = permission,
                                                                 .Message = {.EventName = name, .Message = "x"}})
        .dump();
  };
  // This server's id is 9. Permission -1 would let "mine" reach every stream of the food bank, so
  // only the matching server id can hold it back.
  f.hub_->ProcessRelayedNotification(wrapped(/*own*/ 9, -1, "mine"), 9);
  f.hub_->ProcessRelayedNotification("not json", 9);
  f.hub_->ProcessRelayedNotification(wrapped(10, 8, "notPermitted"), 9);
  f.hub_->ProcessRelayedNotification(wrapped(10, 7, "theirs"), 9);
  // The deliverable notification is sent last. A stream receives its events in order, so once
  // "theirs" is there, any of the earlier three that had been let through would stand before it in
  // the body.
  ASSERT_TRUE(w->WaitFor(Event("theirs", "x")));
  EXPECT_EQ(w->Body(), HubFixture::kWelcome + Event("theirs", "x"));
}

// Needs a real Redis, because it checks what is published and not only what is delivered to local
// streams. Without one the test is skipped.
class HubRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.Use(false) || !core::GetRedis()->Do({"PING"})) GTEST_SKIP() << "test Redis not available";
  }
  testsupport::ProcessRedis redis_;
};

TEST_F(HubRelay, AnEventOfThisInstanceIsPublishedOnceARelayedOneNot) {
  HubFixture f;
  // Subscribed before anything is sent: Redis pub/sub keeps no messages for subscribers that come
  // later.
  auto sub = core::connectToRedisNotificationRelay();
  ASSERT_TRUE(sub) << sub.error().message;
  const int64_t fb = RandomFB();
  // No stream of the food bank here: nothing delivered, still published.
  EXPECT_EQ(f.hub_->SendMessage(fb, -1, {.EventName = "relayedCopy", .Message = ""}, true), 0);
  EXPECT_EQ(f.hub_->SendMessage(fb, 3, {.EventName = "local", .Message = "m"}, false), 0);
  // Reads until the first notification for this test's food bank and ignores those of others.
  // "relayedCopy" was sent before "local", so had it been published, it would be the one returned
  // here. A failed receive ends the loop with nullopt.
  auto got = std::async(std::launch::async, [&]() -> std::optional<nlohmann::ordered_json> {
    for (;;) {
      auto msg = (*sub)->Receive();
      if (!msg) return std::nullopt;
      // With exceptions turned off, text that is not JSON gives a discarded value, which is no
      // object and is skipped.
      auto j = nlohmann::ordered_json::parse(msg->payload, nullptr, false);
      if (j.is_object() && j.value("fbID", int64_t{0}) == fb) return j;
    }
  });
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  auto j = got.get();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["msg"]["EventName"], "local");
  EXPECT_EQ((*j)["permission"], 3);
  EXPECT_EQ((*j)["serverID"], core::MyServerDetails().ID);
  (*sub)->Close();
}

}  // namespace
