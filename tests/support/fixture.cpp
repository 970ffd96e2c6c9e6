/*
 * Inserts test rows straight into a schema of the world's own with SQL, then drives a server
 * process running on that same schema over HTTP. The constructor either fills schema_ or leaves a
 * skip reason, and startServer does nothing while schema_ is empty, so an unusable world stays
 * inert until a test skips on it. The row builders return generated keys that later calls take as
 * ids: tenant chains food bank, refusals, volunteer, membership, grants and sign-in in that order.
 * Shared worlds sit in one process-wide map behind a mutex, and a global test environment stops
 * their servers at the end.
 */
#include "support/fixture.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdlib>
#include <mutex>
#include <random>

#include "accounts/records/volunteer.h"
#include "core/attempt_counters.h"
#include "core/redis.h"
#include "support/schema.h"

namespace fixture {
namespace {

// Refusals a food bank's permission set-up leaves, written even before the permission types are:
// the permissions the route tests use.
constexpr int64_t kDeniedByDefault[] = {1, 2, 46, 51, 58, 60, 75, 115};

// The value the override routes write for an allowed permission.
constexpr int kOverrideAllow = 4;

struct SharedWorlds {
  std::mutex mu;
  // World can be neither copied nor moved, so the map holds pointers. The transparent comparator
  // lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<World>, std::less<>> byName;
};
// The object is never deleted, so no World is destroyed during static destruction, when other
// statics may already be gone.
SharedWorlds& sharedWorlds() {
  static auto* w = new SharedWorlds;
  return *w;
}

// Stops the shared worlds' servers once every test has run, while a sanitizer report in their
// output can still fail the run.
class StopSharedServers : public testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(sharedWorlds().mu);
    // Only the server goes; the World stays in the map, so references handed out by World::shared
    // remain valid.
    for (auto& [name, world] : sharedWorlds().byName) world->stopServer();
  }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest owns the object from then on.
[[maybe_unused]] testing::Environment* const kStopSharedServers =
    testing::AddGlobalTestEnvironment(new StopSharedServers);

}  // namespace

bool servicesConfigured() {
  for (const char* name : {"OSTREVAN_DB_URL", "OSTREVAN_DB_USER", "redisAddr"}) {
    // Presence is all that counts here: a variable set to an empty value passes.
    if (std::getenv(name) == nullptr) return false;
  }
  return true;
}

// Hashed on the first call and reused, because every built volunteer has the same password and
// hashing is slow by design.
const std::string& passwordHash() {
  static const std::string hash = [] {
    auto h = accounts::hashPassword(std::string(kPassword));
    return h ? *h : std::string();
  }();
  return hash;
}

// Where a world's food banks, volunteers and households start counting: far from other worlds'
// (of this run and others) on the shared Redis, which caches food banks by id, and below 2^31 (some
// columns naming a volunteer are INT).
int64_t idStart() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  // Starts run from 1,000,000,000 to 1,999,999,000 in steps of 1,000, which stays under 2^31
  // (2,147,483,648). Two worlds with different draws keep apart as long as neither adds more than
  // 1,000 rows to a table.
  return 1'000'000'000 + static_cast<int64_t>(rng() % 1'000'000) * 1'000;
}

int64_t freshID() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  // The range is 3,000,000,000 to 3,999,999,999, above every start idStart can give, but too large
  // for a signed 32-bit column.
  return 3'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
}

std::string uniqueName(std::string_view prefix) { return fmt::format("{}{}", prefix, freshID()); }

