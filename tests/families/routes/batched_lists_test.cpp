// The whole lists of a food bank read in several statements: the server runs with four ids a
// statement, so that a dozen households or orders span four statements, and the answers must be
// whole and in order all the same (the members, groups and tags of every household, the lines,
// tags, members and volunteers of every order).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

class BatchedLists : public fixture::WorldTest<"batched_lists", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  static void SetUpTestSuite() { world().startServer({{"FB_TEST_IDS_PER_STATEMENT", "4"}}); }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = t().tenant({15, 52, 24, 22, 23, 39});
    other_ = t().tenant({22});
  }
  testsupport::HttpResponse call(const std::string& path) const {
    return t().client(tenant_.staff).call("GET", fmt::format("/api/{}{}", tenant_.fb, path), {});
  }
  int64_t tag(int64_t fb, const std::string& entity, const std::string& name) const {
    return t().exec("INSERT INTO `{s}`.tags (foodbankID, entityType, name, color) VALUES (?, ?, ?, '#112233')", fb,
                    entity, name);
  }
  // A tag on an entity, applied at a given second (the lists give a household's tags oldest first).
  void apply(int64_t tagID, int64_t entity, int64_t appliedAt) const {
    t().exec("INSERT INTO `{s}`.tag_instances (tagID, entityID, origin, appliedBy, appliedAt) "
             "VALUES (?, ?, 0, ?, FROM_UNIXTIME(?))",
             tagID, entity, tenant_.staff.id, appliedAt);
  }

  fixture::Tenant tenant_, other_;
};

