// The time limit and cancellation handed down through a piece of work.
#include <gtest/gtest.h>

#include "base/deadline.h"

namespace {

using namespace std::chrono_literals;

TEST(Deadline, ChildTakesTheSoonerLimitAndItsParentsCancellation) {
  const base::Deadline none;
  EXPECT_FALSE(none.HasLimit());
  EXPECT_FALSE(none.Err());
  const auto outer = base::Deadline::After(10s);
  EXPECT_EQ(outer.Within(1h).At(), outer.At());  // a later limit does not extend it
  EXPECT_LT(outer.Within(1s).At(), outer.At());

  const auto child = outer.Within(1h);
  child.Cancel();
  EXPECT_EQ(child.Err()->message, "context canceled");
  EXPECT_FALSE(outer.Err());  // the parent goes on
  const auto sibling = outer.Within(1h);
  outer.Cancel();
  EXPECT_TRUE(sibling.Err());
  EXPECT_TRUE(sibling.Err()->Is("canceled"));
}

// A sleep of an hour ends at the limit of 50 ms: one that ran its length would outlast the test's
// own time limit.
TEST(Deadline, SleepEndsAtTheLimit) {
  const auto d = base::Deadline::After(50ms);
  auto st = d.Sleep(1h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(st.error().Is("deadline"));
  EXPECT_GE(std::chrono::steady_clock::now(), d.At());
  EXPECT_EQ(d.Remaining(), base::Deadline::Clock::duration::zero());
  EXPECT_TRUE(base::Deadline().Sleep(1ms));
}

}  // namespace
