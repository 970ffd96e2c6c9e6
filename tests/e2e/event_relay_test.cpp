// An event published on one instance reaches the streams opened on another, and only those of
// volunteers who hold the event's permission at the food bank.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "accounts/records/volunteer.h"
#include "core/relay.h"
#include "database/database.h"
#include "support/event_stream.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using testsupport::HttpRequest;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

TEST(EventRelayE2E, EventFromAnotherInstanceReachesOnlyPermissionHolders) {
  FB_REQUIRE_SERVICES();
  auto schema = testsupport::FreshSchema("event_relay");
  if (!schema) GTEST_SKIP() << schema.error().message;
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  // The relay channel is shared by every instance on this Redis: a food bank id of our own.
  std::random_device rd;
  const int fb = static_cast<int>(rd() % 100000000u) + 200000000;
  const int kViewScales = 72;
  auto hash = accounts::hashPassword("Right-Pass1!");
  ASSERT_TRUE(hash);
  const std::string tag = fmt::format("{:08x}", rd());
  auto exec = [&](const std::string& sql) {
    auto r = (*db)->Exec(fmt::format(fmt::runtime(sql), *schema, fb, tag));
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  };
  exec("INSERT INTO `{0}`.foodbank (id, Name, Address, City, PostalCode, email, active) "
       "VALUES ({1}, 'Relay FB', '1 Main St', 'Town', 'A1A', 'fb@example.org', 1)");
  for (const char* who : {"holder", "other"}) {
    auto r = (*db)->Exec(fmt::format("INSERT INTO `{}`.volunteer (FirstName, LastName, username, passwordHash, email, "
                                     "isActive) VALUES ('A', 'B', ?, ?, ?, 1)",
                                     *schema),
                         std::string(who) + tag, *hash, std::string(who) + tag + "@example.org");
    ASSERT_TRUE(r);
  }
  exec("INSERT INTO `{0}`.permissionGroups (id, foodbankID, name, description) VALUES (900, {1}, 'Scales', '')");
  exec("INSERT INTO `{0}`.permissions (permissionType, value, foodbankID) VALUES (72, -1, {1})");
  exec("INSERT INTO `{0}`.permissions (permissionType, value, foodbankID, groupID) VALUES (72, 2, {1}, 900)");
  exec("INSERT INTO `{0}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, permissionGroup) "
       "SELECT id, {1}, 1, 0, 900 FROM `{0}`.volunteer WHERE username = 'holder{2}'");
  exec("INSERT INTO `{0}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) "
       "SELECT id, {1}, 1, 0 FROM `{0}`.volunteer WHERE username = 'other{2}'");

  ServerProcess receiver(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", *schema}}});
  ASSERT_TRUE(receiver.ready()) << receiver.stdoutText() << receiver.stderrText();
  auto sessionOf = [&](const std::string& user) {
    const std::string b64 = testsupport::base64(user + ":Right-Pass1!");
    auto r = testsupport::httpDo(receiver.publicPort(),
                                 HttpRequest{.target = "/api/login", .headers = {{"Authorization", "Basic " + b64}}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? nlohmann::ordered_json::parse(r->body).value("token", "") : "";
  };
  const std::string holder = sessionOf("holder" + tag), other = sessionOf("other" + tag);
  ASSERT_FALSE(holder.empty());
  ASSERT_FALSE(other.empty());

  // Both streams are registered before the publishing instance starts and sends its probes.
  testsupport::EventStream holderStream(receiver.publicPort(), fb, holder);
  testsupport::EventStream otherStream(receiver.publicPort(), fb, other);
  ASSERT_TRUE(holderStream.registered());
  ASSERT_TRUE(otherStream.registered());
  ServerProcess publisher(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", *schema},
                                                {"FB_TEST_RELAY_PROBE_FB", std::to_string(fb)},
                                                {"FB_TEST_RELAY_PROBE_PERMISSION", std::to_string(kViewScales)}}});
  ASSERT_TRUE(publisher.ready()) << publisher.stdoutText() << publisher.stderrText();
  EXPECT_TRUE(holderStream.waitFor("relayProbe")) << receiver.stdoutText();
  // A notification every member may see, published after a probe reached the holder: once it
  // reached the other stream too, the probes before it were not handed to that one.
  ASSERT_TRUE(core::broadcastNotificationViaRedis({.EventName = "relayMarker", .Message = "{}"}, fb, -1));
  EXPECT_TRUE(otherStream.waitFor("relayMarker")) << receiver.stdoutText();
  EXPECT_EQ(otherStream.count("relayProbe"), 0u);
}

}  // namespace