TEST_F(BatchedLists, EveryHouseholdWithItsMembersAndTagsInOrder) {
  const int64_t senior = tag(tenant_.fb, "family", "Senior"), diet = tag(tenant_.fb, "family", "Diet");
  const int64_t foreignTag = tag(other_.fb, "family", "Elsewhere");
  constexpr int kHouseholds = 13;  // three full statements and a part
  std::vector<int64_t> households;
  std::map<int64_t, std::vector<std::string>> members, tagNames;
  for (int i = 0; i < kHouseholds; ++i) {
    const int64_t fam = t().household(tenant_.fb, {.lastName = fmt::format("House{:02}", i)});
    households.push_back(fam);
    for (int m = 0; m < 1 + i % 3; ++m) {
      const std::string first = fmt::format("M{}-{}", i, m);
      t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, email) VALUES (?, ?, 'm@example.org')", first, fam);
      members[fam].push_back(first);
    }
    // Every household is a senior since one time; every third got its diet tag earlier still.
    apply(senior, fam, 1'700'000'000 + i);
    if (i % 3 == 0) {
      apply(diet, fam, 1'600'000'000 - i);
      tagNames[fam] = {"Diet", "Senior"};
    } else {
      tagNames[fam] = {"Senior"};
    }
  }
  const int64_t foreign = t().household(other_.fb, {.lastName = "Foreign"});
  apply(foreignTag, foreign, 1'700'000'000);

  auto list = fixture::json(call("/family"));
  ASSERT_EQ(list.size(), static_cast<size_t>(kHouseholds)) << list.dump();
  std::map<int64_t, const ordered_json*> byID;
  for (const auto& f : list) byID[f["id"].get<int64_t>()] = &f;
  for (int64_t fam : households) {
    SCOPED_TRACE(fam);
    ASSERT_TRUE(byID.contains(fam));
    const ordered_json& f = *byID[fam];
    std::vector<std::string> gotMembers, gotTags;
    for (const auto& m : f.value("members", ordered_json::array())) gotMembers.push_back(m["firstname"]);
    for (const auto& x : f.value("tags", ordered_json::array())) gotTags.push_back(x["tagName"]);
    EXPECT_EQ(gotMembers, members[fam]);
    EXPECT_EQ(gotTags, tagNames[fam]);
  }
  EXPECT_FALSE(byID.contains(foreign));

  // Every member of the food bank, with their households.
  auto all = fixture::json(call("/member/list_all?loadFamily=true"));
  size_t expected = 0;
  for (const auto& [fam, names] : members) expected += names.size();
  ASSERT_EQ(all.size(), expected);
  for (const auto& m : all) {
    ASSERT_TRUE(m.contains("Family")) << m.dump();
    EXPECT_EQ(m["Family"]["id"], m["familyID"]);
  }
}

TEST_F(BatchedLists, EveryOrderOfTheWindowWithItsLinesAndTags) {
  const int64_t t0 = 1'800'000'000;
  const int64_t rice = t().exec(
      "INSERT INTO `{s}`.items (fbID, name, pointValue, currentInventory, autoTrackInventory, weightKG) "
      "VALUES (?, 'Rice', 2, 40, 1, 0.5)",
      tenant_.fb);
  const int64_t beans = t().exec(
      "INSERT INTO `{s}`.items (fbID, name, pointValue, currentInventory, autoTrackInventory, weightKG) "
      "VALUES (?, 'Beans', 1, 40, 1, 0.5)",
      tenant_.fb);
  const int64_t big = tag(tenant_.fb, "order", "Big"), late = tag(tenant_.fb, "order", "Late");
  constexpr int kOrders = 10;
  std::vector<int64_t> orders, memberOf;
  for (int i = 0; i < kOrders; ++i) {
    // Ten households, each with a member of its own, so that members and households span batches too.
    const int64_t fam = t().household(tenant_.fb, {.lastName = fmt::format("Buyer{:02}", i)});
    const int64_t member = t().exec(
        "INSERT INTO `{s}`.members (FirstName, FamilyID, email) VALUES (?, ?, 'b@example.org')",
        fmt::format("B{}", i), fam);
    const int64_t o = t().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, pointsBefore, pointsAfter, memberID, "
        "volunteerID) VALUES (?, ?, ?, 3, 50, 47, ?, ?)",
        fam, tenant_.fb, t0 + i, member, tenant_.staff.id);
    t().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, ?)", rice, o, 1 + i);
    if (i % 2 == 0) t().exec("INSERT INTO `{s}`.transaction_history (itemID, pointHistoryID, qty) VALUES (?, ?, 1)", beans, o);
    apply(big, o, 1'700'000'000 + i);
    if (i % 4 == 0) apply(late, o, 1'600'000'000);
    orders.push_back(o);
    memberOf.push_back(member);
  }

  auto list = fixture::json(call(fmt::format("/orders?startTime={}&endTime={}", t0, t0 + kOrders)));
  ASSERT_EQ(list.size(), static_cast<size_t>(kOrders)) << list.dump();
  for (int i = 0; i < kOrders; ++i) {
    SCOPED_TRACE(i);
    const ordered_json& o = list[i];  // oldest first
    EXPECT_EQ(o["id"], orders[i]);
    ASSERT_TRUE(o.contains("items"));
    ASSERT_EQ(o["items"].size(), i % 2 == 0 ? 2u : 1u);
    int64_t riceQty = 0;
    for (const auto& l : o["items"]) {
      if (l["itemID"] == rice) riceQty = l.value("qty", int64_t{0});
    }
    EXPECT_EQ(riceQty, 1 + i) << o["items"].dump();
    std::vector<std::string> names;
    for (const auto& x : o["tags"]) names.push_back(x["tagName"]);
    const std::vector<std::string> expected =
        i % 4 == 0 ? std::vector<std::string>{"Late", "Big"} : std::vector<std::string>{"Big"};
    EXPECT_EQ(names, expected);
    ASSERT_TRUE(o.contains("member"));
    EXPECT_EQ(o["member"]["id"], memberOf[i]);
    ASSERT_TRUE(o.contains("volunteer"));
    ASSERT_TRUE(o.contains("family"));
  }
}

}  // namespace
