// Inventory across two instances of the binary on one MariaDB and Redis: transfer events and scale
// readings reach the open streams of the other instance, once each and only for the volunteers
// holding the event's permission; two instances sweeping at once send one low-stock digest.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "core/relay.h"
#include "support/event_stream.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace inventory_instances {

using fixture::json;
using testsupport::EventStream;
using testsupport::ServerProcess;
using Json = nlohmann::ordered_json;

constexpr int64_t kViewScales = 72, kManageLocations = 78, kManageTransfers = 79;

class InventoryInstances : public fixture::WorldTest<"inv_instances", fixture::Server::suite> {
 protected:
  static bool allLogHas(const ServerProcess& p, const std::string& text) {
    return (fixture::fakes::readFile(p.workDir() + "/logs/all.log") + p.stdoutText()).find(text) != std::string::npos;
  }
  // Waits until the log of the server holds the text.
  static bool awaitLog(const ServerProcess& p, const std::string& text, int timeoutMs = 60000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (allLogHas(p, text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Streams on both instances: each event reaches each stream of a holder once, whether it was made
// on the stream's instance or relayed from the other; a scale reading reaches the holders of 72
// through each instance's own subscription, never twice through the relay.
TEST_F(InventoryInstances, TransferEventsAndScaleReadingsReachStreamsOnBothInstances) {
  fixture::Tenant t = world().tenant({kManageLocations, kManageTransfers});
  world().denyByDefault(t.fb, {kViewScales, kManageTransfers});
  fixture::Volunteer scaler = world().volunteer(), blind = world().volunteer();
  for (auto* v : {&scaler, &blind}) {
    world().membership(v->id, t.fb);
    world().signIn(*v);
  }
  world().grant(scaler.id, t.fb, {kViewScales});
  // The scale channel is shared by every instance on this Redis: an id no other run's scale has.
  const int64_t scale = fixture::freshID();
  const std::string device = fixture::uniqueName("device");
  world().exec("INSERT INTO `{s}`.iot_devices (device_uuid, foodbank_id) VALUES (?, ?)", device, t.fb);
  world().exec("INSERT INTO `{s}`.scales (id, friendly_name, scale_id, device_uuid) VALUES (?, 'Dock', 'S1', ?)", scale,
               device);

  ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  const uint16_t ports[] = {world().port(), second.publicPort()};
  struct Watcher {
    std::string who;
    std::string session;
    bool transfers, scales;
  };
  const Watcher watchers[] = {
      {"transfer staff", t.staff.session, true, false},
      {"scale viewer", scaler.session, false, true},
      {"neither", blind.session, false, false},
  };
  std::vector<std::unique_ptr<EventStream>> streams;
  for (uint16_t port : ports) {
    for (const auto& w : watchers) {
      streams.push_back(std::make_unique<EventStream>(port, t.fb, w.session));
      ASSERT_TRUE(streams.back()->registered()) << w.who << " on " << port << ": " << streams.back()->text();
    }
  }

  // Made on the first instance, deleted through the second.
  auto dest = world().client(t.staff).call("POST", fmt::format("/api/{}/outbound/location", t.fb),
                                           Json{{"name", fixture::uniqueName("Shelter ")}, {"type", "DIVERSION"}});
  ASSERT_EQ(dest.status, 201) << dest.body;
  const int64_t item =
      world().exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, autoTrackInventory) VALUES (?, 'Rice', 9, 1)", t.fb);
  auto made = world().client(t.staff).call(
      "POST", fmt::format("/api/{}/outbound", t.fb),
      Json{{"destination_id", json(dest)["id"]}, {"items", Json::array({Json{{"item_id", item}, {"quantity", 2}}})}});
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t transfer = json(made)["id"];
  fixture::Client viaSecond(second.publicPort(), t.staff.session);
  ASSERT_EQ(viaSecond.call("DELETE", fmt::format("/api/{}/outbound/{}", t.fb, transfer)).status, 204);

  const std::string reading = fmt::format(R"({{"scale_id":{},"weight":{{"value":12.75,"units":"kg"}}}})", scale);
  auto published = core::GetRedis()->Publish(core::kScaleRelayChannel, reading);
  ASSERT_TRUE(published);
  EXPECT_GE(*published, 2);  // both instances listen

  // The holders' streams see what they wait for; the others get the time the holders took.
  for (size_t i = 0; i < streams.size(); ++i) {
    const Watcher& w = watchers[i % 3];
    if (w.transfers) {
      // One of the two is relayed from the other instance and may come after the local one.
      for (const char* event : {"OutboundTransferCreated", "OutboundTransferDeleted"}) {
        EXPECT_TRUE(streams[i]->waitFor(event)) << w.who << ": " << streams[i]->text();
      }
    }
    if (w.scales) {
      EXPECT_TRUE(streams[i]->waitFor("12.75")) << w.who << ": " << streams[i]->text();
    }
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    const Watcher& w = watchers[i % 3];
    const std::string where = fmt::format("{} on instance {}", w.who, i / 3 + 1);
    EXPECT_EQ(streams[i]->count("OutboundTransferCreated"), w.transfers ? 1u : 0u) << where << ": " << streams[i]->text();
    EXPECT_EQ(streams[i]->count("OutboundTransferDeleted"), w.transfers ? 1u : 0u) << where << ": " << streams[i]->text();
    EXPECT_EQ(streams[i]->count("ScaleWeightUpdate"), w.scales ? 1u : 0u) << where << ": " << streams[i]->text();
    if (w.transfers) {
      EXPECT_NE(streams[i]->text().find(std::to_string(transfer)), std::string::npos) << where;
    }
  }
}

// Two instances sweeping at once, on a clock set to 15:00 UTC of 2025-03-05: the food bank whose
// send hour has come in its zone gets one digest, dated in its zone and delivered to its subscriber;
// the one whose hour has not come gets none.
TEST_F(InventoryInstances, TwoInstancesSweepingAtOnceSendOneDigest) {
  struct Case {
    std::string zone;
    int sendHour;
    int64_t digests;
    std::string date;
  };
  const Case cases[] = {
      {"America/Toronto", 9, 1, "March 5, 2025"},  // 10:00 there
      {"Asia/Tokyo", 0, 1, "March 6, 2025"},       // 00:00 of the next date there
      {"UTC", 16, 0, ""},                          // not yet 16:00
  };
  const int64_t alertType = world().count("SELECT id FROM `{s}`.alert_types WHERE name = 'LOW_STOCK'");
  ASSERT_GT(alertType, 0);
  // Only these food banks are swept.
  world().exec("UPDATE `{s}`.foodbank SET active = 0");
  std::vector<int64_t> fbs;
  std::vector<int64_t> subscribers;
  for (const Case& c : cases) {
    const int64_t fb = world().foodbank({.timeZone = c.zone});
    world().exec("UPDATE `{s}`.foodbank SET low_stock_digest_hour = ? WHERE id = ?", c.sendHour, fb);
    world().exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, autoTrackInventory, reorder_threshold) "
                 "VALUES (?, 'Beans', 2, 1, 10)",
                 fb);
    fixture::Volunteer v = world().volunteer();
    world().membership(v.id, fb);
    world().exec("INSERT INTO `{s}`.alert_subscriptions (foodbank_id, alert_type_id, target_type, target_id, "
                 "delivery_method, active, created_at, created_by) VALUES (?, ?, 'VOLUNTEER', ?, 'EMAIL', 1, "
                 "UTC_TIMESTAMP(), ?)",
                 fb, alertType, v.id, v.id);
    fbs.push_back(fb);
    subscribers.push_back(v.id);
  }

  const auto pinned = date::sys_days{date::year{2025} / 3 / 5} + std::chrono::hours{15};
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(pinned - std::chrono::system_clock::now());
  const fixture::ServerEnv env{{"FB_TEST_CLOCK_OFFSET_SECONDS", std::to_string(offset.count())},
                               {"FB_TEST_RUN_TIMERS_AT_START", "lowStockDigestSweep"}};
  auto start = [&] { return std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(world().serverOptions(env)); }); };
  auto a = start(), b = start();
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first->ready() && second->ready()) << first->stderrText() << second->stderrText();
  for (const auto* p : {first.get(), second.get()}) {
    ASSERT_TRUE(awaitLog(*p, "Ran timer at start")) << p->stdoutText();
  }

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.alert_events WHERE foodbank_id = ? AND alert_type_id = ?", fbs[i],
                            alertType),
              c.digests)
        << c.zone;
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.alert_event_deliveries d JOIN `{s}`.alert_events e ON e.id = "
                            "d.alert_event_id WHERE e.foodbank_id = ? AND d.volunteer_id = ?",
                            fbs[i], subscribers[i]),
              c.digests)
        << c.zone;
    if (c.digests == 0) continue;
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.alert_events WHERE foodbank_id = ? AND "
                            "JSON_VALUE(context_json, '$.digest_date') = ? AND JSON_VALUE(context_json, '$.low_count') = 1",
                            fbs[i], c.date),
              1)
        << c.zone;
  }
}

