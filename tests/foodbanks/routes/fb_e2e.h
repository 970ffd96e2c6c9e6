/*
 * Builds the surroundings in which the food-bank end-to-end tests talk to a real server process
 * over HTTP. The first call of env() creates the schema, raises the id counters, hashes the shared
 * password and starts the server; later calls return the same object. A test begins with
 * FB_E2E_SETUP, since the server can be used only while skipReason is empty. Fixtures are written
 * straight to the database, whereas sessions come from the login route, and their token travels as
 * a cookie in each request made through call or req.
 */
#pragma once
// Shared set-up of the food-bank end-to-end tests: one fresh schema and one running server for the
// whole binary, volunteers signed in through /api/login, and small SQL helpers for the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/records/volunteer.h"
#include "core/redis.h"
#include "database/database.h"
#include "support/e2e_env.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"
#include "support/sql.h"

namespace fbe2e {

using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;

inline constexpr const char* kPassword = "Right-Pass1!";

using testsupport::base64;

// A unique suffix across runs and concurrent test binaries.
inline std::string unique(std::string_view prefix) {
  static std::atomic<int> n{0};
  // One seed per process and one count per call: seed 123456 gives "fbe2e123456x1", then
  // "fbe2e123456x2". The "x" keeps the numbers apart, as seed 12 with count 3 and seed 1 with
  // count 23 would otherwise both end in 123.
  static const unsigned seed = std::random_device{}();
  return fmt::format("{}{}x{}", prefix, seed % 1000000, ++n);
}

// An empty skipReason means that everything is up. Otherwise it says why not, and server may be
// null.
struct Env {
  std::string schema;
  std::string passwordHash;
  std::unique_ptr<testsupport::ServerProcess> server;
  std::string skipReason;
};

// Food-bank ids start at a random high value: the Redis copies of food banks and the permission
// cache are keyed by id on a Redis that other schemas' tests share.
inline void startIdsHigh(const std::string& table) {
  std::mt19937_64 rng(std::random_device{}());
  // A table name cannot be a bound parameter, so it goes into the SQL text itself; pass only fixed
  // names.
  mustExec(fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", table, 100000000 + rng() % 800000000));
}

inline std::map<std::string, std::optional<std::string>> serverEnv(const std::string& schema,
                                                                   const std::string& geocodingURL = "") {
  std::map<std::string, std::optional<std::string>> env{{"OSTREVAN_DB_SCHEMA", schema}};
  // Without a URL neither geocoding variable is put in the map; a test that needs look-ups starts
  // its own server with one.
  if (!geocodingURL.empty()) {
    env["GoogleAPI"] = "test-key";
    env["FB_GEOCODING_URL"] = geocodingURL;
  }
  return env;
}

// The static initialiser runs once even if several threads call at the same time. Every failure
// that it handles returns with a reason instead of throwing, so each test can skip itself.
inline Env& env() {
  static Env e = [] {
    Env out;
    if (!std::getenv("OSTREVAN_DB_URL") || !std::getenv("redisAddr")) {
      out.skipReason = "services are not set";
      return out;
    }
    auto schema = testsupport::FreshSchema("fbe2e");
    if (!schema) {
      out.skipReason = schema.error().message;
      return out;
    }
    out.schema = *schema;
    // Raised before the server starts and before any fixture is inserted, so that no row gets a
    // low id.
    startIdsHigh("foodbank");
    startIdsHigh("volunteer");
    out.passwordHash = *accounts::hashPassword(kPassword);
    out.server = std::make_unique<testsupport::ServerProcess>(testsupport::ServerOptions{.env = serverEnv(*schema)});
    if (!out.server->ready()) out.skipReason = "server did not start: " + out.server->stderrText();
    return out;
  }();
  return e;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper, and the test would go on.
#define FB_E2E_SETUP()                                                    \
  do {                                                                    \
    if (!fbe2e::env().skipReason.empty()) GTEST_SKIP() << fbe2e::env().skipReason; \
  } while (0)

struct Session {
  int64_t id = 0;
  std::string user;
  std::string token;
};

inline std::optional<testsupport::HttpResponse> call(uint16_t port, const std::string& method,
                                                     const std::string& target, const Session* s,
                                                     const std::string& body = "",
                                                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  // A null session sends no cookie, which is how a test makes a request without being signed in.
  if (s != nullptr) headers.emplace_back("Cookie", "vAuth=" + s->token);
  // A Content-Type given by the caller wins over the JSON default. The name is compared exactly,
  // so it must be written in this case.
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
  if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
  return testsupport::httpDo(port, testsupport::HttpRequest{.method = method, .target = target, .headers = headers,
                                                            .body = body});
}

inline testsupport::HttpResponse req(const std::string& method, const std::string& target, const Session& s,
                                     const std::string& body = "") {
  auto r = call(env().server->publicPort(), method, target, &s, body);
  EXPECT_TRUE(r) << method << " " << target;
  // A missing answer is recorded as a failure, and the test goes on with an empty response rather
  // than reading an empty optional.
  return r.value_or(testsupport::HttpResponse{});
}

// A volunteer with a session from the real login route.
inline Session signIn(bool employee = false, uint16_t port = 0) {
  Session s;
  s.user = unique("fbe2e");
  s.id = mustExec("INSERT INTO volunteer (FirstName, LastName, username, passwordHash, email, isActive, "
                  "emailAlertsEnabled, isQuorvaleEmployee) VALUES ('Fae', 'Tester', ?, ?, ?, 1, 1, ?)",
                  s.user, env().passwordHash, s.user + "@example.org", employee ? 1 : 0);
  // Port 0 stands for the shared server. The volunteer's row is written the same way for any port,
  // so a server on another port must use the same schema for this login to succeed.
  auto login = testsupport::httpDo(
      port != 0 ? port : env().server->publicPort(),
      testsupport::HttpRequest{.target = "/api/login",
                               .headers = {{"Authorization", "Basic " + base64(s.user + ":" + kPassword)}}});
  EXPECT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
  // After a failed login the token stays empty, and later requests carry an empty cookie value.
  if (login && login->status == 200) s.token = nlohmann::ordered_json::parse(login->body)["token"];
  return s;
}

inline int64_t addFoodbank(std::string_view name, double lat = 45.5, double lng = -75.25, int active = 1) {
  return mustExec("INSERT INTO foodbank (Name, Address, City, PostalCode, email, lat, lng, active) "
                  "VALUES (?, '1 Main St', 'Town', 'A1A 1A1', 'fb@example.org', ?, ?, ?)",
                  name, lat, lng, active);
}

inline void addMember(int64_t volunteerID, int64_t fbID, int aproved = 1, int pending = 0) {
  // Adding the same member again changes the two flags instead of failing, so a test can move a
  // member from approved to pending.
  mustExec("INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending) VALUES (?, ?, ?, ?) "
           "ON DUPLICATE KEY UPDATE aproved = VALUES(aproved), pending = VALUES(pending)",
           volunteerID, fbID, aproved, pending);
}

// A user row granting the permission at the food bank.
inline void grant(int64_t volunteerID, int64_t fbID, int64_t permission) {
  mustExec("INSERT INTO permissions (permissionType, value, foodbankID, userID) VALUES (?, 2, ?, ?)", permission, fbID,
           volunteerID);
}

// A member of a new food bank holding the given permissions.
struct Tenant {
  int64_t fb = 0;
  Session staff;
};
inline Tenant newTenant(std::initializer_list<int64_t> permissions, bool employee = false) {
  Tenant t;
  t.fb = addFoodbank(unique("FB "));
  // The food bank's own deny-by-default rows, as its permission set-up leaves them.
  for (int64_t p : {1, 2, 46, 51, 58, 60, 75, 115}) {
    // These rows name no user and so hold for the food bank as a whole; grant adds rows for one
    // user. With {46} as the argument, the staff member gets a 2 for 46, while the other seven
    // types keep only the -1.
    mustExec("INSERT INTO permissions (permissionType, value, foodbankID) VALUES (?, -1, ?)", p, t.fb);
  }
  t.staff = signIn(employee);
  addMember(t.staff.id, t.fb);
  for (int64_t p : permissions) grant(t.staff.id, t.fb, p);
  return t;
}

inline int64_t auditCount(int64_t fbID, const std::string& action, const std::string& message) {
  // A food bank id of 0 counts the entries that belong to no food bank, whose column is NULL and
  // would not match an equals sign. That is why the id is bound twice.
  return count("SELECT COUNT(*) FROM auditLog WHERE actionType = ? AND message = ? AND "
               "(foodbankID = ? OR (? = 0 AND foodbankID IS NULL))",
               action, message, fbID, fbID);
}

inline nlohmann::ordered_json json(const testsupport::HttpResponse& r) {
  // An empty body gives a JSON null. With exceptions switched off, a body that is not JSON gives a
  // discarded value, so the caller's comparison fails instead of the parse throwing.
  return r.body.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(r.body, nullptr, false);
}

}  // namespace fbe2e
