// The lock-retry wrapper: which errors it retries, how often, and with which pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/database.h"
#include "support/pause_log.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testsupport::PauseLog;

// The cases below tell errors apart by source as well as number: 1213 from "mysql" is to be
// retried, the same 1213 from "redis" is not.
const base::Error kDeadlock("Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction",
                            "mysql", 1213);
const base::Error kLockWait("Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction", "mysql",
                            1205);
const base::Error kDuplicate("Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'", "mysql", 1062);

// Checks the classifier alone, with no retry loop. Wrapping an error once or twice must not hide
// the lock failure beneath it.
TEST(IsRetriableLockErr, Cases) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"deadlock", kDeadlock, true},
      {"lock wait timeout", kLockWait, true},
      {"wrapped deadlock", kDeadlock.Wrap("checkout: "), true},
      {"twice wrapped lock wait", kLockWait.Wrap("a: ").Wrap("b: "), true},
      {"duplicate key", kDuplicate, false},
      {"same number from another peer", base::Error("busy", "redis", 1213), false},
      {"client error", base::Error("Lost connection to server during query", "mysql.client", 2013), false},
      {"plain error", base::Error("boom"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(database::isRetriableLockErr(c.err), c.want) << c.name;
  }
}

TEST(RetryTxOnLockErr, CallsPausesAndResult) {
  struct Case {
    const char* name;
    std::vector<base::Error> failures;  // returned by the first calls, in order; then success
    int wantCalls;
    // Empty means the run must end in success with the callback's 42.
    std::optional<base::Error> wantError;
  };
  // The table pins the limit at four calls in all: after three deadlocks the fourth call may still
  // succeed, while a fourth deadlock is handed back to the caller. An error that is not a lock
  // failure ends the run at once, even after a retry.
  const Case cases[] = {
      {"success at once", {}, 1, std::nullopt},
      {"deadlock three times then success", {kDeadlock, kDeadlock, kDeadlock}, 4, std::nullopt},
      {"deadlock four times", {kDeadlock, kDeadlock, kDeadlock, kDeadlock}, 4, kDeadlock},
      {"lock wait timeout once", {kLockWait}, 2, std::nullopt},
      {"wrapped deadlock twice", {kDeadlock.Wrap("book: "), kDeadlock.Wrap("book: ")}, 3, std::nullopt},
      {"duplicate key", {kDuplicate}, 1, kDuplicate},
      {"deadlock then duplicate key", {kDeadlock, kDuplicate}, 2, kDuplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed 20 ms pause before every repeat, none missing, none growing: the pauses asked for,
    // and each at least as long as asked between the calls it lies between.
    PauseLog pauses;
    std::vector<steady_clock::time_point> calls;
    base::Result<int> got = database::retryTxOnLockErr([&]() -> base::Result<int> {
      calls.push_back(steady_clock::now());
      // The call is recorded before this line, so the first call reads index 0. With {kDeadlock,
      // kDuplicate}, call 1 gets the deadlock and call 2 the duplicate key; a third call would get
      // 42.
      size_t i = calls.size() - 1;
      if (i < c.failures.size()) return base::Fail(c.failures[i]);
      return 42;
    });
    EXPECT_EQ(static_cast<int>(calls.size()), c.wantCalls);
    if (c.wantError) {
      // Fatal, because the next line reads the error, which only a failed result holds. It also
      // ends the test, so later cases do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.wantError);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, 42);
    }
    // Pauses lie only between calls: four calls give three entries, a single call gives an empty
    // list, and the last failure is followed by none.
    EXPECT_EQ(pauses.taken(), std::vector<steady_clock::duration>(calls.size() - 1, 20ms));
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i] - calls[i - 1], 20ms) << "before call " << i + 1;  // sleeping never ends early
    }
  }
}

TEST(RetryTxOnLockErr, FourDeadlocksCostSixtyMillisecondsOfPauses) {
  PauseLog pauses;
  auto start = steady_clock::now();
  int calls = 0;
  // Here the callback returns a status without a value, so the wrapper must accept both result
  // types.
  base::Status got = database::retryTxOnLockErr([&]() -> base::Status {
    ++calls;
    return base::Fail(kDeadlock);
  });
  auto elapsed = steady_clock::now() - start;
  EXPECT_EQ(calls, 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 1213);
  // Only a lower bound, three pauses of 20 ms, so a slow machine cannot fail it.
  EXPECT_GE(elapsed, 60ms);
  // 20+40+80 would be a growing pause.
  EXPECT_EQ(pauses.taken(), (std::vector<steady_clock::duration>{20ms, 20ms, 20ms}));
}

TEST(RetryOnLockErr, IsTheSameOperation) {
  int calls = 0;
  base::Result<std::string> got = database::retryOnLockErr([&]() -> base::Result<std::string> {
    // Calls 1 and 2 fail and call 3 returns the string, hence the count of 3 below.
    if (++calls < 3) return base::Fail(kLockWait);
    return std::string("packed");
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "packed");
  EXPECT_EQ(calls, 3);
}

}  // namespace
