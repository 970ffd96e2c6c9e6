// Cluster-wide locks (value, holder and numbered locks) against the real Redis servers, single node
// and cluster.
#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/steady_clock.h"
#include "core/lease.h"
#include "core/locks.h"
#include "core/redis.h"
#include "support/process_redis.h"
#include "support/redis_monitor.h"
#include "support/script_runs.h"

namespace {

using namespace std::chrono_literals;

// Runs every test once on the single node (false) and once on the cluster (true). Keys get a
// random prefix per test, so runs that share a server do not meet.
class LocksTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!env_.Use(GetParam())) {
      GTEST_SKIP() << "test Redis not configured";
    }
    client_ = core::GetRedis();
    prefix_ = "foodbank:test:" + testsupport::RandomHex() + ":";
    if (!client_->Do({"PING"})) {
      GTEST_SKIP() << "test Redis does not answer";
    }
  }
  void TearDown() override {
    // Only keys made through Key are listed, so a test that names a key in another way leaves it
    // behind.
    if (client_) (void)client_->Del(keys_);
  }
  // Builds the full name and notes it for deletion in TearDown. Asking twice for the same name
  // gives the same key.
  std::string Key(const std::string& name) {
    keys_.push_back(prefix_ + name);
    return keys_.back();
  }
  // The stored text, or nullopt when the key is absent. Read from the key's master: on a cluster a
  // replica may not have seen the write just made.
  std::optional<std::string> Stored(const std::string& key) {
    auto v = client_->GetFromMaster(key);
    if (!v) {
      // Absence is an expected answer. Any other error also returns nullopt but fails the test, so
      // that it cannot pass for an absent key.
      EXPECT_TRUE(core::IsNil(v.error())) << v.error().message;
      return std::nullopt;
    }
    return *v;
  }
  int64_t PTTL(const std::string& key) {
    // A script runs on the key's master, never on a lagging replica.
    auto r = client_->Eval("return redis.call('PTTL', KEYS[1])", {key}, {});
    EXPECT_TRUE(r);
    // Redis itself answers -1 for a key without expiry and -2 for an absent key; -3 stands apart
    // from both and means the script failed.
    return r ? r->integer : -3;
  }
  // Prepares the state before a call; nullopt leaves the key absent. The default of 100 s is
  // longer than the 30 s the tests ask for, so the remaining time tells whether a lock call
  // changed the expiry.
  void Put(const std::string& key, const std::optional<std::string>& value, std::chrono::milliseconds ttl = 100s) {
    if (value) {
      ASSERT_TRUE(client_->Set(key, *value, core::RedisSetOptions{.ttl = ttl}));
    }
  }

  testsupport::ProcessRedis env_;
  std::shared_ptr<core::RedisClient> client_;
  std::string prefix_;
  std::vector<std::string> keys_;
  const logging::Context ctx_ = logging::Context::Background();
};

// ---- value lock --------------------------------------------------------------------------------

TEST_P(LocksTest, ValueLockIsTakenOnlyFromAnAbsentKey) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    bool taken;
    std::optional<std::string> after;
  };
  // The lock is not re-entrant: the holder's own value "7" is refused like any other, and even "0"
  // counts as held. Only an absent key can be taken.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, "7"},
      {"held by another", "8", false, "8"},
      {"already held by the same value", "7", false, "7"},
      {"holding zero", "0", false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Key(c.name);
    Put(key, c.before);
    auto got = core::GetRedisLockWithValue(key, 30s, "7");
    ASSERT_FALSE(got.err) << got.err->message;
    EXPECT_EQ(got.value, c.taken);
    EXPECT_EQ(Stored(key), c.after);
    if (c.taken) {
      // A new lock starts at 30,000 ms; the 5 s below that allow for a slow run.
      EXPECT_GT(PTTL(key), 25000);
      EXPECT_LE(PTTL(key), 30000);
    } else {
      EXPECT_GT(PTTL(key), 30000);  // the holder's expiry is untouched
    }
  }
}

