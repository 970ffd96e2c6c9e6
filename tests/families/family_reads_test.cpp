// Household reads against the real MariaDB: one household by id with every column, its live
// members with their client accounts, the food-bank ownership check, and the JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "families/family.h"
#include "support/schema.h"
#include "support/sql.h"

namespace {

using testsupport::mainDB;
using testsupport::mustExec;

class FamilyReads : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("families");
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
  }
  static int64_t addFamily(int64_t fbID, std::string_view lastName = "Tran") {
    return mustExec("INSERT INTO family (fbID, LastName) VALUES (?, ?)", fbID, lastName);
  }
};

TEST_F(FamilyReads, ByIDReadsEveryColumnAndKeepsNullsAbsent) {
  const int64_t full = mustExec(
      "INSERT INTO family (PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, fbID, OtherInfo, "
      "LastName, lastPointRefresh, lastResetPeriod, refreshDay, onlineOrdersEnabled, nextResetDate, external_id, "
      "fulfillment_mode, pickup_appointment_mode, delivery_appointment_mode) "
      "VALUES (-12.5, 80, '4 Elm Rd', 2, 1, 3, 7, 'gluten free', 'Okafor', 1700000000, 202611, 15, 1, 1700086400, "
      "'EXT-9', 'client_choice', 'required', 'never')");
  auto f = families::getFamilyByID_DB(full);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->ID, full);
  EXPECT_EQ(f->PointsAvailable, -12.5);
  EXPECT_EQ(f->MonthlyPoints, 80);
  EXPECT_EQ(f->Address, "4 Elm Rd");
  EXPECT_EQ(f->Children, 2);
  EXPECT_EQ(f->Infants, 1);
  EXPECT_EQ(f->Adults, 3);
  EXPECT_EQ(f->FBID, 7);
  EXPECT_EQ(f->FamilySize, 6);  // kept by the database from the counts
  EXPECT_EQ(f->OtherInfo, "gluten free");
  EXPECT_EQ(f->LastName, "Okafor");
  EXPECT_EQ(f->LastPointRefresh, 1700000000);
  EXPECT_EQ(f->LastResetPeriod, 202611);
  EXPECT_EQ(f->RefreshDay, 15);
  EXPECT_TRUE(f->SupportsOnlineOrders);
  EXPECT_EQ(f->NextResetDate, 1700086400);
  EXPECT_EQ(f->ExternalID, "EXT-9");
  EXPECT_EQ(f->FulfillmentMode, "client_choice");
  EXPECT_EQ(f->PickupAppointmentMode, "required");
  EXPECT_EQ(f->DeliveryAppointmentMode, "never");
  EXPECT_TRUE(f->Members.empty());

  // A bare household: the nullable columns stay absent, the modes take their defaults.
  auto bare = families::getFamilyByID_DB(addFamily(7));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->LastResetPeriod);
  EXPECT_FALSE(bare->NextResetDate);
  EXPECT_FALSE(bare->ExternalID);
  EXPECT_FALSE(bare->SupportsOnlineOrders);
  EXPECT_EQ(bare->FulfillmentMode, "pickup_only");
  EXPECT_EQ(bare->PickupAppointmentMode, "inherit");
}

TEST_F(FamilyReads, ByIDShowsDeletedHouseholdsAndNoRowsForUnknownOnes) {
  const int64_t gone = addFamily(7, "Gone");
  mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", gone);
  auto f = families::getFamilyByID_DB(gone);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->LastName, "Gone");

  auto none = families::getFamilyByID_DB(gone + 1000000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), database::ErrNoRows);
}

TEST_F(FamilyReads, OwnershipCountsDeletedHouseholdsOfTheFoodbankOnly) {
  const int64_t live = addFamily(21);
  const int64_t deleted = addFamily(21);
  mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", deleted);
  struct Case {
    const char* name;
    int64_t family, fb;
    bool belongs;
  };
  const Case cases[] = {
      {"own household", live, 21, true},
      {"own deleted household", deleted, 21, true},
      {"another food bank's household", live, 22, false},
      {"unknown household", deleted + 1000000, 21, false},
  };
  for (const auto& c : cases) {
    auto got = families::doesFamilyBelongToFB_DB(c.family, c.fb);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.belongs) << c.name;
  }
}

