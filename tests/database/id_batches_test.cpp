// IN lists of ids cut into statements of IDsPerStatement() ids.
#include "database/id_batches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

// Checks that ids reach the callback in order, without loss, in batches of at most the set size,
// and that a failing callback stops the rest. The size is shared by the whole process, so the
// default is checked before the first change and put back at the end.
TEST(IDBatches, ListsAreCutInOrderAndThePlaceholdersFollowTheirSize) {
  EXPECT_EQ(database::IDsPerStatement(), database::kDefaultIDsPerStatement);
  EXPECT_EQ(database::Placeholders(0), "");
  EXPECT_EQ(database::Placeholders(1), "?");
  EXPECT_EQ(database::Placeholders(3), "?,?,?");

  struct Case {
    size_t per;
    size_t ids;
    std::vector<size_t> sizes;
  };
  // With 4 a statement, 13 ids give 4, 4, 4 and 1; a size of 0 means the default, so 2500 ids give
  // 1000, 1000 and 500.
  const Case cases[] = {
      {4, 0, {}}, {4, 1, {1}}, {4, 4, {4}}, {4, 5, {4, 1}}, {4, 13, {4, 4, 4, 1}}, {0, 2500, {1000, 1000, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.per << " a statement, " << c.ids << " ids");
    database::SetIDsPerStatementForTest(c.per);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < c.ids; ++i) ids.push_back(static_cast<int64_t>(i) * 7);
    std::vector<size_t> sizes;
    std::vector<int64_t> seen;
    auto st = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
      sizes.push_back(batch.size());
      seen.insert(seen.end(), batch.begin(), batch.end());
      return {};
    });
    EXPECT_TRUE(st);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(seen, ids);
  }

  // The first failure ends the walk.
  database::SetIDsPerStatementForTest(2);
  int calls = 0;
  auto st = database::ForEachIDBatch(std::vector<int64_t>{1, 2, 3, 4, 5}, [&](std::span<const int64_t>) -> base::Status {
    // Five ids in twos make three batches; failing on the second leaves the third uncalled.
    if (++calls == 2) return base::Fail("stop");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "stop");
  EXPECT_EQ(calls, 2);
  database::SetIDsPerStatementForTest(0);
}

}  // namespace
