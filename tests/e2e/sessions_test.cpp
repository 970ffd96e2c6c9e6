// Signing in through the real binary: login, a route behind the login check, logout, and the
// refused session afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "accounts/login.h"
#include "accounts/records/volunteer.h"
#include "core/attempt_counters.h"
#include "core/redis.h"
#include "database/database.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/mail_services.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using testsupport::HttpRequest;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

TEST(SessionsE2E, LoginThenSignedInRouteThenLogout) {
  FB_REQUIRE_SERVICES();
  auto schema = testsupport::FreshSchema("sessions");
  if (!schema) GTEST_SKIP() << schema.error().message;
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  auto hash = accounts::hashPassword("Right-Pass1!");
  ASSERT_TRUE(hash);
  // The in-process pool may already serve another test's schema, so the table is named with its own.
  ASSERT_TRUE((*db)->Exec(fmt::format("INSERT INTO `{}`.volunteer (FirstName, LastName, username, passwordHash, "
                                      "email, isActive) VALUES ('A', 'B', 'e2euser', ?, 'e2e@example.org', 1)",
                                      *schema),
                          *hash));

  // Failures counted by earlier runs within the lockout window must not turn the wrong password
  // below into a lockout.
  if (auto redis = core::GetRedis()) {
    (void)redis->Del({std::string(accounts::kLoginAttemptsKeyPrefix) + "x",
                      std::string(core::kLoginAttemptsIPAddressKeyPrefix) + "127.0.0.1"});
  }

  // The site address as a browser sees it; the cookies name only its host.
  ServerProcess server(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", *schema}, {"OstrevanURL", "http://localhost:8080"}}});
  ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();

  // "e2euser:Right-Pass1!"
  auto login = testsupport::httpDo(server.publicPort(),
                                   HttpRequest{.target = "/api/login",
                                               .headers = {{"Authorization", "Basic ZTJldXNlcjpSaWdodC1QYXNzMSE="}}});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  auto body = nlohmann::ordered_json::parse(login->body);
  EXPECT_FALSE(body["mfa_required"].get<bool>());
  const std::string session = body["token"];
  const std::string cookie = login->header("Set-Cookie").value_or("");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Domain=localhost;"), std::string::npos) << cookie;

  auto remember = testsupport::httpDo(
      server.publicPort(), HttpRequest{.target = "/api/volunteer/remember", .headers = {{"Cookie", "vAuth=" + session}}});
  ASSERT_TRUE(remember);
  EXPECT_EQ(remember->status, 200);
  EXPECT_EQ(remember->body.size(), 36u);

  // A member opens the food bank's event stream and is welcomed; without a session it is refused.
  ASSERT_TRUE((*db)->Exec(fmt::format("INSERT INTO `{}`.foodbank (id, Name, Address, City, PostalCode, email, active) "
                                      "VALUES (41, 'Stream FB', '1 Main St', 'Town', 'A1A', 'fb@example.org', 1)",
                                      *schema)));
  ASSERT_TRUE((*db)->Exec(fmt::format("INSERT INTO `{0}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) "
                                      "SELECT id, 41, 1, 0 FROM `{0}`.volunteer WHERE username = 'e2euser'",
                                      *schema)));
  const std::string stream = testsupport::rawExchangeUntil(
      server.publicPort(), "GET /api/41/notificationStream HTTP/1.1\r\nHost: x\r\nauth: " + session + "\r\n\r\n",
      "Sucessfully Connected");
  EXPECT_NE(stream.find("HTTP/1.1 200"), std::string::npos) << stream;
  EXPECT_NE(stream.find("text/event-stream"), std::string::npos) << stream;
  EXPECT_NE(stream.find("Sucessfully Connected"), std::string::npos) << stream;
  const std::string head = stream.substr(0, stream.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Accel-Buffering: no\r\n"), std::string::npos) << head;
  // HTTP/2 forbids connection fields: the same stream over h2c answers without one. The stream
  // never ends: curl is stopped once the welcome event is in (its output unbuffered).
  std::string h2;
  {
    fixture::fakes::ChildProcess curl(
        {"curl", "-sN", "-i", "--http2-prior-knowledge", "--max-time", "300", "-H", "auth: " + session,
         fmt::format("http://127.0.0.1:{}/api/41/notificationStream", server.publicPort())},
        server.workDir() + "/stream-h2.txt");
    testsupport::eventually([&] { return (h2 = curl.output()).find("Sucessfully Connected") != std::string::npos; });
  }
  EXPECT_NE(h2.find("Sucessfully Connected"), std::string::npos) << h2;
  const std::string h2head = h2.substr(0, h2.find("\r\n\r\n") + 2);
  EXPECT_TRUE(h2head.starts_with("HTTP/2 200")) << h2;
  EXPECT_NE(h2head.find("content-type: text/event-stream"), std::string::npos) << h2;
  EXPECT_EQ(h2head.find("connection:"), std::string::npos) << h2;
  const std::string refused = testsupport::rawExchange(
      server.publicPort(), "GET /api/41/notificationStream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(refused.find("HTTP/1.1 401"), std::string::npos) << refused;

  auto logout = testsupport::httpDo(server.publicPort(),
                                    HttpRequest{.target = "/api/logout", .headers = {{"auth", session}}});
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 204);
  EXPECT_NE(logout->header("Set-Cookie").value_or("").find("vAuth="), std::string::npos);
  EXPECT_NE(logout->header("Set-Cookie").value_or("").find("; Domain=localhost;"), std::string::npos);

  auto after = testsupport::httpDo(server.publicPort(),
                                   HttpRequest{.target = "/api/volunteer/remember", .headers = {{"auth", session}}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);

  auto wrong = testsupport::httpDo(server.publicPort(),
                                   HttpRequest{.target = "/api/login", .headers = {{"Authorization", "Basic eDp5"}}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

}  // namespace
