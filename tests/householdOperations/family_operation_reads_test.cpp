// The household operations' readers against MariaDB: orders by id in the list's order with
// repeats, reset rows and NULL members, live members and counts, deleted households, and external
// ids that clash under the column's collation, once per clashing member.
#include <gtest/gtest.h>

#include <unistd.h>

#include "database/database.h"
#include "householdOperations/familyOperations.h"
#include "support/schema.h"
#include "support/sql.h"

namespace family_operation_reads_test {

using namespace householdOperations;
using testsupport::mustExec;

// Runs each test on a schema that SetUp asks for afresh, under a food bank id of the test's own.
// The helpers insert rows and hand back their ids, so the tests compare what the readers return
// with ids they hold.
class FamilyOperationReads : public testing::Test {
 protected:
  void SetUp() override {
    auto schema = testsupport::FreshSchema("duplicates");
    // The skip returns from SetUp and keeps the test body from running, so a schema that can't be
    // had skips the test instead of failing it.
    if (!schema) GTEST_SKIP() << schema.error().message;
    ASSERT_NE(testsupport::mainDB(), nullptr);
    fb = nextFB++;
  }
  // Gives each run a block of 100 ids by process id, and the static counter steps through it test
  // by test. Process 12345 starts at 930000 + 345 * 100 = 964500.
  static inline int64_t nextFB = 930000 + (static_cast<int64_t>(::getpid()) % 1000) * 100;
  int64_t fb = 0;

  // A fbID of 0 stands for the test's own food bank. The deletion mark here is Unix seconds, while
  // members take a UTC datetime.
  int64_t family(int64_t fbID = 0, bool deleted = false) {
    const int64_t id = mustExec("INSERT INTO family (fbID, LastName) VALUES (?, 'Reads')", fbID ? fbID : fb);
    if (deleted) mustExec("UPDATE family SET deleted_at = 1700000000 WHERE id = ?", id);
    return id;
  }
  int64_t member(int64_t fam, std::optional<std::string> ext = std::nullopt, bool deleted = false) {
    const int64_t id = mustExec("INSERT INTO members (FamilyID, FirstName, external_id) VALUES (?, 'M', ?)", fam, ext);
    if (deleted) mustExec("UPDATE members SET deleted_at = UTC_TIMESTAMP() WHERE id = ?", id);
    return id;
  }
  int64_t order(int64_t fam, std::optional<int64_t> memberID, int64_t time) {
    return mustExec("INSERT INTO pointHistory (familyID, time, pointsSpent, memberID) VALUES (?, ?, 1, ?)", fam, time,
                    memberID);
  }
};

TEST_F(FamilyOperationReads, OrdersKeepTheirOrderRepeatsAndNullRules) {
  const int64_t fam = family();
  const int64_t other = family();
  const int64_t m = member(fam);
  const int64_t reset = order(fam, std::nullopt, 100);
  const int64_t a = order(fam, m, 200);
  const int64_t b = order(other, m, 200);  // same second, another household
  mustExec("UPDATE pointHistory SET weightOverrideKG = 2.5 WHERE id = ?", a);

  auto none = getOrdersByIDs_DB(nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The second id lies above those inserted here, so it finds no row and drops out without an
  // error, while b comes back at both its places.
  auto byID = getOrdersByIDs_DB(nullptr, {b, a + b + 1000, reset, b});
  ASSERT_TRUE(byID) << byID.error().message;
  EXPECT_EQ(orderIDs(*byID), (std::vector<int64_t>{b, reset, b}));

  auto all = getAllOrdersForFamily_DB(nullptr, fam);
  ASSERT_TRUE(all);
  // Order b stays out although its member belongs to fam: the order's own familyID decides.
  ASSERT_EQ(orderIDs(*all), (std::vector<int64_t>{reset, a}));
  EXPECT_EQ((*all)[0].MemberID, 0);
  EXPECT_FALSE((*all)[0].WeightOverrideKG);
  EXPECT_EQ((*all)[1].WeightOverrideKG, 2.5);
  // The reset row has no member and isn't a real order, yet its second, 100, still counts among
  // the timestamps below. Reading by member crosses households and so finds b too.
  EXPECT_EQ(orderIDs(*getRealOrdersForFamily_DB(nullptr, fam)), (std::vector<int64_t>{a}));
  EXPECT_EQ(orderIDs(*getOrdersForMember_DB(nullptr, m)), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(*getOrderTimestampsForFamily_DB(nullptr, fam), (std::set<int64_t>{100, 200}));
  // Unlike the read by list, a single order to be moved must exist.
  EXPECT_EQ(getOrderForMove_DB(nullptr, a + b + 1000).error().message, "order not found");
}

TEST_F(FamilyOperationReads, LiveMembersDeletedHouseholdsAndExternalIDClashes) {
  const int64_t gone = family(0, true);
  const int64_t live = member(gone);
  member(gone, std::nullopt, true);
  auto f = getFamilyByIDForOp_DB(nullptr, gone);
  // A deleted household is still returned; the no-rows error below is for an id that doesn't
  // exist.
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->ID, gone);
  auto members = membersForFamilyForOp_DB(nullptr, gone);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].ID, live);
  EXPECT_EQ(*countLiveMembersForFamily_DB(nullptr, gone), 1);
  EXPECT_EQ(getFamilyByIDForOp_DB(nullptr, gone + 100000).error(), database::ErrNoRows);

  const int64_t home = family();
  const int64_t elsewhere = family();
  const int64_t mover = member(home, "Ab-1");
  member(home, "");
  member(elsewhere, "ab-1");  // the column's collation ignores case
  member(elsewhere, "AB-1");
  member(elsewhere, "Ab-1", /*deleted=*/true);
  member(family(0, true), "Ab-1");     // a deleted household's member
  member(family(fb + 50000), "Ab-1");  // another food bank's
  families::Member moving;
  moving.ID = mover;
  moving.ExternalID = "Ab-1";
  auto clashes = findConflictingMemberExternalIDs_DB(nullptr, fb, {moving});
  // The mover's own row holds the same id and must not count as a clash with itself, so "Ab-1" is
  // missing from the result.
  ASSERT_TRUE(clashes) << clashes.error().message;
  // Sorting frees the check from the order of the rows; by bytes "AB-1" comes before "ab-1".
  std::sort(clashes->begin(), clashes->end());
  EXPECT_EQ(*clashes, (std::vector<std::string>{"AB-1", "ab-1"}));
  families::Member blank;
  blank.ID = mover;
  blank.ExternalID = "";
  // A blank external id clashes with nothing, even though another member of the food bank has one
  // stored.
  EXPECT_TRUE(findConflictingMemberExternalIDs_DB(nullptr, fb, {blank})->empty());
}

}  // namespace family_operation_reads_test