TEST_P(LocksTest, ValueLockRaceHasOneWinner) {
  for (int round = 0; round < 20; ++round) {
    auto key = Key("race" + std::to_string(round));
    // Errors are counted apart from lost races, since a call that failed would otherwise look like
    // a thread that simply did not win.
    std::atomic<int> winners{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto got = core::GetRedisLockWithValue(key, 30s, "holder-" + std::to_string(i));
        if (got.err) ++errors;
        if (got.value) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST_P(LocksTest, ValueLockExpires) {
  auto key = Key("expiring");
  auto first = core::GetRedisLockWithValue(key, 150ms, "1");
  ASSERT_FALSE(first.err);
  ASSERT_TRUE(first.value);
  // Must be refused while the first 150 ms are still running. The wait after it is well beyond
  // that time.
  EXPECT_FALSE(core::GetRedisLockWithValue(key, 150ms, "2").value);
  std::this_thread::sleep_for(400ms);
  auto later = core::GetRedisLockWithValue(key, 30s, "2");
  ASSERT_FALSE(later.err);
  EXPECT_TRUE(later.value);
}

TEST_P(LocksTest, ReleaseWithValueDeletesOnlyTheHoldersLock) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // The stored value must equal the caller's in full: "77" stays although it begins with "7".
  // Finding nothing to delete is still a success.
  const std::vector<Case> cases = {
      {"held by the caller", "7", std::nullopt},
      {"expired and taken by another", "8", "8"},
      {"absent", std::nullopt, std::nullopt},
      {"prefix of the value", "77", "77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Key(c.name);
    Put(key, c.before);
    auto st = core::ReleaseRedisLockWithValue(key, ctx_, client_, "7");
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(Stored(key), c.after);
  }
}

// ---- holder lock -------------------------------------------------------------------------------

TEST_P(LocksTest, HolderLockReportsTheHolder) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    int64_t caller;
    bool ok;
    bool taken;
    int64_t holder;
    std::optional<std::string> after;
  };
  // The stored text is read as a whole number and reported as the holder: with "17" stored, caller
  // 42 gets taken = false and holder 17. A caller that already holds the lock also gets taken =
  // false, and recognises itself by the holder. Text that is no number, or has 20 digits and
  // exceeds int64, is an error and stays as it was.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 42, true, true, 42, "42"},
      {"internal ordering API", std::nullopt, -1, true, true, -1, "-1"},
      {"held by volunteer 17", "17", 42, true, false, 17, "17"},
      {"already held by the caller", "42", 42, true, false, 42, "42"},
      {"held by the internal API", "-1", 42, true, false, -1, "-1"},
      {"stored zero", "0", 42, true, false, 0, "0"},
      {"letters", "abc", 42, false, false, 0, "abc"},
      {"number with spaces", " 17", 42, false, false, 0, " 17"},
      {"too large", "99999999999999999999", 42, false, false, 0, "99999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Key(c.name);
    Put(key, c.before);
    auto got = core::GetRedisLockForUser(key, c.caller, 30s);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    // In the rows that fail, taken and holder are fillers and are not compared.
    if (got) {
      EXPECT_EQ(got->taken, c.taken);
      EXPECT_EQ(got->holder, c.holder);
    } else {
      EXPECT_EQ(got.error().kind, "parse");
      const auto& msg = got.error().message;
      EXPECT_TRUE(msg.find("invalid syntax") != std::string::npos ||
                  msg.find("value out of range") != std::string::npos)
          << msg;
    }
    EXPECT_EQ(Stored(key), c.after);
  }
}

TEST_P(LocksTest, HolderLockNeverRenewsTheExpiry) {
  auto key = Key("own");
  // Only 5 s are left while the call asks for 100 s, so any renewal would push the remaining time
  // above the 5,000 ms checked below.
  Put(key, "42", 5s);
  auto got = core::GetRedisLockForUser(key, 42, 100s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->taken);
  EXPECT_EQ(got->holder, 42);
  EXPECT_LE(PTTL(key), 5000);
}

// ---- numbered lock -----------------------------------------------------------------------------

TEST_P(LocksTest, NumberedLockWithoutWaiting) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    bool ok;
    bool taken;
  };
  // Here the number decides: zero means free, also when written "-0", and any other number means
  // held, negative ones included. Text that does not parse is an error, not a free lock, and must
  // not be overwritten.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, true},
      {"freed", "0", true, true},
      {"freed, written as -0", "-0", true, true},
      {"held", "123456", true, false},
      {"held, negative", "-5", true, false},
      {"letters", "abc", false, false},
      {"empty text", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Key(c.name);
    Put(key, c.before);
    auto got = core::GetRedisLock(key, ctx_, client_, false, 30s);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    auto after = Stored(key);
    if (!got) {
      EXPECT_EQ(got.error().kind, "parse");
      // A parse error must leave the stored text in place.
      EXPECT_EQ(after, c.before);
      continue;
    }
    EXPECT_EQ(*got, c.taken);
    if (c.taken) {
      ASSERT_TRUE(after);
      int64_t n = std::stoll(*after);
      // Zero would let the next caller take the lock while it is held.
      EXPECT_GT(n, 0) << "a taken lock must not read as free";
      EXPECT_GT(PTTL(key), 25000);
      EXPECT_LE(PTTL(key), 30000);
    } else {
      EXPECT_EQ(after, c.before);
    }
  }
}