TEST_F(FamilyReads, LoadMembersReadsLiveMembersWithTheirClientAccounts) {
  const int64_t fam = addFamily(30, "Nguyen");
  const int64_t ann = mustExec(
      "INSERT INTO members (FirstName, last_name_override, FamilyID, emailAlerts, email, external_id, date_of_birth) "
      "VALUES ('Ann', 'Le', ?, 2, 'ann@example.org', 'M-1', '0987-03-07')",
      fam);
  const int64_t bo = mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Bo', ?)", fam);
  mustExec("INSERT INTO members (FirstName, FamilyID, deleted_at) VALUES ('Cy', ?, NOW())", fam);
  mustExec("INSERT INTO members (FirstName, FamilyID) VALUES ('Elsewhere', ?)", fam + 1000000);
  mustExec("INSERT INTO clientDetail (memberID, userName) VALUES (?, 'ann.le')", ann);
  mustExec("INSERT INTO clientDetail (memberID, userName) VALUES (?, NULL)", bo);

  auto f = families::getFamilyByID_DB(fam);
  ASSERT_TRUE(f) << f.error().message;
  f->Members.push_back(families::Member{.FirstName = "stale"});
  ASSERT_TRUE(f->loadMembers());
  ASSERT_EQ(f->Members.size(), 2u);
  std::sort(f->Members.begin(), f->Members.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });

  const auto& a = f->Members[0];
  EXPECT_EQ(a.ID, ann);
  EXPECT_EQ(a.FirstName, "Ann");
  EXPECT_EQ(a.LastNameOverride, "Le");
  EXPECT_EQ(a.FamilyID, fam);
  EXPECT_TRUE(a.EmailAlerts);
  EXPECT_EQ(a.Email, "ann@example.org");
  EXPECT_EQ(a.Username, "ann.le");
  EXPECT_EQ(a.ExternalID, "M-1");
  EXPECT_EQ(a.DateOfBirth, "0987-03-07");  // four-digit year even before 1000
  EXPECT_FALSE(a.DeletedAt);

  const auto& b = f->Members[1];
  EXPECT_EQ(b.FirstName, "Bo");
  EXPECT_FALSE(b.EmailAlerts);
  EXPECT_EQ(b.Username, "");  // an account row without a user name
  EXPECT_FALSE(b.LastNameOverride);
  EXPECT_FALSE(b.ExternalID);
  EXPECT_FALSE(b.DateOfBirth);

  // The JSON form of a loaded member leaves out what it does not have.
  const nlohmann::ordered_json ja = a, jb = b;
  EXPECT_EQ(ja["username"], "ann.le");
  EXPECT_EQ(ja["date_of_birth"], "0987-03-07");
  EXPECT_EQ(ja["last_name_override"], "Le");
  for (const char* key : {"username", "date_of_birth", "last_name_override", "external_id", "deleted_at", "Family"}) {
    EXPECT_FALSE(jb.contains(key)) << key;
  }
}

TEST_F(FamilyReads, HouseholdWithoutLiveMembersHasNoMembersKey) {
  const int64_t fam = addFamily(31);
  mustExec("INSERT INTO members (FirstName, FamilyID, deleted_at) VALUES ('Cy', ?, NOW())", fam);
  auto f = families::getFamilyByID_DB(fam);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->loadMembers());
  EXPECT_TRUE(f->Members.empty());
  EXPECT_FALSE(nlohmann::ordered_json(*f).contains("members"));
}

