#pragma once
// Shared set-up of the accounts tests: a fresh schema, a few rows, and Redis for the cache tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "database/database.h"
#include "support/schema.h"
#include "support/sql.h"

namespace accountstest {

using testsupport::count;
using testsupport::mainDB;
using testsupport::mustExec;

inline int64_t addFoodbank(std::string_view name, int active = 1) {
  return mustExec("INSERT INTO foodbank (Name, Address, City, PostalCode, email, active) VALUES (?, ?, ?, ?, ?, ?)",
                  name, "1 Main St", "Town", "A1A 1A1", "fb@example.org", active);
}

// A volunteer row with no usable password (the tests that log in store their own hash).
inline int64_t addVolunteer(std::string_view userName) {
  return mustExec("INSERT INTO volunteer (FirstName, LastName, username, email, isActive) VALUES (?, ?, ?, ?, 1)",
                  "First", "Last", userName, fmt::format("{}@example.org", userName));
}

// One membership per volunteer and food bank: a second call sets the existing row's state.
inline void addMembership(int64_t volunteerID, int64_t fbID, int aproved, int pending, int isAdmin = 0,
                          std::optional<int64_t> group = std::nullopt) {
  mustExec("INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, aproved, pending, isAdmin, permissionGroup) "
           "VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE aproved = VALUES(aproved), pending = VALUES(pending), "
           "isAdmin = VALUES(isAdmin), permissionGroup = VALUES(permissionGroup)",
           volunteerID, fbID, aproved, pending, isAdmin, group);
}

// Makes the database refuse to delete the volunteer's membership at the food bank, so that a test
// can show what a failing removal leaves behind.
inline void refuseMembershipRemoval(int64_t volunteerID, int64_t fbID) {
  mustExec("CREATE TABLE IF NOT EXISTS test_refused_removals (volunteerID BIGINT NOT NULL, foodbankID BIGINT NOT NULL)");
  static const bool installed = [] {
    mustExec("DROP TRIGGER IF EXISTS test_refuse_membership_removal");
    mustExec("CREATE TRIGGER test_refuse_membership_removal BEFORE DELETE ON volunteer_foodbanks FOR EACH ROW "
             "IF EXISTS (SELECT 1 FROM test_refused_removals WHERE volunteerID = OLD.volunteerID AND foodbankID = "
             "OLD.foodbankID) THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'membership removal refused'; END IF");
    return true;
  }();
  (void)installed;
  mustExec("INSERT INTO test_refused_removals (volunteerID, foodbankID) VALUES (?, ?)", volunteerID, fbID);
}

class DBTest : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("accounts");
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(mainDB(), nullptr);
  }
};

}  // namespace accountstest
