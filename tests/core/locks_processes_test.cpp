// Each lock kind contended by two separate processes (this test binary started twice more): for
// every key, exactly one process may ever take it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/locks.h"
#include "core/redis.h"
#include "support/process_redis.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Rounds per lock kind. With three kinds, each run contends for 450 locks.
constexpr int kRounds = 150;
constexpr const char* kContenderEnv = "FB_TEST_LOCK_CONTENDER";  // "<prefix>|<id>|<cluster 0/1>"

// One way of taking a lock, behind a common signature so that the contenders, the final count and
// the cleanup can all loop over the same list. The tag becomes part of the key names and must be
// unique.
struct Kind {
  const char* tag;
  // Tries the lock of one round; true when this process took it.
  bool (*take)(const std::string& key, int id, const std::shared_ptr<core::RedisClient>& client);
};

// Built once on first use. The lambdas capture nothing, which is what lets them convert to the
// plain function pointer in Kind.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"value",
       [](const std::string& key, int id, const std::shared_ptr<core::RedisClient>&) {
         // An error counts as not taken. The lifetime of 60 s here and in the other kinds is meant
         // to outlast the run: a lock expiring between the two attempts could be taken by both
         // processes without any fault in the locking.
         auto got = core::GetRedisLockWithValue(key, 60s, fmt::format("process-{}", id));
         return !got.err && got.value;
       }},
      {"holder",
       [](const std::string& key, int id, const std::shared_ptr<core::RedisClient>&) {
         auto got = core::GetRedisLockForUser(key, id, 60s);
         return got && got->taken;
       }},
      {"numbered",
       [](const std::string& key, int, const std::shared_ptr<core::RedisClient>& client) {
         auto got = core::GetRedisLock(key, logging::Context::Background(), client, false, 60s);
         return got && *got;
       }},
  };
  return k;
}

// The list that each process taking the lock appends its id to; its length is the number of
// winners.
std::string winnersKey(const std::string& prefix, const char* tag, int round) {
  return fmt::format("{}winners:{}:{}", prefix, tag, round);
}

// The contender's side: wait for the start signal, then try every lock of every round and note
// each one taken in the round's winner list.
void contend(const std::string& prefix, int id) {
  auto client = core::GetRedis();
  ASSERT_TRUE(client);
  // Bounds the wait, so that a contender whose parent never gives the signal fails instead of
  // polling on.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    auto go = client->Do({"EXISTS", prefix + "go"});
    ASSERT_TRUE(go) << go.error().message;
    if (go->integer == 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no start signal";
    std::this_thread::sleep_for(1ms);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& kind : kinds()) {
      const std::string key = fmt::format("{}{}:{}", prefix, kind.tag, round);
      if (kind.take(key, id, client)) {
        // Appending is atomic in Redis, so two winners would both leave an entry instead of one
        // overwriting the other.
        ASSERT_TRUE(client->Do({"RPUSH", winnersKey(prefix, kind.tag, round), std::to_string(id)}));
      }
    }
  }
}

// Runs only inside a process started by LocksAcrossProcesses below.
TEST(LockContender, Contend) {
  const char* spec = std::getenv(kContenderEnv);
  if (spec == nullptr) GTEST_SKIP() << "started only as the contender of another test";
  const std::string s = spec;
  // Splits at the first and the last bar: "p:|2|1" gives prefix "p:", id 2 and cluster flag 1.
  // With a single bar both searches find the same position, and the check below fails.
  const size_t a = s.find('|'), b = s.rfind('|');
  ASSERT_TRUE(a != std::string::npos && b > a);
  testsupport::ProcessRedis env;
  // Chooses the same kind of server as the parent; otherwise the contender would wait on a Redis
  // that never gets the signal.
  ASSERT_TRUE(env.Use(s.substr(b + 1) == "1"));
  contend(s.substr(0, a), std::stoi(s.substr(a + 1, b - a - 1)));
}

// Plays the parent: starts two contenders, gives the signal and counts winners. The parameter
// chooses between the single node (false) and the cluster (true).
class LocksAcrossProcesses : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (std::getenv(kContenderEnv) != nullptr) GTEST_SKIP() << "inside a contender";
    if (!env_.Use(GetParam())) GTEST_SKIP() << "test Redis not configured";
    client_ = core::GetRedis();
    if (!client_->Do({"PING"})) GTEST_SKIP() << "test Redis does not answer";
    // The braces are a Redis Cluster hash tag: only the text inside decides the slot, so all keys
    // of a run live on one node.
    prefix_ = "foodbank:test:{" + testsupport::RandomHex() + "}:";
  }
  void TearDown() override {
    // Null when SetUp skipped before connecting; there is nothing to delete then.
    if (!client_) return;
    std::vector<std::string> keys = {prefix_ + "go"};
    for (const auto& kind : kinds()) {
      for (int round = 0; round < kRounds; ++round) {
        keys.push_back(fmt::format("{}{}:{}", prefix_, kind.tag, round));
        keys.push_back(winnersKey(prefix_, kind.tag, round));
      }
    }
    (void)client_->Del(keys);
  }

  // Starts this test binary again, limited to the contender test, with its orders in an
  // environment variable. Returns the process id, or -1 when the start failed, which the caller
  // must check before waiting on it.
  pid_t spawnContender(int id) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // Leaves out an inherited value, so that the entry added below is the only one under that
      // name.
      if (std::string_view(*e).starts_with(kContenderEnv)) continue;
      env.emplace_back(*e);
    }
    env.push_back(fmt::format("{}={}|{}|{}", kContenderEnv, prefix_, id, GetParam() ? 1 : 0));
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not change from here until the
    // process has been spawned. The null pointer at the end marks the end of the list.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=LockContender.Contend";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }

  testsupport::ProcessRedis env_;
  std::shared_ptr<core::RedisClient> client_;
  std::string prefix_;
};

TEST_P(LocksAcrossProcesses, EveryLockHasExactlyOneHolder) {
  const pid_t first = spawnContender(1), second = spawnContender(2);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // Both processes start together once each has had time to connect.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(client_->Set(prefix_ + "go", "1", core::RedisSetOptions{.ttl = 60s}));
  // Both contenders must have ended before the lists are counted, or a late second winner would be
  // missed. A failed assertion in a contender makes its exit status non-zero and so shows up here.
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "contender failed, status " << status;
  }
  for (const auto& kind : kinds()) {
    for (int round = 0; round < kRounds; ++round) {
      auto n = client_->Do({"LLEN", winnersKey(prefix_, kind.tag, round)});
      ASSERT_TRUE(n);
      // 0 would mean that nobody got a free lock, 2 that both processes hold it.
      EXPECT_EQ(n->integer, 1) << kind.tag << " lock of round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LocksAcrossProcesses, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "SingleNode"; });

}  // namespace