// A sweep that claimed the day but could not read the low-stock list sent nothing, so it gives the
// day back: the next sweep on the same local date sends the digest.
TEST_F(InventoryInstances, ADigestWhoseListCannotBeReadLeavesTheDayToTheNextSweep) {
  const int64_t alertType = world().count("SELECT id FROM `{s}`.alert_types WHERE name = 'LOW_STOCK'");
  ASSERT_GT(alertType, 0);
  world().exec("UPDATE `{s}`.foodbank SET active = 0");
  const int64_t fb = world().foodbank({.timeZone = "UTC"});
  world().exec("UPDATE `{s}`.foodbank SET low_stock_digest_hour = 9 WHERE id = ?", fb);
  world().exec("INSERT INTO `{s}`.items (fbID, name, currentInventory, autoTrackInventory, reorder_threshold) "
               "VALUES (?, 'Beans', 2, 1, 10)",
               fb);
  const auto pinned = date::sys_days{date::year{2025} / 3 / 5} + std::chrono::hours{15};
  auto sweep = [&] {
    const auto offset = std::chrono::duration_cast<std::chrono::seconds>(pinned - std::chrono::system_clock::now());
    return std::make_unique<ServerProcess>(world().serverOptions(
        {{"FB_TEST_CLOCK_OFFSET_SECONDS", std::to_string(offset.count())},
         {"FB_TEST_RUN_TIMERS_AT_START", "lowStockDigestSweep"}}));
  };
  auto digests = [&] {
    return world().count("SELECT COUNT(*) FROM `{s}`.alert_events WHERE foodbank_id = ? AND alert_type_id = ?", fb,
                         alertType);
  };

  // The low-stock read joins the pack definitions: without them it fails.
  world().exec("RENAME TABLE `{s}`.pack_definitions TO `{s}`.pack_definitions_away");
  struct PutBack {
    fixture::World& w;
    ~PutBack() { w.exec("RENAME TABLE IF EXISTS `{s}`.pack_definitions_away TO `{s}`.pack_definitions"); }
  } putBack{world()};
  {
    auto failing = sweep();
    ASSERT_TRUE(failing->ready()) << failing->stderrText();
    ASSERT_TRUE(awaitLog(*failing, "Ran timer at start")) << failing->stdoutText();
    EXPECT_TRUE(allLogHas(*failing, "Low stock digest: could not list low stock items")) << failing->stdoutText();
  }
  EXPECT_EQ(digests(), 0);

  world().exec("RENAME TABLE `{s}`.pack_definitions_away TO `{s}`.pack_definitions");
  auto later = sweep();
  ASSERT_TRUE(later->ready()) << later->stderrText();
  ASSERT_TRUE(awaitLog(*later, "Ran timer at start")) << later->stdoutText();
  EXPECT_EQ(digests(), 1) << later->stdoutText();
}

}  // namespace inventory_instances