TEST_P(LocksTest, NumberedLockRaceHasOneWinner) {
  for (int round = 0; round < 20; ++round) {
    auto key = Key("race" + std::to_string(round));
    // Even rounds start from an absent key, odd ones from a released "0", so that both ways of
    // taking the lock are raced.
    if (round % 2 == 1) Put(key, "0");  // also from the released state
    std::atomic<int> winners{0}, errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        auto got = core::GetRedisLock(key, ctx_, client_, false, 30s);
        if (!got) ++errors;
        if (got && *got) ++winners;
      });
    }
    // Lets the threads go only after all have been started; otherwise the first could finish
    // before the last exists and there would be no race.
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST_P(LocksTest, NumberedLockWaitsForRelease) {
  auto key = Key("waiting");
  Put(key, "99");
  auto start = std::chrono::steady_clock::now();
  // Releasing without deletion writes "0", the state a waiting caller can take over.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    (void)core::ReleaseRedisLock(key, ctx_, client_, false);
  });
  auto got = core::GetRedisLock(key, ctx_, client_, true, 30s);
  auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(*got);
  // The release comes after 100 ms; the bound is a little lower to leave room for timing.
  EXPECT_GE(waited, 90ms);
  // The waiter must have replaced the "0" with a number of its own, or the lock would still read
  // as free.
  EXPECT_NE(Stored(key), std::optional<std::string>("0"));
}

// A key absent at the first look is simply taken, but one that vanishes while a caller waits ends
// the wait with the nil error and no lock.
TEST_P(LocksTest, NumberedLockWaitEndsWhenTheKeyVanishes) {
  auto key = Key("vanishing");
  Put(key, "99");
  // Deleted once the waiter has found it held (its first read has run on the key's node).
  auto node = testsupport::RedisMonitor::NodeOf(*client_, key);
  ASSERT_TRUE(node);
  // Must be watching before the lock call below, or the waiter's first GET could pass unseen and
  // the key would not be deleted.
  testsupport::RedisMonitor monitor(*node);
  ASSERT_TRUE(monitor.ok());
  std::thread deleter([&] {
    // Deleting any earlier would let the waiter find the key absent at once and take it, which is
    // a different path.
    if (monitor.WaitFor("GET", key)) (void)core::ReleaseRedisLock(key, ctx_, client_, true);
  });
  auto got = core::GetRedisLock(key, ctx_, client_, true, 30s);
  deleter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::IsNil(got.error()));
}

