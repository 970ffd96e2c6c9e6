// Tenant resolution and memberships through the real binary.
#include <set>

#include "support/fixture.h"
#include "support/sql.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

// The food-bank route tests share one world and its server.
class MembershipE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};
// GoogleTest takes the suite name from the class, so a second empty class gives the tenant checks
// their own name, while the same template arguments keep them in the world MembershipE2E uses.
class TenantE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};

// Walks the ways a food bank id in the path can fail. Text that is not a number gives 400, a
// number without a food bank gives 404, and an existing food bank the caller does not belong to
// gives 403.
TEST_F(TenantE2E, FoodbankIDIsCheckedBeforeAnyTenantRoute) {
  auto t = world().tenant({});
  // Staff join this closed food bank below, so the 200 expected for it shows that inactive does
  // not mean refused once membership holds.
  int64_t inactive = world().foodbank({.name = uniqueName("Closed "), .lat = 1, .lng = 1, .active = false});
  world().membership(t.staff.id, inactive);
  // No membership is added here. That missing row is what separates its 403 from the 404 of an id
  // that does not exist.
  int64_t foreign = world().foodbank({.name = uniqueName("Foreign ")});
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
    auto r = world().client(t.staff).call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // A refusal by the tenant check carries no JSON error, just the status, so the body must be
    // exactly empty.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  auto fb = json(world().client(t.staff).call("GET", fmt::format("/api/foodbank/{}", t.fb)));
  EXPECT_EQ(fb["id"], t.fb);
  // The key itself must be absent for an ordinary member; a null value would fail here too.
  EXPECT_FALSE(fb.contains("receipt_charity_number"));
}

// Takes one volunteer through the whole life of a membership row: waiting, refused, waiting again,
// approved, removed, waiting once more. Each step relies on the row state the previous one left,
// so the order of the blocks matters.
TEST_F(MembershipE2E, SignUpApproveAndRemove) {
  auto t = world().tenant({1, 2, 58});
  fixture::Volunteer joiner = world().signedIn();
  const std::string fb = std::to_string(t.fb);

  // The food bank id comes from the query here, not the path. Both a missing and a non-numeric
  // value give 400, before any row exists for the joiner.
  EXPECT_EQ(world().client(joiner).call("GET", "/api/foodbank/signup").status, 400);
  EXPECT_EQ(world().client(joiner).call("GET", "/api/foodbank/signup?foodbank_id=abc").status, 400);
  ASSERT_EQ(world().client(joiner).call("GET", "/api/foodbank/signup?foodbank_id=" + fb).status, 204);
  // A repeated sign-up keeps the one waiting row.
  ASSERT_EQ(world().client(joiner).call("GET", "/api/foodbank/signup?foodbank_id=" + fb).status, 204);
  // The flags are part of the condition, so a count of 1 proves both that the second sign-up added
  // no row and that it granted neither approval nor admin rights.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ? AND pending = 1 "
                  "AND aproved = 0 AND isAdmin = 0",
                  joiner.id, t.fb),
            1);
  // Waiting: refused everywhere in the food bank.
  EXPECT_EQ(world().client(joiner).call("GET", "/api/foodbank/" + fb).status, 403);

  auto waiting = json(world().client(t.staff).call("GET", "/api/" + fb + "/view_volunteers/new"));
  // The tenant is new, so the joiner is the one person waiting. The size is asserted first because
  // the next lines index element 0.
  ASSERT_EQ(waiting.size(), 1u) << waiting;
  EXPECT_EQ(waiting[0]["id"], joiner.id);
  EXPECT_EQ(waiting[0]["user_name"], joiner.userName);

  // Only "true" and "1" approve; anything else refuses.
  const std::string approve = fmt::format("/api/{}/approve_signup?volunteer_id={}&volunteer_aproved=", fb, joiner.id);
  // Leaving the parameter out is a bad request, unlike an unrecognised value such as "yes", which
  // is a valid refusal and answers 204.
  EXPECT_EQ(
      world().client(t.staff).call("GET", fmt::format("/api/{}/approve_signup?volunteer_id={}", fb, joiner.id)).status,
      400);
  EXPECT_EQ(world().client(t.staff).call("GET", approve + "yes").status, 204);
  EXPECT_EQ(world().client(joiner).call("GET", "/api/foodbank/" + fb).status, 403);
  // A refused volunteer who signs up again waits again, still in one row.
  ASSERT_EQ(world().client(joiner).call("GET", "/api/foodbank/signup?foodbank_id=" + fb).status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND pending = 1", joiner.id), 1);
  // Upper case is accepted as well, so the comparison with "true" ignores case. The audit text
  // below confirms that it was read as an approval.
  EXPECT_EQ(world().client(t.staff).call("GET", approve + "TRUE").status, 204);
  EXPECT_EQ(world().auditCount(t.fb, "PERMISSION",
                               fmt::format("Volunteer {} set volunteer {} in foodbank {} to approved=true, admin=false",
                                           t.staff.id, joiner.id, t.fb)),
            1);
  EXPECT_EQ(world().client(joiner).call("GET", "/api/foodbank/" + fb).status, 200);
  auto members = json(world().client(t.staff).call("GET", "/api/" + fb + "/view_volunteers"));
  // The two members are the tenant's staff volunteer and the newly approved joiner.
  EXPECT_EQ(members.size(), 2u) << members;
  EXPECT_EQ(json(world().client(t.staff).call("GET", "/api/" + fb + "/view_volunteers/new")),
            nlohmann::ordered_json::array());

  // Approving someone without a row changes nothing but still answers and audits.
  EXPECT_EQ(
      world()
          .client(t.staff)
          .call("GET", fmt::format("/api/{}/approve_signup?volunteer_id={}&volunteer_aproved=1", fb, joiner.id + 99999))
          .status,
      204);
  EXPECT_EQ(
      world().client(t.staff).call("GET", "/api/" + fb + "/approve_signup?volunteer_id=x&volunteer_aproved=1").status,
      400);

  // Removal.
  EXPECT_EQ(world().client(t.staff).call("DELETE", "/api/" + fb + "/volunteer/abc").status, 400);
  // The joiner is a member by now, so this 403 comes from the missing right to remove volunteers,
  // even when the target is oneself.
  EXPECT_EQ(world().client(joiner).call("DELETE", fmt::format("/api/{}/volunteer/{}", fb, joiner.id)).status, 403);
  ASSERT_EQ(world().client(t.staff).call("DELETE", fmt::format("/api/{}/volunteer/{}", fb, joiner.id)).status, 204);
  EXPECT_EQ(world().auditCount(
                t.fb, "DELETE",
                fmt::format("Volunteer {} deleted volunteer {} from food bank {}", t.staff.id, joiner.id, t.fb)),
            1);
  // Removal deletes the row instead of clearing its flags, which is why no condition on pending or
  // aproved is needed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ?", joiner.id, t.fb),
            0);
  EXPECT_EQ(world().client(joiner).call("GET", "/api/foodbank/" + fb).status, 403);

  // A waiting sign-up is not a member: removing it answers 204 and leaves it.
  ASSERT_EQ(world().client(joiner).call("GET", "/api/foodbank/signup?foodbank_id=" + fb).status, 204);
  EXPECT_EQ(world().client(t.staff).call("DELETE", fmt::format("/api/{}/volunteer/{}", fb, joiner.id)).status, 204);
  // The 204 above is the same answer a real removal gives, so the remaining row is the only sign
  // that the waiting sign-up survived.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volunteer_foodbanks WHERE volunteerID = ? AND foodbankID = ?", joiner.id, t.fb),
            1);
}