std::optional<testsupport::HttpResponse> Client::tryCall(std::string_view method, const std::string& target,
                                                         const Body& body, Headers headers) const {
  if (!session_.empty()) headers.emplace_back("auth", session_);
  // The name is compared exactly, so a caller replacing the JSON default must spell it
  // "Content-Type".
  const bool typed =
      std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
  if (!body.text.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
  return testsupport::httpDo(
      port_, testsupport::HttpRequest{
                 .method = std::string(method), .target = target, .headers = std::move(headers), .body = body.text});
}

testsupport::HttpResponse Client::call(std::string_view method, const std::string& target, const Body& body,
                                       Headers headers) const {
  auto r = tryCall(method, target, body, std::move(headers));
  EXPECT_TRUE(r) << method << " " << target << ": no answer";
  return r.value_or(testsupport::HttpResponse{});
}

nlohmann::ordered_json json(const testsupport::HttpResponse& r) {
  return r.body.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(r.body, nullptr, false);
}

std::string signIn(uint16_t port, const std::string& userName, std::string_view password) {
  auto r = testsupport::httpDo(
      port,
      testsupport::HttpRequest{
          .target = "/api/login",
          .headers = {{"Authorization", "Basic " + testsupport::base64(userName + ":" + std::string(password))}}});
  EXPECT_TRUE(r) << "no answer to the login of " << userName;
  // EXPECT_TRUE records a failure and carries on, so a missing answer has to be handled before r
  // is dereferenced.
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << r->body;
  if (r->status != 200) return {};
  // With exceptions off, malformed text gives a discarded value rather than a throw; is_object()
  // is false for it, so the session comes back empty.
  auto body = nlohmann::ordered_json::parse(r->body, nullptr, false);
  return body.is_object() ? body.value("token", std::string()) : std::string();
}

void clearLoginFailures() {
  // Best effort: with no Redis connection, or a failed delete, nothing is reported.
  if (auto redis = core::GetRedis()) {
    (void)redis->Del({std::string(core::kLoginAttemptsIPAddressKeyPrefix) + "127.0.0.1"});
  }
}

World::World(std::string_view name) {
  if (!servicesConfigured()) {
    skipReason_ = "services are not configured";
    return;
  }
  auto schema = testsupport::FreshSchema(name);
  if (!schema) {
    skipReason_ = schema.error().message;
    return;
  }
  schema_ = *schema;
  // Rows made by the tests, by in-process code and by the server all draw from the same counters.
  const int64_t start = idStart();
  for (const char* table : {"foodbank", "volunteer", "family"}) {
    // Two rounds of formatting: this one fills in the table and the start and turns the doubled
    // braces into {s}, which exec then replaces with the schema.
    exec(fmt::format("ALTER TABLE `{{s}}`.{} AUTO_INCREMENT = {}", table, start));
  }
}

World::~World() = default;

World& World::shared(std::string_view name) {
  auto& worlds = sharedWorlds();
  // Held while the World is constructed too, so two threads asking for the same new name cannot
  // both build it.
  std::lock_guard lock(worlds.mu);
  auto it = worlds.byName.find(name);
  if (it == worlds.byName.end()) it = worlds.byName.emplace(std::string(name), std::make_unique<World>(name)).first;
  return *it->second;
}

// Since the whole text is a format string, any literal brace in the SQL must be doubled. Values
// belong in the ? parameters, not in the text.
std::string World::qualify(std::string_view sql) const {
  return fmt::format(fmt::runtime(sql), fmt::arg("s", schema_));
}

int64_t World::foodbank(FoodbankSpec spec) const {
  return exec(
      "INSERT INTO `{s}`.foodbank (Name, Address, City, PostalCode, email, timezone, lat, lng, active) "
      "VALUES (?, '1 Main St', ?, 'A1A 1A1', ?, ?, ?, ?, ?)",
      spec.name.empty() ? uniqueName("FB ") : spec.name, spec.city, spec.email, spec.timeZone, spec.lat, spec.lng,
      spec.active ? 1 : 0);
}

Volunteer World::volunteer(VolunteerSpec spec) const {
  Volunteer v{.userName = spec.userName.empty() ? uniqueName("vol") : spec.userName};
  v.email = spec.email.empty() ? v.userName + "@example.org" : spec.email;
  v.id = exec(
      "INSERT INTO `{s}`.volunteer (FirstName, LastName, username, passwordHash, email, isActive, "
      "emailAlertsEnabled, isQuorvaleEmployee) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      spec.first, spec.last, v.userName, passwordHash(), v.email, spec.active ? 1 : 0, spec.emailAlerts ? 1 : 0,
      spec.employee ? 1 : 0);
  return v;
}

// The update overwrites all four state columns, so a field left out of the spec goes back to its
// default. Calling with {.isAdmin = true} and then with no spec leaves the volunteer an ordinary
// approved member.
void World::membership(int64_t volunteerID, int64_t fbID, MembershipSpec spec) const {
  exec(
      "INSERT INTO `{s}`.volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, isAdmin, permissionGroup) "
      "VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE aproved = VALUES(aproved), pending = VALUES(pending), "
      "isAdmin = VALUES(isAdmin), permissionGroup = VALUES(permissionGroup)",
      volunteerID, fbID, spec.approved ? 1 : 0, spec.pending ? 1 : 0, spec.isAdmin ? 1 : 0, spec.group);
}

// Setting userID is what makes these rows personal; denyByDefault leaves it out, and
// permissionGroup sets groupID instead.
void World::grant(int64_t volunteerID, int64_t fbID, std::initializer_list<int64_t> permissions) const {
  for (int64_t p : permissions) {
    exec("INSERT INTO `{s}`.permissions (permissionType, value, foodbankID, userID) VALUES (?, ?, ?, ?)", p,
         kOverrideAllow, fbID, volunteerID);
  }
}

void World::denyByDefault(int64_t fbID, std::initializer_list<int64_t> permissions) const {
  for (int64_t p : permissions) {
    exec("INSERT INTO `{s}`.permissions (permissionType, value, foodbankID) VALUES (?, -1, ?) "
         "ON DUPLICATE KEY UPDATE value = -1",
         p, fbID);
  }
}

int64_t World::household(int64_t fbID, HouseholdSpec spec) const {
  return exec(
      "INSERT INTO `{s}`.family (fbID, LastName, onlineOrdersEnabled, deleted_at) "
      "VALUES (?, ?, ?, IF(?, UNIX_TIMESTAMP(), NULL))",
      fbID, spec.lastName, spec.onlineOrders ? 1 : 0, spec.deleted ? 1 : 0);
}

Tenant World::tenant(std::initializer_list<int64_t> permissions, VolunteerSpec spec) const {
  Tenant t{.fb = foodbank()};
  for (int64_t p : kDeniedByDefault) denyByDefault(t.fb, {p});
  // The set-up leaves a refusal for every permission type, so that every check finds a row: a
  // type without one fails its check, which ends a check of several permissions at once.
  std::string listed;
  // Builds "1,2,46,51,58,60,75,115". The insert below excludes these ids because the loop above
  // has already written their refusals.
  for (int64_t p : kDeniedByDefault) listed += fmt::format("{}{}", listed.empty() ? "" : ",", p);
  exec(fmt::format("INSERT INTO `{{s}}`.permissions (permissionType, value, foodbankID) SELECT id, -1, ? FROM "
                   "`{{s}}`.permissionTypes WHERE id NOT IN ({})",
                   listed),
       t.fb);
  t.staff = volunteer(std::move(spec));
  membership(t.staff.id, t.fb);
  grant(t.staff.id, t.fb, permissions);
  // Comes last because it needs the volunteer's row and a running server; the session is stored in
  // t.staff.
  signIn(t.staff);
  return t;
}

// fbID is bound twice, once to match the column and once to test for 0. With 7 only rows of food
// bank 7 count; with 0 the second branch also admits rows whose foodbankID is NULL, which "="
// never matches.
int64_t World::auditCount(int64_t fbID, std::string_view action, std::string_view message) const {
  return count(
      "SELECT COUNT(*) FROM `{s}`.auditLog WHERE actionType = ? AND message = ? AND "
      "(foodbankID = ? OR (? = 0 AND foodbankID IS NULL))",
      action, message, fbID, fbID);
}

int64_t World::adminGroup(int64_t fbID) const {
  // count() hands back the single integer a query selects, so this is the group's id and not a
  // number of rows.
  return count("SELECT id FROM `{s}`.permissionGroups WHERE foodbankID = ? AND name = 'Admin'", fbID);
}

// The group is inserted first because its generated key goes into each permission row. Those rows
// carry 2, where a user override from grant carries 4.
int64_t World::permissionGroup(int64_t fbID, std::string_view name, std::initializer_list<int64_t> allowed) const {
  const int64_t id =
      exec("INSERT INTO `{s}`.permissionGroups (foodbankID, name, description) VALUES (?, ?, '')", fbID, name);
  for (int64_t t : allowed) {
    exec("INSERT INTO `{s}`.permissions (permissionType, value, foodbankID, groupID) VALUES (?, 2, ?, ?)", t, fbID, id);
  }
  return id;
}

// The trigger is installed once per World and looks up each deleted row in a side table, so later
// calls only add a pair. Deletes of memberships not listed there go through. IF NOT EXISTS and
// DROP cover a second World of the same name, which shares the schema but starts with its own flag
// unset.
void World::refuseMembershipRemoval(int64_t volunteerID, int64_t fbID) {
  if (!refusalTrigger_) {
    refusalTrigger_ = true;
    exec(
        "CREATE TABLE IF NOT EXISTS `{s}`.test_refused_removals (volunteerID BIGINT NOT NULL, "
        "foodbankID BIGINT NOT NULL)");
    exec("DROP TRIGGER IF EXISTS `{s}`.test_refuse_membership_removal");
    exec(
        "CREATE TRIGGER `{s}`.test_refuse_membership_removal BEFORE DELETE ON `{s}`.volunteer_foodbanks FOR EACH ROW "
        "IF EXISTS (SELECT 1 FROM `{s}`.test_refused_removals WHERE volunteerID = OLD.volunteerID AND foodbankID = "
        "OLD.foodbankID) THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'membership removal refused'; END IF");
  }
  exec("INSERT INTO `{s}`.test_refused_removals (volunteerID, foodbankID) VALUES (?, ?)", volunteerID, fbID);
}

testsupport::ServerOptions World::serverOptions(ServerEnv env) const {
  // Every store of the server on this world's schema, whichever world of the process made its
  // schema last (that one's name is in the process's environment).
  for (const char* name : {"OSTREVAN_DB_SCHEMA", "OSTREVAN_READ_DB_SCHEMA", "REPORT_DB_SCHEMA"}) {
    // A name the caller put in env wins, even when its value is std::nullopt.
    if (!env.contains(name)) env[name] = schema_;
  }
  return testsupport::ServerOptions{.env = std::move(env)};
}

World& World::startServer(ServerEnv env, int readyTimeoutMs) {
  // A running server keeps its settings, so a different env takes effect only after stopServer().
  if (server_ || schema_.empty()) return *this;
  auto opts = serverOptions(std::move(env));
  opts.readyTimeoutMs = readyTimeoutMs;
  server_ = std::make_unique<testsupport::ServerProcess>(std::move(opts));
  return *this;
}

std::string World::serverOutput() const {
  return server_ ? "the server did not start: " + server_->stdoutText() + server_->stderrText() : std::string();
}

Volunteer& World::signIn(Volunteer& v) const {
  // The qualification is needed: inside the class, the member signIn hides the free function. The
  // password is the default, kPassword, so this works for volunteers the World built.
  v.session = fixture::signIn(port(), v.userName);
  return v;
}

Volunteer World::signedIn(VolunteerSpec spec) const {
  Volunteer v = volunteer(std::move(spec));
  signIn(v);
  return v;
}

}  // namespace fixture