TEST_P(LocksTest, ReleaseLock) {
  auto freed = Key("freed");
  ASSERT_TRUE(core::GetRedisLock(freed, ctx_, client_, false, 100s).value_or(false));
  ASSERT_TRUE(core::ReleaseRedisLock(freed, ctx_, client_, false));
  EXPECT_EQ(Stored(freed), std::optional<std::string>("0"));
  // The lock was taken for 100 s. Releasing it leaves the "0" in place with a new life of at most
  // 10 s, so freed keys do not pile up.
  EXPECT_GT(PTTL(freed), 9000);
  EXPECT_LE(PTTL(freed), 10000);
  // A freed numbered lock can be taken at once.
  EXPECT_TRUE(core::GetRedisLock(freed, ctx_, client_, false, 100s).value_or(false));

  auto deleted = Key("deleted");
  // The deleting release looks at no value and works on a lock of another kind as well.
  ASSERT_TRUE(core::GetRedisLockForUser(deleted, 5, 100s));
  ASSERT_TRUE(core::ReleaseRedisLock(deleted, ctx_, client_, true));
  EXPECT_EQ(Stored(deleted), std::nullopt);
  // Deleting an absent key is no error.
  EXPECT_TRUE(core::ReleaseRedisLock(deleted, ctx_, client_, true));
}

// ---- refused and failing calls -------------------------------------------------------------------

TEST_P(LocksTest, NonPositiveTimeToLiveIsRefused) {
  // Each lock function must refuse these lifetimes with an error and write nothing, which the
  // absent key at the end confirms for all three.
  for (auto ttl : {0ms, -5ms}) {
    SCOPED_TRACE(ttl.count());
    auto key = Key("ttl" + std::to_string(ttl.count()));
    auto value = core::GetRedisLockWithValue(key, ttl, "1");
    EXPECT_TRUE(value.err);
    EXPECT_FALSE(value.value);
    EXPECT_FALSE(core::GetRedisLockForUser(key, 1, ttl));
    EXPECT_FALSE(core::GetRedisLock(key, ctx_, client_, false, ttl));
    EXPECT_EQ(Stored(key), std::nullopt) << "a lock without expiry would never free itself";
  }
}

// ---- lease -------------------------------------------------------------------------------------

