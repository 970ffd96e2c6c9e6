#pragma once
// The one fixture builder of the tests: a World is a schema of its own in which a test builds food
// banks, volunteers holding given permissions and households, and on which it starts the real
// server binary; a Client sends requests to that server, signed in or not.
//
// Every statement of a World names its schema: the process's pool serves the schema of whoever
// opened it first, and a binary may hold several worlds (one per suite). Ids are drawn far apart
// from other runs' because the Redis shared by all test binaries caches food banks, permission
// answers and household codes by id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace fixture {

// Whether the local MariaDB and Redis settings are present (scripts/services env).
bool servicesConfigured();

// Skips the test when the local MariaDB and Redis settings are absent.
#define FB_REQUIRE_SERVICES()                                                            \
  do {                                                                                   \
    if (!::fixture::servicesConfigured()) GTEST_SKIP() << "services are not configured"; \
  } while (0)

// Skips the test when the world cannot be used (no services, no schema); fails it when its server
// was asked for and did not start.
#define FB_REQUIRE_WORLD(world)                                              \
  do {                                                                       \
    if (!(world).skipReason().empty()) GTEST_SKIP() << (world).skipReason(); \
    ASSERT_TRUE((world).serverReady()) << (world).serverOutput();            \
  } while (0)

// The password of every volunteer a World builds.
inline constexpr std::string_view kPassword = "Right-Pass1!";
const std::string& passwordHash();

// An id that no row is likely to have, and a name made unique with one. (The food banks, volunteers
// and households of a World count from a start of its own, far from other worlds'.)
int64_t freshID();
std::string uniqueName(std::string_view prefix);

// A request body: JSON (dumped; null sends none) or text as it is.
struct Body {
  std::string text;
  Body() = default;
  Body(std::string t) : text(std::move(t)) {}
  Body(const char* t) : text(t) {}
  Body(const nlohmann::ordered_json& j) : text(j.is_null() ? std::string() : j.dump()) {}
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Requests to one server, with a session ("auth" header) or without one ("").
class Client {
 public:
  Client(uint16_t port, std::string session = {}) : port_(port), session_(std::move(session)) {}

  // The answer; a failed expectation and an empty answer (status 0) when none came. A body is sent
  // as JSON unless the headers name another Content-Type.
  testsupport::HttpResponse call(std::string_view method, const std::string& target, const Body& body = {},
                                 Headers headers = {}) const;
  // The same, with no expectation: std::nullopt when no answer came.
  std::optional<testsupport::HttpResponse> tryCall(std::string_view method, const std::string& target,
                                                   const Body& body = {}, Headers headers = {}) const;
  testsupport::HttpResponse get(const std::string& target) const { return call("GET", target); }

  uint16_t port() const { return port_; }
  const std::string& session() const { return session_; }

 private:
  uint16_t port_;
  std::string session_;
};

// The answer's body as JSON (null when empty or not JSON).
nlohmann::ordered_json json(const testsupport::HttpResponse& r);

// Signs the user in through the real login route; the session, or "" (and a failed expectation).
std::string signIn(uint16_t port, const std::string& userName, std::string_view password = kPassword);

// Forgets the login failures counted against 127.0.0.1, which other runs may have left behind.
void clearLoginFailures();

struct FoodbankSpec {
  std::string name;  // unique when empty
  std::string city = "Town";
  double lat = 45.5, lng = -75.25;
  bool active = true;
  std::string email = "fb@example.org";
  std::string timeZone;
};

struct VolunteerSpec {
  std::string userName;  // unique when empty
  std::string first = "First", last = "Last";
  std::string email;  // userName@example.org when empty
  bool active = true;
  bool employee = false;
  bool emailAlerts = false;
};

struct Volunteer {
  int64_t id = 0;
  std::string userName;
  std::string email;
  std::string session;  // set when signed in
};

struct MembershipSpec {
  bool approved = true;
  bool pending = false;
  bool isAdmin = false;
  std::optional<int64_t> group;
};

struct HouseholdSpec {
  std::string lastName = "Home";
  bool onlineOrders = false;
  bool deleted = false;
};

// A new food bank refusing the usual permissions by default, and a signed-in member of it holding
// the given ones.
struct Tenant {
  int64_t fb = 0;
  Volunteer staff;
};

using ServerEnv = std::map<std::string, std::optional<std::string>>;

class World {
 public:
  // The world named `name`: the schema fbtest_<name>_<pid>, made on first use of the name in the
  // process (a second World of the same name shares it).
  explicit World(std::string_view name);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The world of this name that every test of the binary shares, made on first use.
  static World& shared(std::string_view name);

  // Why the world cannot be used (no services, no schema); empty when it can.
  const std::string& skipReason() const { return skipReason_; }
  const std::string& schema() const { return schema_; }

