// Tenant resolution and memberships through the real binary.
#include <set>

#include "foodbanks/routes/fb_e2e.h"

namespace fbe2e {
namespace {

TEST(TenantE2E, FoodbankIDIsCheckedBeforeAnyTenantRoute) {
  FB_E2E_SETUP();
  auto t = newTenant({});
  int64_t inactive = addFoodbank(unique("Closed "), 1, 1, 0);
  addMember(t.staff.id, inactive);
  int64_t foreign = addFoodbank(unique("Foreign "));
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/api/abc/homepage/news", 400},
      {"/api/0/homepage/news", 404},
      {fmt::format("/api/{}/homepage/news", t.fb + 999999), 404},
      {fmt::format("/api/00{}/homepage/news", t.fb), 200},  // leading zeros name the same food bank
      {fmt::format("/api/{}/homepage/news", inactive), 200},
      {fmt::format("/api/{}/homepage/news", foreign), 403},
      {fmt::format("/api/foodbank/{}", foreign), 403},
      {fmt::format("/api/foodbank/{}", t.fb), 200},
  };
  for (const auto& c : cases) {
    auto r = req("GET", c.target, t.staff);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  auto fb = json(req("GET", fmt::format("/api/foodbank/{}", t.fb), t.staff));
  EXPECT_EQ(fb["id"], t.fb);
  EXPECT_FALSE(fb.contains("receipt_charity_number"));
}

TEST(MembershipE2E, SignUpApproveAndRemove) {
  FB_E2E_SETUP();
  auto t = newTenant({1, 2, 58});
  Session joiner = signIn();
  const std::string fb = std::to_string(t.fb);

  EXPECT_EQ(req("GET", "/api/foodbank/signup", joiner).status, 400);
  EXPECT_EQ(req("GET", "/api/foodbank/signup?foodbank_id=abc", joiner).status, 400);
  ASSERT_EQ(req("GET", "/api/foodbank/signup?foodbank_id=" + fb, joiner).status, 204);
  // A repeated sign-up keeps the one waiting row.
  ASSERT_EQ(req("GET", "/api/foodbank/signup?foodbank_id=" + fb, joiner).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? AND pending = 1 "
                  "AND aproved = 0 AND isAdmin = 0",
                  joiner.id, t.fb),
            1);
  // Waiting: refused everywhere in the food bank.
  EXPECT_EQ(req("GET", "/api/foodbank/" + fb, joiner).status, 403);

  auto waiting = json(req("GET", "/api/" + fb + "/view_volunteers/new", t.staff));
  ASSERT_EQ(waiting.size(), 1u) << waiting;
  EXPECT_EQ(waiting[0]["id"], joiner.id);
  EXPECT_EQ(waiting[0]["user_name"], joiner.user);

