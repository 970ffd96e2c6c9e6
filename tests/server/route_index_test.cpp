// The route tree as a client meets it: no method and path registered twice, and sampled routes of
// every chain refuse a request without a session (401), a member without the route's permission
// (403), and ids of another food bank or of none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "accounts/routes/perms_env.h"
#include "server/router.h"

namespace permstest {
namespace {

TEST(RouteTree, NoMethodAndPathTwice) {
  // The engine loads its page templates relative to the working directory.
  ASSERT_EQ(::chdir(FB_SOURCE_DIR), 0);
  auto engines = server::setupRouter();
  ASSERT_TRUE(engines) << engines.error().message;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : engines->server->Routes()) {
    EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
  }
}

// A set-up food bank with its Admin and a member without a group, and a second food bank with
// its own admin, volunteer group and referral code.
class RouteChains : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fb = addSetUpFoodbank(uniqueName("Chains FB "));
    other = addSetUpFoodbank(uniqueName("Other FB "));
    const int64_t admin = addVolunteer("admin");
    addMembership(admin, fb.ID, adminGroupID(fb.ID));
    const int64_t member = addVolunteer("member");
    addMembership(member, fb.ID);
    otherAdmin = addVolunteer("otheradmin");
    addMembership(otherAdmin, other.ID, adminGroupID(other.ID));
    otherGroup = mustExec("INSERT INTO volunteerGroup (fbID, Name, Description, ShiftAlerts) VALUES (?, 'Theirs', '', 0)",
                          other.ID);
    otherCode = mustExec(
        "INSERT INTO referral_codes (code, type, fbID, active, created_at) VALUES (?, 'client', ?, 1, UTC_TIMESTAMP())",
        uniqueName("RC"), other.ID);
    adminSession = sessionFor(admin);
    memberSession = sessionFor(member);
  }

  foodbanks::FoodBank fb, other;
  int64_t otherAdmin = 0, otherGroup = 0, otherCode = 0;
  std::string adminSession, memberSession;
};

TEST_F(RouteChains, EachChainRefusesWhomItMust) {
  const std::string own = fmt::format("/api/{}", fb.ID);
  const std::string theirs = fmt::format("/api/{}", other.ID);
  const std::string none = fmt::format("/api/{}", other.ID + 1'000'000);
  enum Who { Nobody, Member, Admin };
  struct Case {
    const char* chain;
    std::string method, target;
    Who who;
    int status;
    nlohmann::json body = nullptr;
  };
  const Case cases[] = {
      {"signed in", "GET", "/api/me", Nobody, 401},
      {"operator staff", "GET", "/api/employee/permission-templates", Nobody, 401},
      {"operator staff", "GET", "/api/employee/permission-templates", Admin, 403},
      {"signed in, food-bank read", "GET", "/api/foodbank/" + std::to_string(fb.ID), Nobody, 401},
      {"signed in, food-bank read", "GET", "/api/foodbank/" + std::to_string(other.ID), Admin, 403},
      {"signed in, food-bank read", "GET", "/api/foodbank/" + std::to_string(other.ID + 1'000'000), Admin, 404},
      {"tenant", "GET", own + "/audit/log", Nobody, 401},
      {"tenant", "GET", own + "/audit/log", Member, 403},
      {"tenant", "GET", theirs + "/audit/log", Admin, 403},
      {"tenant", "GET", none + "/audit/log", Admin, 404},
      {"tenant", "GET", "/api/x/audit/log", Admin, 400},
      {"tenant, permission set-up", "GET", own + "/permissions/foodbank", Member, 403},
      {"tenant, a member's permissions", "GET", own + "/permissions/" + std::to_string(otherAdmin), Nobody, 401},
      {"tenant, a member's permissions", "GET", own + "/permissions/" + std::to_string(otherAdmin), Admin, 403},
      {"tenant, volunteer groups", "GET", own + "/groups/volunteer", Nobody, 401},
      {"tenant, volunteer groups", "GET", own + "/groups/volunteer", Member, 403},
      {"tenant, volunteer groups", "POST", own + "/groups/volunteer/" + std::to_string(otherGroup), Admin, 403},
      {"tenant, homepage writes", "PUT", own + "/homepage/staticValues", Member, 403},
      {"tenant, referral codes", "GET", own + "/referralCodes", Nobody, 401},
      {"tenant, referral codes", "GET", own + "/referralCodes", Member, 403},
      {"tenant, referral codes", "PUT", own + "/referralCodes/" + std::to_string(otherCode) + "/active", Admin, 404,
       nlohmann::json{{"active", false}}},
      {"tenant, alerts", "GET", own + "/alerts/types", Member, 403},
      {"tenant, retired reports", "GET", own + "/reports/runs", Nobody, 401},
      {"tenant, retired reports", "GET", own + "/reports/runs", Member, 403},
      {"tenant, household code", "GET", own + "/family/1/client/token", Member, 403},
      {"tenant, items", "GET", own + "/items", Nobody, 401},
      {"tenant, items", "GET", own + "/items", Member, 403},
      {"tenant, item groups", "GET", own + "/groups/items", Member, 403},
      {"tenant, item packs", "GET", own + "/item/1/packs", Member, 403},
      {"tenant, stock log", "GET", own + "/inventory/transactions", Member, 400},
      {"tenant, inventory mode", "PUT", own + "/inventory/mode", Member, 403, nlohmann::json{{"mode", "SIMPLE"}}},
      {"event stream", "GET", own + "/notificationStream", Nobody, 401},
      {"event stream", "GET", theirs + "/notificationStream", Admin, 403},
      {"event stream", "GET", none + "/notificationStream", Admin, 404},
  };
  for (const auto& c : cases) {
    const std::string session = c.who == Admin ? adminSession : c.who == Member ? memberSession : "";
    auto res = call(c.method, c.target, session, c.body);
    EXPECT_EQ(res.status, c.status) << c.chain << ": " << c.method << " " << c.target << " " << res.body;
  }
  // The other food bank's referral code is untouched.
  EXPECT_EQ(count("SELECT active FROM referral_codes WHERE id = ?", otherCode), 1);
}

}  // namespace
}  // namespace permstest
