// Household field keys against the real MariaDB: what each key resolves to, with the statistics
// loaded once per household (orders are rows with a member), and rule matching on them.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "database/database.h"
#include "families/family.h"
#include "support/schema.h"
#include "support/sql.h"
#include "tags/engine/engine.h"

namespace {

using testsupport::mustExec;

// Inserts households, members and orders with plain SQL, then asks the tag engine what their field
// keys, rules and captures give. SetUp makes the schema and pins the clock and time zone in env_,
// so that period and day counts don't depend on when the test runs. A test writes its rows first,
// calls eval to load the household, and passes that one evaluation to value or to the rule
// functions. The last test calls the percentage function directly and needs no database.
class FamilyFields : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("families");
    if (!schema) GTEST_SKIP() << schema.error().message;
    env_.TZ = date::locate_zone("UTC");
    env_.Now = std::chrono::sys_seconds(std::chrono::seconds(now_));
  }
  // The result points at env_ of this fixture, so it must not outlive the test. A household that
  // can't be read is recorded as a failure and replaced by an empty one, which lets the remaining
  // checks run.
  tags::familyTagEval eval(int64_t familyID) {
    auto f = families::getFamilyByID_DB(familyID);
    EXPECT_TRUE(f);
    return tags::familyTagEval{.fam = f.value_or(families::Family{}), .env = &env_};
  }
  // Takes the evaluation by reference, so successive keys work on the same object. A resolve error
  // is reported with its key, and the placeholder then fails the caller's comparison as well.
  std::string value(tags::familyTagEval& e, std::string_view key) {
    auto v = tags::resolveFamilyTagFieldValue(e, key);
    EXPECT_TRUE(v) << key << ": " << (v ? "" : v.error().message);
    return v.value_or("<error>");
  }

  // 2026-03-20 12:00 UTC; the household's period is March (refresh day 1).
  const int64_t now_ = 1774008000;
  householdOperations::familyOpEnv env_;
};

TEST_F(FamilyFields, KeysResolveFromTheRecordAndItsStatistics) {
  const int64_t fam = mustExec(
      "INSERT INTO family (fbID, LastName, Address, PointsAvailable, MonthlyPoints, Adults, Children, external_id, "
      "refreshDay) VALUES (9001, 'Okafor', '4 Elm', 37.5, 50, 2, 1, ' EX-1 ', 1)");
  const int64_t ada =
      mustExec("INSERT INTO members (FirstName, FamilyID, email, external_id, date_of_birth) VALUES ('Ada', ?, "
               "'a@example.org', 'M1', '1990-01-01')",
               fam);
  // Ben's email and external id are blanks, not NULL: both must count as missing. He also has no
  // date of birth, which makes him the one member in membersMissingDOB.
  mustExec("INSERT INTO members (FirstName, FamilyID, email, external_id) VALUES ('Ben', ?, '   ', '  ')", fam);
  // Cy is deleted, so the member count stays 2 and his email is not counted.
  mustExec("INSERT INTO members (FirstName, FamilyID, email, deleted_at) VALUES ('Cy', ?, 'c@x.org', NOW())", fam);
  // Midnight UTC at the start of March 2026, the lower edge of the period.
  const int64_t march1 = 1772323200;
  // Three orders: 10 points a minute into March, 5 points the day before March, and 7.5 points one
  // day and one minute before now_. The period therefore holds 2 orders and 17.5 points, the total
  // is 3 orders, and the average is 22.5 / 3 = 7.5.
  mustExec("INSERT INTO pointHistory (familyID, time, pointsSpent, memberID) VALUES (?, ?, 10, ?)", fam, march1 + 60, ada);
  mustExec("INSERT INTO pointHistory (familyID, time, pointsSpent, memberID) VALUES (?, ?, 5, ?)", fam, march1 - 86400, ada);
  mustExec("INSERT INTO pointHistory (familyID, time, pointsSpent, memberID) VALUES (?, ?, 7.5, ?)", fam,
           now_ - 86400 - 60, ada);
  // A points reset's row counts nowhere.
  mustExec("INSERT INTO pointHistory (familyID, time, pointsSpent) VALUES (?, ?, 0)", fam, now_ - 10);

  auto e = eval(fam);
  const std::pair<std::string_view, std::string> cases[] = {
      {"family.externalID", "EX-1"},
      {"family.lastName", "Okafor"},
      {"family.address", "4 Elm"},
      {"family.familySize", "3"},
      {"family.pointsAvailable", "37.5"},
      {"family.monthlyPoints", "50"},
      {"family.pointsRemainingPercent", "75"},
      {"family.canOrderOnline", "0"},
      {"family.memberCount", "2"},
      {"family.membersWithExternalID", "1"},
      {"family.membersMissingExternalID", "1"},
      {"family.membersWithEmail", "1"},
      {"family.membersMissingEmail", "1"},
      {"family.membersMissingDOB", "1"},
      {"family.ordersThisPeriod", "2"},
      {"family.pointsSpentThisPeriod", "17.5"},
      {"family.totalOrders", "3"},
      {"family.avgPointsPerOrder", "7.5"},
      {"family.daysSinceLastOrder", "1"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(value(e, key), want) << key;
  auto unknown = tags::resolveFamilyTagFieldValue(e, "family.shoeSize");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown family tag field key \"family.shoeSize\"");

  // Rules: a whitelisted field, isNull on a value of blanks, and a field off the list.
  tags::Tag rule{.RuleField = "family.daysSinceLastOrder", .RuleOperator = ">=", .RuleValue = "1"};
  // The last order is 86460 seconds old, which is 1 whole day, so >= holds at its boundary. The
  // fallback is the opposite of the expected result, so an error can't pass for a match.
  EXPECT_EQ(tags::familyMatchesAutoTagRule(e, rule).value_or(false), true);
  rule.RuleField = "family.nope";
  auto off = tags::familyMatchesAutoTagRule(e, rule);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "rule field \"family.nope\" is not in the family whitelist");
}

