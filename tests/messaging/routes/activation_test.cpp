// The account-activation link and the public push key through the real binary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/records/tokens.h"
#include "base/clock.h"
#include "database/database.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

namespace {

using testsupport::HttpRequest;
using testsupport::ServerOptions;
using testsupport::ServerProcess;

TEST(ActivationE2E, LinkActivatesUntilItExpires) {
  FB_REQUIRE_SERVICES();
  auto schema = testsupport::FreshSchema("activation");
  if (!schema) GTEST_SKIP() << schema.error().message;
  auto db = database::GetDB(false);
  ASSERT_TRUE(db);
  const std::string user = fmt::format("activate{}", ::getpid());
  auto ins = (*db)->Exec(fmt::format("INSERT INTO `{}`.volunteer (FirstName, LastName, username, email, isActive) "
                                     "VALUES ('A', 'B', ?, ?, 0)",
                                     *schema),
                         user, user + "@example.org");
  ASSERT_TRUE(ins);
  const int64_t volID = ins->lastInsertId;
  // Token rows written here with the schema named (the in-process pool may serve another test's
  // schema); the stored value is the link value's digest.
  auto addToken = [&](const std::string& value, int64_t expireMilli) {
    auto r = (*db)->Exec(fmt::format("INSERT INTO `{}`.tokens (expire, token) VALUES (?, ?)", *schema), expireMilli,
                         accounts::tokenDigest(value));
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  };
  const std::string valid = fmt::format("valid-{}", ::getpid()), expired = fmt::format("expired-{}", ::getpid());
  const int64_t validID = addToken(valid, base::NowUnixMilli() + 15 * 60 * 1000);
  addToken(expired, base::NowUnixMilli() - 60 * 1000);
  ASSERT_TRUE((*db)->Exec(fmt::format("UPDATE `{}`.volunteer SET emailToken = ? WHERE id = ?", *schema), validID, volID));

  ServerProcess server(ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", *schema}, {"VAPID_PUBLIC_KEY", "BPub"},
                                             {"VAPID_PRIVATE_KEY", std::nullopt}}});
  ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();
  auto get = [&](const std::string& target) { return testsupport::httpDo(server.publicPort(), HttpRequest{.target = target}); };

  auto missing = get("/api/activate");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  auto bad = get("/api/activate?emailToken=" + expired);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  for (int use = 0; use < 2; ++use) {
    auto ok = get("/api/activate?emailToken=" + valid);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 302) << ok->body;
    EXPECT_EQ(ok->header("Location").value_or(""), "/fb/signup_complete");
    EXPECT_NE(ok->header("Cache-Control").value_or("").find("no-cache"), std::string::npos);
  }
  int64_t active = 0;
  ASSERT_TRUE((*db)->QueryRow(fmt::format("SELECT isActive FROM `{}`.volunteer WHERE id = ?", *schema), volID).Scan(active));
  EXPECT_EQ(active, 1);

  auto key = get("/api/push/vapid-public-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 503) << "only one of the two keys is set";
}

}  // namespace
