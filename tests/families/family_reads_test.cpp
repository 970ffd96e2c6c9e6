// Household reads against the real MariaDB: one household by id with every column, its live
// members with their client accounts, the food-bank ownership check, and the JSON form.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "families/family.h"
#include "families/ops/households.h"
#include "families/points.h"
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

namespace {

class FamilySearchAndHistory : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("families");
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
  }
  static int64_t addFamily(int64_t fbID, std::optional<std::string> externalID = std::nullopt) {
    return mustExec("INSERT INTO family (fbID, LastName, external_id) VALUES (?, 'Ng', ?)", fbID, externalID);
  }
  static int64_t addMember(int64_t familyID, std::optional<std::string> externalID) {
    return mustExec("INSERT INTO members (FirstName, FamilyID, external_id) VALUES ('Al', ?, ?)", familyID, externalID);
  }
  static std::vector<int64_t> searchIDs(int64_t fbID, const std::string& externalID) {
    auto got = families::searchFamiliesByExternalID_DB(fbID, externalID);
    EXPECT_TRUE(got) << got.error().message;
    std::vector<int64_t> out;
    if (got) {
      for (const auto& f : *got) out.push_back(f.ID);
    }
    return out;
  }
};

TEST_F(FamilySearchAndHistory, ExternalIDSearchListsEachHouseholdOnceInIDOrder) {
  const int64_t fb = 401;
  // Found by its own id and by two of its members: listed once.
  const int64_t both = addFamily(fb, "K-7");
  addMember(both, "K-7");
  addMember(both, "K-7");
  // Found by a member only; another member carries a different id.
  const int64_t byMember = addFamily(fb, "Z-1");
  addMember(byMember, "Q-2");
  addMember(byMember, "K-7");
  // Not found: a deleted member, a deleted household, another food bank, and near misses.
  const int64_t deletedMember = addFamily(fb);
  const int64_t gone = addMember(deletedMember, "K-7");
  mustExec("UPDATE members SET deleted_at = NOW() WHERE id = ?", gone);
  const int64_t deletedHousehold = addFamily(fb, "K-7");
  addMember(deletedHousehold, "K-7");
  mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", deletedHousehold);
  const int64_t foreign = addFamily(fb + 1, "K-7");
  addMember(foreign, "K-7");
  // Ids compare exactly: neither the lower-case household nor its member's trailing blank is "K-7".
  const int64_t lower = addFamily(fb, "k-7");
  addMember(lower, "K-7 ");
  // Found by its own id only, with no members at all.
  const int64_t bare = addFamily(fb, "K-7");

  struct Case {
    const char* name;
    int64_t fb;
    std::string id;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"own and member ids", fb, "K-7", {both, byMember, bare}},
      {"member id only", fb, "Q-2", {byMember}},
      {"exact case", fb, "k-7", {lower}},
      {"trailing blank", fb, "K-7 ", {lower}},
      {"other food bank", fb + 1, "K-7", {foreign}},
      {"nobody", fb, "none", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(searchIDs(c.fb, c.id), c.want) << c.name;
}

TEST_F(FamilySearchAndHistory, OrderWindowFamilyMapHoldsTheWindowsLiveHouseholdsOnly) {
  const int64_t fb = 411;
  const int64_t inWindow = addFamily(fb), outside = addFamily(fb), deleted = addFamily(fb), foreign = addFamily(fb + 1);
  mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", deleted);
  const int64_t t0 = 1'800'000'000;
  for (auto [fam, fbOf, at] : {std::tuple{inWindow, fb, t0}, std::tuple{inWindow, fb, t0 + 5},
                               std::tuple{outside, fb, t0 + 100}, std::tuple{deleted, fb, t0 + 1},
                               std::tuple{foreign, fb + 1, t0 + 2}}) {
    mustExec("INSERT INTO pointHistory (familyID, foodbankID, time, pointsSpent) VALUES (?, ?, ?, 1)", fam, fbOf, at);
  }
  auto map = families::getFamilyMapForOrderWindow_DB(fb, t0, t0 + 10);
  ASSERT_TRUE(map) << map.error().message;
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->first, inWindow);
  EXPECT_EQ(map->begin()->second.FBID, fb);
}