  // SQL with "{s}" standing for the schema; the generated key, or the single integer of a query
  // (-1 when it fails).
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) const {
    auto db = database::GetDB(false);
    EXPECT_TRUE(db);
    if (!db) return 0;
    const std::string text = qualify(sql);
    auto r = (*db)->Exec(text, args...);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t count(std::string_view sql, const A&... args) const {
    auto db = database::GetDB(false);
    if (!db) return -1;
    const std::string text = qualify(sql);
    int64_t n = -1;
    auto st = (*db)->QueryRow(text, args...).Scan(n);
    EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().message);
    return n;
  }

  // Rows.
  int64_t foodbank(FoodbankSpec spec = {}) const;
  // A volunteer who can sign in with kPassword (when active).
  Volunteer volunteer(VolunteerSpec spec = {}) const;
  // One membership per volunteer and food bank: a second call sets the existing row's state.
  void membership(int64_t volunteerID, int64_t fbID, MembershipSpec spec = {}) const;
  // User overrides allowing the permissions, as the override routes write them.
  void grant(int64_t volunteerID, int64_t fbID, std::initializer_list<int64_t> permissions) const;
  // Food-bank defaults refusing the permissions.
  void denyByDefault(int64_t fbID, std::initializer_list<int64_t> permissions) const;
  int64_t household(int64_t fbID, HouseholdSpec spec = {}) const;
  // A new food bank with the default refusals its permission set-up leaves, and a signed-in member
  // holding `permissions` there (the server must run).
  Tenant tenant(std::initializer_list<int64_t> permissions, VolunteerSpec spec = {}) const;
  // Audit entries of the action and message at the food bank (0: those of no food bank).
  int64_t auditCount(int64_t fbID, std::string_view action, std::string_view message) const;
  // The food bank's Admin group, and a new group of it allowing exactly `allowed` (rows at group
  // weight).
  int64_t adminGroup(int64_t fbID) const;
  int64_t permissionGroup(int64_t fbID, std::string_view name, std::initializer_list<int64_t> allowed) const;

  // Through the permission set-up code, in-process (so on the world whose schema the process's pool
  // serves): the permission types and templates that start-up writes, so that a server started
  // afterwards has nothing to do; and a food bank with its default rows and Admin group.
  void seedPermissions() const;
  int64_t setUpFoodbank(FoodbankSpec spec = {}) const;

  // Makes the database refuse to delete the volunteer's membership at the food bank, so that a test
  // can show what a failing removal leaves behind.
  void refuseMembershipRemoval(int64_t volunteerID, int64_t fbID);

  // The real binary on this schema, started on the first call with `env` added to its
  // environment; later calls give the running one. A no-op without a schema.
  World& startServer(ServerEnv env = {}, int readyTimeoutMs = 180000);
  void stopServer() { server_.reset(); }
  // Options for a server of the test's own on this schema.
  testsupport::ServerOptions serverOptions(ServerEnv env = {}) const;
  // True when no server was asked for or it answers.
  bool serverReady() const { return !server_ || server_->ready(); }
  std::string serverOutput() const;
  testsupport::ServerProcess& server() const { return *server_; }
  uint16_t port() const { return server_ ? server_->publicPort() : 0; }

  Client client(std::string session = {}) const { return Client(port(), std::move(session)); }
  Client client(const Volunteer& v) const { return Client(port(), v.session); }
  // Signs the volunteer in through the running server and keeps the session on it.
  Volunteer& signIn(Volunteer& v) const;
  // A new volunteer, signed in.
  Volunteer signedIn(VolunteerSpec spec = {}) const;

 private:
  std::string qualify(std::string_view sql) const;

  std::string schema_;
  std::string skipReason_;
  std::unique_ptr<testsupport::ServerProcess> server_;
  bool refusalTrigger_ = false;
};

// A world's name as a template argument.
template <size_t N>
struct WorldName {
  char text[N];
  constexpr WorldName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Which server a WorldTest suite runs on its world.
enum class Server {
  none,
  // Started by the first suite that asks; it runs until the process ends.
  shared,
  // Started for the suite (override SetUpTestSuite to give it settings) and stopped after it; each
  // test starts with no login failures counted against 127.0.0.1, which other runs may leave.
  suite,
};

// A suite on the world `name` that the binary's tests share: its tests skip without the services
// and fail when the world's server did not start.
template <WorldName name, Server server = Server::none>
class WorldTest : public testing::Test {
 protected:
  static World& world() { return World::shared(name.text); }
  static void SetUpTestSuite() {
    if (server != Server::none) world().startServer();
  }
  static void TearDownTestSuite() {
    if (server == Server::suite) world().stopServer();
  }
  void SetUp() override {
    FB_REQUIRE_WORLD(world());
    if (server == Server::suite) clearLoginFailures();
  }
};

}  // namespace fixture
