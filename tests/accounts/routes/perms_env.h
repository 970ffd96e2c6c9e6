#pragma once
// Shared set-up of the permission tests: one fresh schema for the binary, food banks set up through
// the real set-up code, volunteers with sessions, and requests through the real server binary.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/permission_setup.h"
#include "accounts/records/volunteer.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "support/http_client.h"
#include "support/schema.h"
#include "support/server_process.h"
#include "support/sql.h"

namespace permstest {

using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;

inline bool servicesConfigured() {
  for (const char* name : {"OSTREVAN_DB_URL", "OSTREVAN_DB_USER", "redisAddr"}) {
    if (std::getenv(name) == nullptr) return false;
  }
  return true;
}

// A name no other run or test shares.
inline std::string uniqueName(std::string_view prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}x{}", prefix, ::getpid(), n++);
}

// Food-bank and volunteer ids of this run start far from those of other runs and binaries, so
// that permission answers cached in the shared Redis under the same ids cannot leak in.
inline void useRunOwnIDs() {
  static bool done = false;
  if (done) return;
  done = true;
  const int64_t base = 1'000'000 + (static_cast<int64_t>(::getpid()) % 100'000) * 1'000;
  mustExec(fmt::format("ALTER TABLE foodbank AUTO_INCREMENT = {}", base));
  mustExec(fmt::format("ALTER TABLE volunteer AUTO_INCREMENT = {}", base));
}

inline foodbanks::FoodBank addFoodbank(std::string_view name) {
  foodbanks::FoodBank fb;
  fb.Name = std::string(name);
  fb.ID = mustExec("INSERT INTO foodbank (Name, Address, City, PostalCode, email, active) VALUES (?, ?, ?, ?, ?, 1)",
                   name, "1 Main St", "Town", "A1A 1A1", "fb@example.org");
  return fb;
}

// A food bank with its default rows and Admin group.
inline foodbanks::FoodBank addSetUpFoodbank(std::string_view name) {
  auto fb = addFoodbank(name);
  auto st = accounts::CreateFoodbankPermissions(fb, nullptr);
  EXPECT_TRUE(st) << st.error().message;
  return fb;
}

inline int64_t addVolunteer(std::string_view prefix, bool employee = false) {
  const std::string user = uniqueName(prefix);
  return mustExec(
      "INSERT INTO volunteer (FirstName, LastName, username, email, isActive, isQuorvaleEmployee) VALUES (?, ?, ?, ?, "
      "1, ?)",
      "First", "Last", user, user + "@example.org", employee ? 1 : 0);
}

inline void addMembership(int64_t volunteerID, int64_t fbID, std::optional<int64_t> group = std::nullopt,
                          int isAdmin = 0) {
  mustExec("INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, isAdmin, permissionGroup) "
           "VALUES (?, ?, 1, 0, ?, ?)",
           volunteerID, fbID, isAdmin, group);
}

inline int64_t adminGroupID(int64_t fbID) {
  return count("SELECT id FROM permissionGroups WHERE foodbankID = ? AND name = 'Admin'", fbID);
}

// A group of the food bank allowing exactly the given types (+2 rows).
inline int64_t addGroup(int64_t fbID, std::string_view name, std::initializer_list<int64_t> allowed) {
  int64_t id = mustExec("INSERT INTO permissionGroups (foodbankID, name, description) VALUES (?, ?, '')", fbID, name);
  for (int64_t t : allowed) {
    mustExec("INSERT INTO permissions (permissionType, value, foodbankID, groupID) VALUES (?, 2, ?, ?)", t, fbID, id);
  }
  return id;
}

inline std::string sessionFor(int64_t volunteerID) {
  accounts::Volunteer v;
  v.ID = volunteerID;
  auto st = v.refreshFromMainDB();
  EXPECT_TRUE(st) << st.error().message;
  auto token = v.CreateSessionToken("127.0.0.1");
  EXPECT_TRUE(token) << (token ? "" : token.error().message);
  return token ? *token : std::string{};
}

// Requests through the one server binary that the e2e tests of this binary share.
class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!servicesConfigured()) return;
    auto schema = testsupport::FreshSchema("perms");
    if (!schema) return;
    schema_ = *schema;
    useRunOwnIDs();
    // Types and templates exist before the binary starts; its start-up walk then has nothing to do.
    EXPECT_TRUE(accounts::CreateNewPermissions());
    EXPECT_TRUE(accounts::SeedPermissionGroupTemplates());
    server_ = new testsupport::ServerProcess(
        testsupport::ServerOptions{.env = {{"OSTREVAN_DB_SCHEMA", schema_}}, .readyTimeoutMs = 90000});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!servicesConfigured() || schema_.empty()) GTEST_SKIP() << "services are not configured";
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ready()) << server_->stdoutText() << server_->stderrText();
  }

  testsupport::HttpResponse call(const std::string& method, const std::string& target, const std::string& session,
                                 const nlohmann::ordered_json& body = nullptr) {
    testsupport::HttpRequest req{.method = method, .target = target, .headers = {{"auth", session}}};
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.push_back({"Content-Type", "application/json"});
    }
    auto res = testsupport::httpDo(server_->publicPort(), req);
    EXPECT_TRUE(res) << method << " " << target;
    return res ? *res : testsupport::HttpResponse{};
  }

  static inline std::string schema_;
  static inline testsupport::ServerProcess* server_ = nullptr;
};

}  // namespace permstest