TEST_F(FamilySearchAndHistory, BackfillGivesOldRowsTheirFoodbankOnceAndNewRowsCarryIt) {
  const int64_t a = addFamily(421), b = addFamily(422);
  const int64_t t0 = 1'810'000'000;
  std::vector<std::pair<int64_t, int64_t>> old;  // row id, its household's food bank
  for (int i = 0; i < 5; ++i) {
    const int64_t fam = i % 2 == 0 ? a : b;
    old.emplace_back(mustExec("INSERT INTO pointHistory (familyID, time) VALUES (?, ?)", fam, t0 + i),
                     i % 2 == 0 ? 421 : 422);
  }
  // Rows from before the column: written now, the schema's trigger would already fill them, and the
  // new schema's marker would say that no fill is needed.
  for (const auto& [row, fb] : old) mustExec("UPDATE pointHistory SET foodbankID = NULL WHERE id = ?", row);
  mustExec("UPDATE backfill_markers SET done = 0 WHERE name = 'pointHistory.foodbankID'");
  // A row whose household is gone stays without a food bank, and is not counted again.
  const int64_t orphan = mustExec("INSERT INTO pointHistory (familyID, time) VALUES (?, ?)", b + 1000000, t0);

  families::PointHistoryBackfillOptions batchOfTwo;
  batchOfTwo.idsPerBatch = 2;
  EXPECT_GE(families::backfillPointHistoryFoodbanks(batchOfTwo), 5);
  for (const auto& [row, fb] : old) {
    EXPECT_EQ(testsupport::count("SELECT foodbankID FROM pointHistory WHERE id = ?", row), fb) << row;
  }
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM pointHistory WHERE id = ? AND foodbankID IS NULL", orphan), 1);
  EXPECT_EQ(families::backfillPointHistoryFoodbanks(batchOfTwo), 0);

  // A point reset row written now carries its household's food bank; none is written for a
  // household that does not exist.
  auto tx = database::GetTx();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(families::insertPointResetRow(*tx, a, 3, 40));
  auto missing = families::insertPointResetRow(*tx, b + 1000000, 0, 40);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), database::ErrNoRows);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(testsupport::count("SELECT foodbankID FROM pointHistory WHERE familyID = ? AND pointsAfter = 40", a), 421);
}

// An instance from before the food bank column writes rows without it while a deploy replaces it,
// after the new instances' back-fill has run: those rows still carry their household's food bank.
TEST_F(FamilySearchAndHistory, RowsWrittenWithoutTheFoodbankColumnTakeTheirHouseholds) {
  const int64_t a = addFamily(431), b = addFamily(432);
  const int64_t t0 = 1'820'000'000;
  struct Case {
    const char* name;
    int64_t family;
    std::optional<int64_t> written;  // the food bank the insert names, if any
    std::optional<int64_t> stored;
  };
  const Case cases[] = {
      {"without the column", a, std::nullopt, 431},
      {"another household without it", b, std::nullopt, 432},
      {"naming its food bank", a, 431, 431},
      {"naming another food bank than its household's", b, 499, 499},
      {"household gone", b + 1000000, std::nullopt, std::nullopt},
  };
  int64_t at = t0;
  for (const Case& k : cases) {
    const int64_t row = k.written ? mustExec("INSERT INTO pointHistory (familyID, foodbankID, time) VALUES (?, ?, ?)",
                                             k.family, *k.written, ++at)
                                  : mustExec("INSERT INTO pointHistory (familyID, time) VALUES (?, ?)", k.family, ++at);
    if (k.stored) {
      EXPECT_EQ(testsupport::count("SELECT foodbankID FROM pointHistory WHERE id = ?", row), *k.stored) << k.name;
    } else {
      EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM pointHistory WHERE id = ? AND foodbankID IS NULL", row), 1)
          << k.name;
    }
  }
  // A multi-row write without the column, as an older checkout's or reset's.
  mustExec("INSERT INTO pointHistory (familyID, time) VALUES (?, ?), (?, ?)", a, at + 1, b, at + 2);
  EXPECT_EQ(testsupport::count("SELECT COUNT(*) FROM pointHistory WHERE time IN (?, ?) AND foodbankID IS NULL", at + 1,
                               at + 2),
            0);
}

}  // namespace
