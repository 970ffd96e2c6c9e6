// The required date of birth through the real binary: the readiness check with its offenders and
// their reasons, switching on (refused with the readiness body, or done with the counts derived
// from dates of birth) and off.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

class RequireMemberDOBRoutes : public fixture::WorldTest<"families_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = t().tenant({83});
  }
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {}) const {
    return t().client(tenant_.staff).call(method, fmt::format("/api/{}/requireMemberDob{}", tenant_.fb, path), body);
  }
  void ageGroups(std::initializer_list<int> minAges) const {
    for (int age : minAges) {
      t().exec("INSERT INTO `{s}`.point_categories (fb_id, name, family_field, min_age, active) "
               "VALUES (?, 'Group', IF(? >= 18, 'adults', 'children'), ?, 1)",
               tenant_.fb, age, age);
    }
  }
  // A household of `adults` recorded adults and members with the given dates of birth ("" for none).
  int64_t household(std::string_view lastName, int adults, std::vector<std::string> births, bool deleted = false) const {
    const int64_t id = t().household(tenant_.fb, {.lastName = std::string(lastName), .deleted = deleted});
    t().exec("UPDATE `{s}`.family SET Adults = ? WHERE id = ?", adults, id);
    for (const auto& b : births) {
      t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, date_of_birth) VALUES ('M', ?, NULLIF(?, ''))", id, b);
    }
    return id;
  }

  fixture::Tenant tenant_;
};

TEST_F(RequireMemberDOBRoutes, ReadinessListsOffendersInOrder) {
  ageGroups({0, 18});
  const int64_t complete = household("Able", 2, {"1980-01-01", "1985-02-02"});
  const int64_t mismatch = household("Baker", 3, {"1980-01-01", "1985-02-02"});
  const int64_t both = household("Cole", 1, {"1980-01-01", ""});
  const int64_t missing = household("Cole", 2, {"", "1985-02-02"});
  household("Dunn", 5, {""}, /*deleted=*/true);
  // A deleted member neither counts nor needs a date.
  const int64_t withDeleted = household("Eve", 1, {"1980-01-01"});
  t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, deleted_at) VALUES ('Gone', ?, NOW())", withDeleted);
  (void)complete;

  auto r = call("GET", "/check");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fixture::json(r),
            (ordered_json{{"canEnable", false},
                          {"ageGroupsConfigured", true},
                          {"offendingFamilyCount", 3},
                          {"offendingFamilies",
                           {{{"id", mismatch}, {"lastName", "Baker"}, {"reasons", {"member_count_mismatch"}}},
                            {{"id", both}, {"lastName", "Cole"}, {"reasons", {"missing_dob", "member_count_mismatch"}}},
                            {{"id", missing}, {"lastName", "Cole"}, {"reasons", {"missing_dob"}}}}}}));

  // Switching on is refused with the same body and changes nothing; off always works.
  auto refused = call("PUT", "", ordered_json{{"enabled", true}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(fixture::json(refused), fixture::json(r));
  EXPECT_EQ(fixture::json(call("GET", "")), (ordered_json{{"enabled", false}}));
  EXPECT_EQ(call("PUT", "", ordered_json::object()).status, 204);
  EXPECT_EQ(call("PUT", "", "[1]").status, 400);
}

TEST_F(RequireMemberDOBRoutes, AtMost25ListedAndAgeGroupsNeeded) {
  for (int i = 0; i < 30; ++i) household(fmt::format("Name{:02}", 29 - i), 2, {""});
  auto r = fixture::json(call("GET", "/check"));
  EXPECT_EQ(r["ageGroupsConfigured"], false);
  EXPECT_EQ(r["offendingFamilyCount"], 30);
  ASSERT_EQ(r["offendingFamilies"].size(), 25u);
  EXPECT_EQ(r["offendingFamilies"][0]["lastName"], "Name00");
  EXPECT_EQ(r["offendingFamilies"][24]["lastName"], "Name24");
}

TEST_F(RequireMemberDOBRoutes, AgeGroupsMustStartAtZero) {
  ageGroups({5, 18});
  auto r = fixture::json(call("GET", "/check"));
  EXPECT_EQ(r["ageGroupsConfigured"], false);
  EXPECT_EQ(r["canEnable"], false);
  EXPECT_EQ(r["offendingFamilies"], ordered_json::array());
  EXPECT_EQ(call("PUT", "", ordered_json{{"enabled", true}}).status, 409);
}

TEST_F(RequireMemberDOBRoutes, SwitchingOnDerivesTheCounts) {
  ageGroups({0, 18});
  // Recorded as two adults; the dates say one adult and one child.
  const int64_t fam = household("Able", 2, {"1980-01-01", "2020-06-01"});
  auto ok = call("PUT", "", ordered_json{{"enabled", true}});
  // The recorded size (2) matches the member count, so the household does not block the rule.
  ASSERT_EQ(ok.status, 204) << ok.body;
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(fixture::json(call("GET", "")), (ordered_json{{"enabled", true}}));
  EXPECT_EQ(t().count("SELECT Adults FROM `{s}`.family WHERE id = ?", fam), 1);
  EXPECT_EQ(t().count("SELECT Children FROM `{s}`.family WHERE id = ?", fam), 1);
  EXPECT_EQ(call("PUT", "", ordered_json{{"enabled", false}}).status, 204);
  EXPECT_EQ(fixture::json(call("GET", "")), (ordered_json{{"enabled", false}}));
  EXPECT_EQ(t().count("SELECT Adults FROM `{s}`.family WHERE id = ?", fam), 1);
}

}  // namespace