// A lease of 15 s is renewed every 5 s of its clock. It rides out one failed renewal, is lost after
// two in a row (the next could land only when its life has run out), and is lost at once when a
// renewal finds the key another holder's, whose lock it then leaves alone.
TEST_P(LocksTest, ALeaseTellsItsHolderWhenItCanNoLongerProveItHoldsTheLock) {
  // What happens to the key after the first renewal, which succeeds in every case.
  enum class Then { FailOnce, FailTwice, TakenByAnother };
  struct Case {
    const char* name;
    Then then;
  } cases[] = {{"one renewal fails", Then::FailOnce},
               {"two renewals in a row fail", Then::FailTwice},
               {"the key becomes another holder's", Then::TakenByAnother}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The enum's number keeps the keys of the cases apart: lease0, lease1 and lease2.
    const std::string key = Key(fmt::format("lease{}", static_cast<int>(c.then)));
    // The renewal script fails on a key of another type: Redis answers it with an error.
    auto breakRenewals = [&] {
      // The delete is needed first, since HSET on a key that holds a string is itself an error.
      ASSERT_TRUE(client_->Do({"DEL", key}));
      ASSERT_TRUE(client_->Do({"HSET", key, "field", "value"}));
    };
    // Only this clock makes renewals due. The key's expiry in Redis runs in real time, of which
    // little passes here, so the key does not expire by itself during a case.
    base::ManualSteadyClock clock;
    // Declared outside the inner block, so it outlives the lease, which goes at the end of that
    // block. The checks after the block see what the lease leaves behind.
    std::optional<testsupport::ScriptRuns> runs;
    {
      core::RedisLease lease(key, "walk-1", 15s, clock);
      EXPECT_FALSE(lease.Held()) << "not taken yet";
      // Creating the lease does not take the lock; this call does.
      auto got = lease.TryTake();
      ASSERT_FALSE(got.err);
      ASSERT_TRUE(got.value);
      EXPECT_TRUE(lease.Held());
      EXPECT_GT(PTTL(key), 0);
      EXPECT_LE(PTTL(key), 15000);
      auto& renewals = runs.emplace();  // after PTTL's own scripts

      clock.Advance(5s);
      // Await(n) gives the error text of the nth script run, empty when it succeeded. This renewal
      // at 5 s extends the lease's life to 5 + 15 = 20 s, which the cases below build on.
      ASSERT_EQ(renewals.Await(1), "");
      switch (c.then) {
        case Then::FailOnce:
          breakRenewals();
          clock.Advance(5s);  // 10 s
          // An answer that never came is mapped to the empty text as well, so only a real error
          // from Redis passes.
          ASSERT_NE(renewals.Await(2).value_or(""), "");
          EXPECT_TRUE(lease.Held()) << "one failure leaves the next renewal time to land";
          // Ends the failure: the hash is removed and the key holds the lease's own value again,
          // so the renewal at 15 s can succeed.
          ASSERT_TRUE(client_->Do({"DEL", key}));
          Put(key, "walk-1", 15s);
          clock.Advance(5s);  // 15 s
          ASSERT_EQ(renewals.Await(3), "");
          // The fourth renewal is sent only once the third has been counted: at 20 s the lease
          // is past the life the first renewal gave it, and held by the third.
          clock.Advance(5s);  // 20 s
          // The third renewal, at 15 s, gave life until 30 s; without it the lease would end now,
          // at 20 s.
          ASSERT_EQ(renewals.Await(4), "");
          EXPECT_TRUE(lease.Held());
          break;
        case Then::FailTwice:
          breakRenewals();
          clock.Advance(5s);  // 10 s
          ASSERT_NE(renewals.Await(2).value_or(""), "");
          clock.Advance(5s);  // 15 s, still within the 20 s the first renewal gave
          ASSERT_NE(renewals.Await(3).value_or(""), "");
          // The script run can be counted before the lease has acted on its answer, so the state
          // is polled.
          EXPECT_TRUE(testsupport::eventually([&] { return !lease.Held(); }))
              << "the next renewal would be sent at 20 s, when the lock has expired";
          clock.Advance(10s);
          EXPECT_FALSE(lease.Held()) << "lost for good";
          break;
        case Then::TakenByAnother:
          // The key now looks as if the lock had expired and been taken by a holder with another
          // value.
          ASSERT_TRUE(client_->Do({"DEL", key}));
          Put(key, "walk-2", 15s);
          clock.Advance(5s);
          // A success for Redis, so the lease must learn of the loss from the returned 0 and not
          // from an error.
          ASSERT_EQ(renewals.Await(2), "") << "the script answers 0, no error";
          EXPECT_TRUE(testsupport::eventually([&] { return !lease.Held(); }));
          break;
      }
    }
    if (c.then == Then::TakenByAnother) {
      EXPECT_EQ(Stored(key), "walk-2") << "the other holder's lock is not released";
    }
    if (c.then == Then::FailOnce) {
      // The lease held the lock until the end of the block, so its end deletes the key.
      EXPECT_EQ(Stored(key), std::nullopt) << "released when the lease goes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LocksTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "SingleNode"; });

TEST(LocksUnreachable, ErrorsAreReturned) {
  core::RedisOptions o;
  // No server is expected on this port. The short dial timeout keeps the test quick where a
  // connection attempt would hang instead of being refused.
  o.addrs = {"127.0.0.1:1"};
  o.dialTimeout = 200ms;
  auto down = core::NewRedisClient(o);
  auto ctx = logging::Context::Background();
  struct Case {
    std::string name;
    std::shared_ptr<core::RedisClient> client;
    std::string kind;
  };
  // A null client must give the same kind of error as a server that cannot be reached, not a
  // crash. Only functions that are handed a client can be tested this way.
  const std::vector<Case> cases = {{"unreachable", down, "redis"}, {"no client", nullptr, "redis"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = core::ReleaseRedisLockWithValue("foodbank:test:unreachable", ctx, c.client, "1");
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().kind, c.kind);
    auto numbered = core::GetRedisLock("foodbank:test:unreachable", ctx, c.client, false, 1s);
    ASSERT_FALSE(numbered);
    EXPECT_EQ(numbered.error().kind, c.kind);
    // Both ways of releasing, writing "0" and deleting the key, must report the failure.
    for (bool del : {false, true}) {
      auto freed = core::ReleaseRedisLock("foodbank:test:unreachable", ctx, c.client, del);
      ASSERT_FALSE(freed);
      EXPECT_EQ(freed.error().kind, c.kind);
    }
  }
}

}  // namespace
