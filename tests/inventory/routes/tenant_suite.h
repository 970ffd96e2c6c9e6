#pragma once
// A small fixture for end-to-end tests of tenant routes: rows written into the test's own schema
// (named in every statement, as the in-process pool may serve another test's schema), volunteers who
// sign in through the real binary, and ids far apart from other test runs on the shared Redis,
// where permission answers and default food banks are cached by id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "accounts/records/volunteer.h"
#include "core/attempt_counters.h"
#include "core/redis.h"
#include "database/database.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"

// The in-process pool serves the schema of the first test that opens it; server_record_test names
// its tables without a schema and so must open it first: the files using this fixture sort after it.
namespace invfixture {

inline int64_t freshID() {
  static std::mt19937_64 rng{std::random_device{}()};
  return 3'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
}

inline std::string uniqueName(std::string_view base) { return fmt::format("{}{}", base, freshID()); }

using testsupport::base64;

inline constexpr std::string_view kPassword = "Right-Pass1!";

class Tenant {
 public:
  explicit Tenant(std::string schema) : schema_(std::move(schema)) {}
  const std::string& schema() const { return schema_; }

  // Runs SQL with "{s}" standing for the schema; gives the generated key.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) const {
    auto db = database::GetDB(false);
    EXPECT_TRUE(db);
    if (!db) return 0;
    const std::string text = fmt::format(fmt::runtime(sql), fmt::arg("s", schema_));
    auto r = (*db)->Exec(text, args...);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t count(std::string_view sql, const A&... args) const {
    auto db = database::GetDB(false);
    if (!db) return -1;
    const std::string text = fmt::format(fmt::runtime(sql), fmt::arg("s", schema_));
    int64_t n = -1;
    auto st = (*db)->QueryRow(text, args...).Scan(n);
    EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().message);
    return n;
  }

  int64_t addFoodbank(std::string_view name) const {
    const int64_t id = freshID();
    exec("INSERT INTO `{s}`.foodbank (id, Name, Address, City, PostalCode, email, active) "
         "VALUES (?, ?, '1 Main St', 'Town', 'A1A', 'fb@example.org', 1)",
         id, name);
    return id;
  }

  // An active volunteer who can sign in with kPassword.
  int64_t addVolunteer(std::string_view first, std::string_view last, const std::string& userName,
                       const std::string& email) const {
    const int64_t id = freshID();
    exec("INSERT INTO `{s}`.volunteer (id, FirstName, LastName, username, passwordHash, email, isActive) "
         "VALUES (?, ?, ?, ?, ?, ?, 1)",
         id, first, last, userName, passwordHash(), email);
    return id;
  }

  void addMembership(int64_t volunteerID, int64_t fbID, int aproved = 1, int pending = 0) const {
    exec("INSERT INTO `{s}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) VALUES (?, ?, ?, ?)",
         volunteerID, fbID, aproved, pending);
  }

  // A user override holding the permission, or a food-bank default refusing it.
  void grant(int64_t volunteerID, int64_t fbID, int64_t permission) const {
    exec("INSERT INTO `{s}`.permissions (permissionType, value, foodbankID, userID) VALUES (?, 4, ?, ?)", permission,
         fbID, volunteerID);
  }
  void denyByDefault(int64_t fbID, int64_t permission) const {
    exec("INSERT INTO `{s}`.permissions (permissionType, value, foodbankID) VALUES (?, -1, ?)", permission, fbID);
  }

  static const std::string& passwordHash() {
    static const std::string hash = [] {
      auto h = accounts::hashPassword(std::string(kPassword));
      return h ? *h : std::string();
    }();
    return hash;
  }

 private:
  std::string schema_;
};

// Clears the client address's counted login failures, which other runs may have left behind.
inline void clearLoginFailures() {
  if (auto redis = core::GetRedis()) {
    (void)redis->Del({std::string(core::kLoginAttemptsIPAddressKeyPrefix) + "127.0.0.1"});
  }
}

// Signs in and gives the session value ("" on failure).
inline std::string signIn(uint16_t port, const std::string& userName) {
  auto r = testsupport::httpDo(
      port, testsupport::HttpRequest{.target = "/api/login",
                                     .headers = {{"Authorization", "Basic " + base64(userName + ":" + std::string(kPassword))}}});
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << r->body;
  if (r->status != 200) return {};
  return nlohmann::ordered_json::parse(r->body).value("token", std::string());
}

inline std::optional<testsupport::HttpResponse> get(uint16_t port, const std::string& target,
                                                    const std::string& session) {
  return testsupport::httpDo(port, testsupport::HttpRequest{.target = target, .headers = {{"auth", session}}});
}

// A suite of tenant tests with a schema of its own and one server on it for all its tests. Each
// suite names itself as Suite, so each has its own schema and server.
template <class Suite>
class TenantSuite : public testing::Test {
 protected:
  // Makes the schema and starts the server with env added to its environment; call from
  // SetUpTestSuite. Without the services the suite's tests skip.
  static void startSuite(std::string_view schemaName, std::map<std::string, std::optional<std::string>> env = {}) {
    if (std::getenv("OSTREVAN_DB_URL") == nullptr || std::getenv("redisAddr") == nullptr) return;
    auto schema = testsupport::FreshSchema(std::string(schemaName));
    if (!schema) return;
    tenant_ = std::make_unique<Tenant>(*schema);
    env["OSTREVAN_DB_SCHEMA"] = *schema;
    server_ = std::make_unique<testsupport::ServerProcess>(testsupport::ServerOptions{.env = std::move(env)});
  }
  static void TearDownTestSuite() {
    server_.reset();
    tenant_.reset();
  }
  void SetUp() override {
    FB_REQUIRE_SERVICES();
    if (!tenant_) GTEST_SKIP() << "no schema";
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
    clearLoginFailures();
  }

  const Tenant& t() const { return *tenant_; }
  uint16_t port() const { return server_->publicPort(); }

  static inline std::unique_ptr<Tenant> tenant_;
  static inline std::unique_ptr<testsupport::ServerProcess> server_;
};

}  // namespace invfixture
