// The route index over the registered tree: no method and path twice, and every route of the
// server core and the accounts layer registered so far in its group with its chain. Chain lengths
// count the six global steps, the group steps from the outermost, the route's own steps and the
// handler. Other subsystems add their routes to the table as they register them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "server/router.h"

namespace {

// Steps before a group's own: global (6), public API (+1), signed in (+2), tenant (+4).
constexpr size_t kGlobal = 6;
constexpr size_t kPublicAPI = kGlobal + 1;
constexpr size_t kSignedIn = kPublicAPI + 2;
constexpr size_t kTenant = kSignedIn + 4;
constexpr size_t kShortTenant = kSignedIn + 2;

struct Expected {
  const char* method;
  const char* path;
  size_t chain;
};

// Routes of subsystems 1 and 2 registered so far.
const Expected kRoutes[] = {
    {"GET", "/healthCheck", kGlobal + 1},
    {"GET", "/download/android", kGlobal + 1},
    {"GET", "/download/windows", kGlobal + 1},
    {"GET", "/download/client/windows", kGlobal + 1},
    {"GET", "/download/client/linux", kGlobal + 1},
    {"GET", "/latest/:software/:os/:arch", kGlobal + 1},
    {"GET", "/api/login", kPublicAPI + 4},  // on the password pool, the address check, no-cache
    {"GET", "/api/login/mfa", kPublicAPI + 1},
    {"GET", "/api/logout", kSignedIn + 2},
    {"GET", "/api/volunteer/remember", kSignedIn + 1},
    {"GET", "/api/me", kSignedIn + 1},
    {"DELETE", "/api/me", kSignedIn + 1},
    {"GET", "/api/foodbank/mine", kSignedIn + 1},
    {"GET", "/api/foodbank/mine/admin", kSignedIn + 1},
    {"GET", "/api/foodbank/available", kSignedIn + 1},
    {"GET", "/api/foodbank/default", kSignedIn + 3},
    {"GET", "/api/countries", kSignedIn + 1},
    {"GET", "/api/timezones", kSignedIn + 1},
    {"GET", "/api/:fbID/features", kTenant + 1},
    // globalPermissions
    {"GET", "/api/permissions/types", kSignedIn + 1},
    {"GET", "/api/permissions/categories", kSignedIn + 1},
    // employeeTemplates: CheckEmployeeAccess
    {"GET", "/api/employee/permission-templates", kSignedIn + 2},
    {"POST", "/api/employee/permission-templates", kSignedIn + 2},
    {"PUT", "/api/employee/permission-templates/:templateKey", kSignedIn + 2},
    {"DELETE", "/api/employee/permission-templates/:templateKey", kSignedIn + 2},
    // fbPermissions
    {"GET", "/api/:fbID/permissions/mine", kTenant + 1},
    {"GET", "/api/:fbID/permissions/foodbank", kTenant + 2},
    {"POST", "/api/:fbID/permissions/foodbank", kTenant + 3},
    {"GET", "/api/:fbID/permissions/groups", kTenant + 2},
    {"POST", "/api/:fbID/permissions/groups", kTenant + 2},
    {"GET", "/api/:fbID/permissions/templates", kTenant + 2},
    {"POST", "/api/:fbID/permissions/templates/:templateKey", kTenant + 2},
    // fbPermissionsGroupOperations
    {"PUT", "/api/:fbID/permissions/groups/:groupID/MFA", kTenant + 2},
    {"DELETE", "/api/:fbID/permissions/groups/:groupID", kTenant + 2},
    {"POST", "/api/:fbID/permissions/groups/:groupID/reset", kTenant + 2},
    // fbPermissionsOnUserOperation: VerifyUserBelongsToFB_HTTP
    {"PUT", "/api/:fbID/permissions/:userID/:groupID", kTenant + 1 + 3},
    {"POST", "/api/:fbID/permissions/:userID", kTenant + 1 + 3},
    {"GET", "/api/:fbID/permissions/:userID", kTenant + 1 + 2},
    {"GET", "/api/:fbID/permissions/:userID/override", kTenant + 1 + 2},
    // volunteerGroups: 66
    {"GET", "/api/:fbID/groups/volunteer", kTenant + 1 + 1},
    {"POST", "/api/:fbID/groups/volunteer", kTenant + 1 + 1},
    {"POST", "/api/:fbID/groups/volunteer/:id", kTenant + 1 + 2},
    {"PUT", "/api/:fbID/groups/volunteer/:id/:volunteerID", kTenant + 1 + 3},
    {"DELETE", "/api/:fbID/groups/volunteer/:id/:volunteerID", kTenant + 1 + 3},
    // advancedReportsGroup: permission 49 or 50, the feature; retired routes
    {"GET", "/api/:fbID/reports/dataSources", kTenant + 2 + 1},
    {"GET", "/api/:fbID/reports/dataSource/:id/sample", kTenant + 2 + 1},
    {"POST", "/api/:fbID/reports/dataSources/binding", kTenant + 2 + 1},
    {"GET", "/api/:fbID/reports/dataSources/binding", kTenant + 2 + 1},
    {"DELETE", "/api/:fbID/reports/dataSources/binding/:id", kTenant + 2 + 1},
    {"GET", "/api/:fbID/reports/templates", kTenant + 2 + 1},
    {"POST", "/api/:fbID/reports/templates", kTenant + 2 + 1},
    {"POST", "/api/:fbID/reports/templates/full", kTenant + 2 + 1},
    {"GET", "/api/:fbID/reports/templates/:id/full", kTenant + 2 + 1},
    {"GET", "/api/:fbID/reports/runs", kTenant + 2 + 1},
    // household sign-up code: permission 23, the household's food bank, the feature, online ordering
    {"GET", "/api/:fbID/family/:famID/client/token", kTenant + 4 + 1},
};

// The index's totals for the routes behind the food-bank membership check, once every subsystem
// is registered: 466 routes, 409 with one permission wrapper, 12 with two, 45 with none.
constexpr size_t kMembershipRoutesInIndex = 466;

class RouteIndex : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The engine loads its page templates relative to the working directory.
    ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
    auto engines = server::setupRouter();
    ASSERT_TRUE(engines) << engines.error().message;
    for (const auto& r : engines->server->Routes()) routes_.push_back(r);
  }
  static inline std::vector<http::RouteInfo> routes_;
};

TEST_F(RouteIndex, NoMethodAndPathTwice) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : routes_) EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
}

TEST_F(RouteIndex, RoutesSitInTheirGroupsWithTheirChains) {
  std::map<std::pair<std::string, std::string>, size_t> chains;
  for (const auto& r : routes_) chains[{r.method, r.path}] = r.handlers;
  for (const auto& e : kRoutes) {
    auto it = chains.find({e.method, e.path});
    if (it == chains.end()) {
      ADD_FAILURE() << "not registered: " << e.method << " " << e.path;
      continue;
    }
    EXPECT_EQ(it->second, e.chain) << e.method << " " << e.path;
  }
  size_t behindMembership = 0;
  for (const auto& r : routes_) {
    if (r.path.starts_with("/api/:fbID/") || r.path.starts_with("/api/shifts/:fbID")) ++behindMembership;
    // Every tenant route runs at least the tenant chain or the short one, and its handler.
    if (r.path.starts_with("/api/:fbID/") && r.path != "/api/:fbID/notificationStream") {
      EXPECT_GE(r.handlers, kShortTenant + 1) << r.method << " " << r.path;
    }
  }
  EXPECT_LE(behindMembership, kMembershipRoutesInIndex + 1 /* the event stream */);
}

}  // namespace