TEST(FamilyJSON, ZeroValuesAndOptionalKeys) {
  families::Family f;
  f.ID = 5;
  f.FBID = 9;
  f.LastName = "Diaz";
  nlohmann::ordered_json j = f;
  // Always written, zero or not.
  for (const char* key : {"id", "points", "fbID", "lastName", "family_size", "other_info", "last_refresh",
                          "refresh_day", "online_orders_enabled", "fulfillment_mode", "pickup_appointment_mode",
                          "delivery_appointment_mode"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["points"], 0);
  EXPECT_EQ(j["online_orders_enabled"], false);
  // Left out when zero, empty or absent.
  for (const char* key : {"point_quota", "address", "children", "infants", "adults", "members",
                          "last_reset_period", "next_reset_date", "external_id"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }

  f.PointsAvailable = -3.5;
  f.MonthlyPoints = 40;
  f.Adults = 2;
  f.LastResetPeriod = 0;  // present, though zero
  f.ExternalID = "";
  f.Members.push_back(families::Member{.ID = 1, .FirstName = "Ana", .FamilyID = 5});
  j = f;
  EXPECT_EQ(j["points"], -3.5);
  EXPECT_EQ(j["point_quota"], 40);
  EXPECT_EQ(j["adults"], 2);
  EXPECT_EQ(j["last_reset_period"], 0);
  EXPECT_EQ(j["external_id"], "");
  ASSERT_EQ(j["members"].size(), 1u);
  EXPECT_EQ(j["members"][0]["firstname"], "Ana");
  EXPECT_EQ(j["members"][0]["familyID"], 5);
}

TEST(FamilyOnlineOrdering, TheHouseholdSwitchDecides) {
  families::Family f;
  auto off = f.CanOrderOnline();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  f.SupportsOnlineOrders = true;
  auto on = f.CanOrderOnline();
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
}

}  // namespace

namespace {

// Online ordering when the household's own switch is off: any of its groups with online orders on
// allows it; groups the record already holds decide without a read, none held are loaded.
TEST_F(FamilyReads, OnlineOrderingThroughFamilyGroups) {
  struct Case {
    const char* name;
    bool own;
    std::vector<bool> storedGroups;                // the household's groups in the database
    std::optional<std::vector<bool>> heldGroups;  // groups already on the record
    bool allowed;
  };
  const Case cases[] = {
      {"no groups at all", false, {}, std::nullopt, false},
      {"one group with online orders", false, {true}, std::nullopt, true},
      {"one group without", false, {false}, std::nullopt, false},
      {"one of two groups with online orders", false, {false, true}, std::nullopt, true},
      {"the household's own switch, whatever its groups", true, {false}, std::nullopt, true},
      {"held groups decide: one on", false, {}, std::vector<bool>{false, true}, true},
      {"held groups decide: all off, stored ones unread", false, {true}, std::vector<bool>{false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t fb = 9000 + static_cast<int64_t>(&c - cases);
    const int64_t id = addFamily(fb);
    mustExec("UPDATE family SET onlineOrdersEnabled = ? WHERE id = ?", c.own ? 1 : 0, id);
    for (bool online : c.storedGroups) {
      const int64_t group =
          mustExec("INSERT INTO family_groups (foodbankID, name, onlineOrders) VALUES (?, 'Group', ?)", fb, online ? 1 : 0);
      mustExec("INSERT INTO familyGroupJoin (familyID, groupID) VALUES (?, ?)", id, group);
    }
    auto f = families::getFamilyByID_DB(id);
    ASSERT_TRUE(f) << f.error().message;
    if (c.heldGroups) {
      for (bool online : *c.heldGroups) f->Groups.push_back(families::FamilyGroup{.FoodBankID = fb, .OnlineOrders = online});
    }
    auto allowed = f->CanOrderOnline();
    ASSERT_TRUE(allowed) << allowed.error().message;
    EXPECT_EQ(*allowed, c.allowed);
    // Groups loaded for the answer stay on the record.
    if (!c.own && !c.heldGroups) {
      EXPECT_EQ(f->Groups.size(), c.storedGroups.size());
    }
  }
}

}  // namespace
