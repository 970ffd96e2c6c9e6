/*
 * Checks the helpers that compare an old list with a new one and split the elements into added,
 * removed and shared ones. Elements are matched by an id or by their own value, while a second
 * field shows which list, or which duplicate, a result was taken from. The helpers differ in the
 * order of their results and in whose copy of a shared element they return, so the tests pin down
 * both.
 */
#include "helpers/list_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Matched by id alone, but equality also compares version, so an expectation can tell the old copy
// of a row from the new one.
struct Row {
  int64_t id;
  std::string version;
  int64_t GetID() const { return id; }
  bool operator==(const Row&) const = default;
};

struct Slot {
  std::string key;
  int n;
  std::string GetId() const { return key; }
  bool operator==(const Slot&) const = default;
};

TEST(GetDiffsByID, EmptyOldListMakesEverythingAddedAndTheReverseRemoved) {
  std::vector<Row> three{{1, "a"}, {2, "b"}, {3, "c"}};
  auto forward = helpers::GetDiffsByID<Row>({}, three);
  EXPECT_EQ(forward.added, three);
  EXPECT_THAT(forward.removed, IsEmpty());
  EXPECT_THAT(forward.unchanged, IsEmpty());

  auto reverse = helpers::GetDiffsByID<Row>(three, {});
  EXPECT_THAT(reverse.added, IsEmpty());
  EXPECT_EQ(reverse.removed, three);
  EXPECT_THAT(reverse.unchanged, IsEmpty());
}

// Ids 2 and 1 are in both lists and come back in the new list's order, 2 before 1.
TEST(GetDiffsByID, OrdersAndUnchangedTakesTheNewVersion) {
  std::vector<Row> oldList{{1, "old"}, {2, "old"}, {3, "old"}, {6, "old"}};
  std::vector<Row> newList{{4, "new"}, {2, "new"}, {5, "new"}, {1, "new"}};
  auto [added, removed, unchanged] = helpers::GetDiffsByID(oldList, newList);
  EXPECT_THAT(added, ElementsAre(Row{4, "new"}, Row{5, "new"}));
  EXPECT_THAT(removed, ElementsAre(Row{3, "old"}, Row{6, "old"}));
  EXPECT_THAT(unchanged, ElementsAre(Row{2, "new"}, Row{1, "new"}));
}

TEST(GetDiffsByConst, DuplicatesYieldOneEntryPerOccurrence) {
  std::vector<std::string> oldList{"a", "x", "x"};
  std::vector<std::string> newList{"a", "b", "a", "b"};
  auto [added, removed, unchanged] = helpers::GetDiffsByConst(oldList, newList);
  EXPECT_THAT(added, ElementsAre("b", "b"));
  EXPECT_THAT(removed, ElementsAre("x", "x"));
  EXPECT_THAT(unchanged, ElementsAre("a", "a"));
}

TEST(identifyChanges, RemovedAddedKeptWithDuplicates) {
  // The bindings go by position, and here removed comes first, unlike the added-first order of the
  // GetDiffs helpers.
  auto [removed, added, kept] = helpers::identifyChanges<int>({1, 3, 2, 2}, {4, 3, 4});
  EXPECT_THAT(removed, ElementsAre(1, 2, 2));
  EXPECT_THAT(added, ElementsAre(4, 4));
  EXPECT_THAT(kept, ElementsAre(3));
}

TEST(IdentifyArrayChangesS, ResultsComeRemovedFirstAndCarryTheLastElementOfAnIdentity) {
  std::vector<Slot> oldList{{"x", 1}, {"y", 2}, {"x", 3}, {"w", 4}};
  std::vector<Slot> newList{{"z", 20}, {"x", 10}, {"z", 21}, {"w", 40}};
  // Key "x" occurs twice in the old list, with 1 and then 3. Both occurrences yield an entry, but
  // each carries the last value, 3; likewise "z" gives 21 twice and 20 is never returned.
  auto [removed, added, kept] = helpers::IdentifyArrayChangesS(oldList, newList);
  EXPECT_THAT(removed, ElementsAre(Slot{"y", 2}));
  EXPECT_THAT(added, ElementsAre(Slot{"z", 21}, Slot{"z", 21}));
  // Kept entries are the old list's elements, in its order.
  EXPECT_THAT(kept, ElementsAre(Slot{"x", 3}, Slot{"x", 3}, Slot{"w", 4}));
}

}  // namespace
