// The processors the process may run on follow its CPU affinity, as taskset or a container's CPU
// set gives it, not the machine's count.
#include "base/processors.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace {

TEST(Processors, FollowTheCPUAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(base::ProcessorsAvailable(), CPU_COUNT(&all));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(base::ProcessorsAvailable(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