TEST_F(FamilyFields, AHouseholdThatNeverOrdered) {
  const int64_t fam = mustExec("INSERT INTO family (fbID, LastName, MonthlyPoints, PointsAvailable) VALUES (9001, '  ', 0, -5)");
  auto e = eval(fam);
  EXPECT_EQ(value(e, "family.totalOrders"), "0");
  EXPECT_EQ(value(e, "family.ordersThisPeriod"), "0");
  EXPECT_EQ(value(e, "family.pointsSpentThisPeriod"), "0");
  EXPECT_EQ(value(e, "family.daysSinceLastOrder"), "");
  EXPECT_EQ(value(e, "family.avgPointsPerOrder"), "");
  // With no monthly points there is nothing to divide by, and the result is 100 even though the
  // balance is -5.
  EXPECT_EQ(value(e, "family.pointsRemainingPercent"), "100");
  tags::Tag isNull{.RuleField = "family.lastName", .RuleOperator = "isNull"};
  EXPECT_EQ(tags::familyMatchesAutoTagRule(e, isNull).value_or(false), true);
  tags::Tag numeric{.RuleField = "family.daysSinceLastOrder", .RuleOperator = "<", .RuleValue = "5"};
  // A household without orders has no day count to compare, so the rule doesn't match, and this is
  // not an error: the fallback true would fail the check.
  EXPECT_EQ(tags::familyMatchesAutoTagRule(e, numeric).value_or(true), false);
  tags::Tag always{.RuleOperator = "always"};
  EXPECT_EQ(tags::familyMatchesAutoTagRule(e, always).value_or(false), true);
  // A dynamic tag captures empty text, a static one nothing.
  tags::Tag dynamic{.TagType = tags::OrderTagTypeDynamic, .SourceField = "family.avgPointsPerOrder"};
  EXPECT_EQ(tags::captureFamilyTagValue(e, dynamic).value_or(std::nullopt), std::optional<std::string>(""));
  tags::Tag plain{.SourceField = "family.lastName"};
  // The fallback "x" keeps an error apart from the expected absence of a value.
  EXPECT_EQ(tags::captureFamilyTagValue(e, plain).value_or(std::optional<std::string>("x")), std::nullopt);
}

TEST(FamilyFieldArithmetic, PercentHalvesAwayFromZero) {
  EXPECT_EQ(tags::pointsRemainingPercent(37.5, 50), 75);
  // 1 of 8 is 12.5 percent and rounds up to 13; the next line's -12.5 goes to -13, away from zero
  // and not towards it.
  EXPECT_EQ(tags::pointsRemainingPercent(1, 8), 13);
  EXPECT_EQ(tags::pointsRemainingPercent(-5, 40), -13);
  EXPECT_EQ(tags::pointsRemainingPercent(99, 0), 100);
  // A balance above the monthly points is not capped at 100.
  EXPECT_EQ(tags::pointsRemainingPercent(120, 100), 120);
}

}  // namespace

