// The signed-in routes of alerts and push through the real binary: push subscribe and
// unsubscribe, the member's own notification categories, and the alert administration group that
// needs permission 76.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "accounts/records/volunteer.h"
#include "database/database.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using testsupport::HttpRequest;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

TEST(AlertRoutesE2E, PushSubscriptionsCategoriesAndThePermissionOfTheAlertGroup) {
  FB_REQUIRE_SERVICES();
  auto schema = testsupport::FreshSchema("alertroutes");
  if (!schema) GTEST_SKIP() << schema.error().message;
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  auto exec = [&](const std::string& sql) {
    auto r = (*db)->Exec(fmt::format(fmt::runtime(sql), *schema));
    EXPECT_TRUE(r) << sql << (r ? "" : r.error().message);
    return r ? r->lastInsertId : 0;
  };
  auto hash = accounts::hashPassword("Right-Pass1!");
  ASSERT_TRUE(hash);
  ASSERT_TRUE((*db)->Exec(fmt::format("INSERT INTO `{}`.volunteer (FirstName, LastName, username, passwordHash, email, "
                                      "isActive) VALUES ('A', 'B', 'alertsuser', ?, 'alerts@example.org', 1)",
                                      *schema),
                          *hash));
  const int64_t fb = exec("INSERT INTO `{}`.foodbank (Name, Address, City, PostalCode, email, active) VALUES ('Alerts FB', "
                          "'1 Main St', 'Town', 'A1A', 'fb@example.org', 1)");
  exec(fmt::format("INSERT INTO `{{0}}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) SELECT id, {}, 1, 0 "
                   "FROM `{{0}}`.volunteer WHERE username = 'alertsuser'",
                   fb));

  ServerProcess server(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", *schema}}});
  ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();
  auto login = testsupport::httpDo(server.publicPort(),
                                   HttpRequest{.target = "/api/login",
                                               .headers = {{"Authorization", "Basic YWxlcnRzdXNlcjpSaWdodC1QYXNzMSE="}}});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string session = nlohmann::ordered_json::parse(login->body)["token"];
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = testsupport::httpDo(server.publicPort(), HttpRequest{.method = method, .target = target,
                                                                   .headers = {{"auth", session},
                                                                               {"Content-Type", "application/json"}},
                                                                   .body = body});
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(testsupport::HttpResponse{});
  };

  // Push subscriptions: one row per endpoint, empty fields and non-https endpoints refused.
  EXPECT_EQ(call("POST", "/api/push/subscribe", R"({"endpoint":"https://push.example.com/1","p256dh":"k1","auth":"a1"})").status, 204);
  EXPECT_EQ(call("POST", "/api/push/subscribe", R"({"endpoint":"https://push.example.com/1","p256dh":"k2","auth":"a2"})").status, 204);
  EXPECT_EQ(call("POST", "/api/push/subscribe", R"({"endpoint":"https://push.example.com/1","p256dh":"k2","auth":""})").status, 400);
  EXPECT_EQ(call("POST", "/api/push/subscribe", R"({"endpoint":"http://push.example.com/1","p256dh":"k2","auth":"a"})").status, 400);
  int64_t rows = 0;
  ASSERT_TRUE((*db)->QueryRow(fmt::format("SELECT COUNT(*) FROM `{}`.push_subscriptions WHERE p256dh = 'k2'", *schema)).Scan(rows));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(call("DELETE", "/api/push/unsubscribe", R"({"endpoint":"https://push.example.com/1"})").status, 204);
  EXPECT_EQ(call("DELETE", "/api/push/unsubscribe", R"({"endpoint":"https://push.example.com/1"})").status, 204);

  // The member's own categories: all on until switched off, in id order.
  auto cats = call("GET", fmt::format("/api/{}/alerts/me/categories", fb));
  ASSERT_EQ(cats.status, 200) << cats.body;
  auto list = nlohmann::ordered_json::parse(cats.body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["category_id"], 1);
  EXPECT_TRUE(list[1]["enabled"].get<bool>());
  auto off = call("PUT", fmt::format("/api/{}/alerts/me/categories/2", fb), R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(nlohmann::ordered_json::parse(off.body)["enabled"].get<bool>());
  EXPECT_EQ(call("PUT", fmt::format("/api/{}/alerts/me/categories/2", fb), R"({"enabled":null})").status, 400);
  EXPECT_EQ(call("PUT", fmt::format("/api/{}/alerts/me/categories/x", fb), R"({"enabled":true})").status, 400);
  EXPECT_EQ(call("PUT", fmt::format("/api/{}/alerts/me/categories/999", fb), R"({"enabled":true})").status, 404);
  auto on = call("PUT", fmt::format("/api/{}/alerts/me/categories/2", fb), R"({"enabled":true})");
  EXPECT_TRUE(nlohmann::ordered_json::parse(on.body)["enabled"].get<bool>());

  // The administration group needs permission 76, which this member lacks.
  EXPECT_EQ(call("GET", fmt::format("/api/{}/alerts/types", fb)).status, 403);
  EXPECT_EQ(call("POST", fmt::format("/api/{}/alerts/subscription", fb),
                 R"({"alert_type_id":1,"target_type":"GLOBAL","delivery_method":"EMAIL"})")
                .status,
            403);
}

}  // namespace