// Separates the rights: staff created with 2 may read the waiting list but not approve, and staff
// created with an empty list may not read the members at all.
TEST_F(MembershipE2E, ListsNeedTheirPermissionAndEmptyListsAreArrays) {
  auto t = world().tenant({2});
  auto plain = world().tenant({});
  // Compares the raw text, so an empty result has to be written as an array and not as null.
  EXPECT_EQ(world().client(t.staff).call("GET", fmt::format("/api/{}/view_volunteers/new", t.fb)).body, "[]");
  EXPECT_EQ(world().client(plain.staff).call("GET", fmt::format("/api/{}/view_volunteers", plain.fb)).status, 403);
  EXPECT_EQ(world()
                .client(t.staff)
                .call("GET", fmt::format("/api/{}/approve_signup?volunteer_id=1&volunteer_aproved=1", t.fb))
                .status,
            403);
}

// Links one volunteer to four groups, of which two may show: the deleted one and the one belonging
// to another food bank must be filtered out.
TEST_F(MembershipE2E, MemberListCarriesEachMembersVolunteerGroupsOfThisFoodbank) {
  auto t = world().tenant({2});
  fixture::Volunteer other = world().signedIn();
  world().membership(other.id, t.fb);
  const int64_t foreignFB = world().foodbank({.name = uniqueName("Foreign ")});
  // mustExec hands back the id of the inserted row, which the link rows below need.
  const int64_t drivers = mustExec("INSERT INTO volunteerGroup (fbID, Name, Description) VALUES (?, 'Drivers', 'Vans')", t.fb);
  const int64_t packers = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Packers')", t.fb);
  const int64_t gone = mustExec("INSERT INTO volunteerGroup (fbID, Name, deleted_at) VALUES (?, 'Old', NOW())", t.fb);
  const int64_t foreign = mustExec("INSERT INTO volunteerGroup (fbID, Name) VALUES (?, 'Elsewhere')", foreignFB);
  // All four links are valid rows for the same volunteer, so any filtering has to come from the
  // group's own food bank and deleted_at.
  for (int64_t g : {drivers, packers, gone, foreign}) {
    mustExec("INSERT INTO volunteer_volunteerGroup (idVolunteer, idGroup) VALUES (?, ?)", t.staff.id, g);
  }

  auto members = json(world().client(t.staff).call("GET", fmt::format("/api/{}/view_volunteers", t.fb)));
  ASSERT_EQ(members.size(), 2u) << members;
  // Members are told apart by id, so the test does not depend on the order of the list.
  for (const auto& m : members) {
    if (m["id"] == other.id) {
      EXPECT_FALSE(m.contains("groups")) << m;  // no groups: the key is left out
      continue;
    }
    // This must stop the test: m is const, and reading a missing key through the const operator[]
    // of nlohmann::json is undefined.
    ASSERT_TRUE(m.contains("groups")) << m;
    std::set<std::string> names;
    for (const auto& g : m["groups"]) names.insert(g["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"Drivers", "Packers"})) << m;
  }
}

}  // namespace