  // Only "true" and "1" approve; anything else refuses.
  const std::string approve = fmt::format("/api/{}/approve_signup?volunteer_id={}&volunteer_aproved=", fb, joiner.id);
  EXPECT_EQ(req("GET", fmt::format("/api/{}/approve_signup?volunteer_id={}", fb, joiner.id), t.staff).status, 400);
  EXPECT_EQ(req("GET", approve + "yes", t.staff).status, 204);
  EXPECT_EQ(req("GET", "/api/foodbank/" + fb, joiner).status, 403);
  // A refused volunteer who signs up again waits again, still in one row.
  ASSERT_EQ(req("GET", "/api/foodbank/signup?foodbank_id=" + fb, joiner).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND pending = 1", joiner.id), 1);
  EXPECT_EQ(req("GET", approve + "TRUE", t.staff).status, 204);
  EXPECT_EQ(auditCount(t.fb, "PERMISSION",
                       fmt::format("Volunteer {} set volunteer {} in foodbank {} to approved=true, admin=false",
                                   t.staff.id, joiner.id, t.fb)),
            1);
  EXPECT_EQ(req("GET", "/api/foodbank/" + fb, joiner).status, 200);
  auto members = json(req("GET", "/api/" + fb + "/view_volunteers", t.staff));
  EXPECT_EQ(members.size(), 2u) << members;
  EXPECT_EQ(json(req("GET", "/api/" + fb + "/view_volunteers/new", t.staff)), nlohmann::ordered_json::array());

  // Approving someone without a row changes nothing but still answers and audits.
  EXPECT_EQ(req("GET", fmt::format("/api/{}/approve_signup?volunteer_id={}&volunteer_aproved=1", fb, joiner.id + 99999),
                t.staff)
                .status,
            204);
  EXPECT_EQ(req("GET", "/api/" + fb + "/approve_signup?volunteer_id=x&volunteer_aproved=1", t.staff).status, 400);

  // Removal.
  EXPECT_EQ(req("DELETE", "/api/" + fb + "/volunteer/abc", t.staff).status, 400);
  EXPECT_EQ(req("DELETE", fmt::format("/api/{}/volunteer/{}", fb, joiner.id), joiner).status, 403);
  ASSERT_EQ(req("DELETE", fmt::format("/api/{}/volunteer/{}", fb, joiner.id), t.staff).status, 204);
  EXPECT_EQ(auditCount(t.fb, "DELETE",
                       fmt::format("Volunteer {} deleted volunteer {} from food bank {}", t.staff.id, joiner.id, t.fb)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ?", joiner.id, t.fb),
            0);
  EXPECT_EQ(req("GET", "/api/foodbank/" + fb, joiner).status, 403);

  // A waiting sign-up is not a member: removing it answers 204 and leaves it.
  ASSERT_EQ(req("GET", "/api/foodbank/signup?foodbank_id=" + fb, joiner).status, 204);
  EXPECT_EQ(req("DELETE", fmt::format("/api/{}/volunteer/{}", fb, joiner.id), t.staff).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ?", joiner.id, t.fb),
            1);
}

TEST(MembershipE2E, ListsNeedTheirPermissionAndEmptyListsAreArrays) {
  FB_E2E_SETUP();
  auto t = newTenant({2});
  auto plain = newTenant({});
  EXPECT_EQ(req("GET", fmt::format("/api/{}/view_volunteers/new", t.fb), t.staff).body, "[]");
  EXPECT_EQ(req("GET", fmt::format("/api/{}/view_volunteers", plain.fb), plain.staff).status, 403);
  EXPECT_EQ(req("GET", fmt::format("/api/{}/approve_signup?volunteer_id=1&volunteer_aproved=1", t.fb), t.staff).status,
            403);
}

TEST(MembershipE2E, MemberListCarriesEachMembersVolunteerGroupsOfThisFoodbank) {
  FB_E2E_SETUP();
  auto t = newTenant({2});
  Session other = signIn();
  addMember(other.id, t.fb);
  const int64_t foreignFB = addFoodbank(unique("Foreign "));
  const int64_t drivers = mustExec("INSERT INTO volunteerGroup (fbID, Name, Description) VALUES (?, 'Drivers', 'Vans')", t.fb);
  const int64_t packers = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Packers')", t.fb);
  const int64_t gone = mustExec("INSERT INTO volunteerGroup (fbID, Name, deleted_at) VALUES (?, 'Old', NOW())", t.fb);
  const int64_t foreign = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Elsewhere')", foreignFB);
  for (int64_t g : {drivers, packers, gone, foreign}) {
    mustExec("INSERT INTO volunteer_volunteerGroup (idVolunteer, idGroup) VALUES (?, ?)", t.staff.id, g);
  }

  auto members = json(req("GET", fmt::format("/api/{}/view_volunteers", t.fb), t.staff));
  ASSERT_EQ(members.size(), 2u) << members;
  for (const auto& m : members) {
    if (m["id"] == other.id) {
      EXPECT_FALSE(m.contains("groups")) << m;  // no groups: the key is left out
      continue;
    }
    ASSERT_TRUE(m.contains("groups")) << m;
    std::set<std::string> names;
    for (const auto& g : m["groups"]) names.insert(g["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"Drivers", "Packers"})) << m;
  }
}

}  // namespace
}  // namespace fbe2e
