// Tags across instances of the binary on one MariaDB and Redis: a person and a rule tagging one
// order from two instances, two instances sweeping household tags at once, and family-change
// fan-outs overlapping on the same households.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace tags_instances {

using nlohmann::ordered_json;
using testsupport::ServerProcess;
using namespace std::chrono_literals;

class TagInstances : public fixture::WorldTest<"tags_instances", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }

  static std::string logOf(const ServerProcess& p) {
    return fixture::fakes::readFile(p.workDir() + "/logs/all.log") + p.stdoutText();
  }
  // The structured lines of the server's log with this message whose "foodbank_id" is fbID.
  static int linesFor(const ServerProcess& p, const std::string& msg, int64_t fbID) {
    return static_cast<int>(testsupport::structuredLinesFor(logOf(p), msg, fbID));
  }
  static bool awaitLog(const ServerProcess& p, const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logOf(p).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Polls the query until it gives `want`, for up to a minute.
  template <class... A>
  static bool eventually(const std::string& sql, int64_t want, const A&... args) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (t().count(sql, args...) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static int64_t createTag(const fixture::Tenant& tenant, const ordered_json& body) {
    auto r = t().client(tenant.staff).call("POST", fmt::format("/api/{}/tags", tenant.fb), body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? fixture::json(r)["id"].get<int64_t>() : 0;
  }
  static int64_t member(int64_t family) {
    return t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", family);
  }
};

// A person tagging an order by hand and the rule's backfill tagging it automatically, from two
// instances at once: every request answers 200 or 201, the order carries the tag once, and exactly
// one of the writers reports having added it. Then the same for a household and its rescans.
TEST_F(TagInstances, ManualAndAutomaticApplicationRaceOnTwoInstances) {
  const auto tenant = t().tenant({85, 86, 109, 110});
  ServerProcess second(t().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();
  const fixture::Client clients[] = {t().client(tenant.staff), fixture::Client(second.publicPort(), tenant.staff.session)};
  const int64_t fam = t().household(tenant.fb);
  const int64_t who = member(fam);
  const int64_t rule = createTag(tenant, {{"entityType", "order"}, {"name", "Race"}, {"color", "#112233"},
                                          {"autoApply", true}, {"ruleOperator", "always"}});
  for (int round = 0; round < 3; ++round) {
    const int64_t when = 1'800'700'000 + round;
    const int64_t order = t().exec(
        "INSERT INTO `{s}`.pointHistory (familyID, time, pointsSpent, pointsBefore, pointsAfter, memberID) "
        "VALUES (?, ?, 2, 50, 48, ?)",
        fam, when, who);
    constexpr int kWriters = 8;
    std::vector<std::future<testsupport::HttpResponse>> answers;
    for (int i = 0; i < kWriters; ++i) {
      answers.push_back(std::async(std::launch::async, [&, i] {
        const auto& client = clients[i % 2];
        const std::string base = fmt::format("/api/{}", tenant.fb);
        if ((i / 2) % 2 == 0) {
          return client.call("POST", fmt::format("{}/orders/{}/tags", base, order), ordered_json{{"tagID", rule}});
        }
        return client.call("POST", fmt::format("{}/orderTags/{}/backfill", base, rule),
                           fmt::format(R"({{"start": {}, "end": {}}})", when, when));
      }));
    }
    int added = 0;
    for (int i = 0; i < kWriters; ++i) {
      const auto r = answers[i].get();
      const bool manual = (i / 2) % 2 == 0;
      ASSERT_TRUE(manual ? (r.status == 200 || r.status == 201) : r.status == 200)
          << "round " << round << " writer " << i << ": " << r.status << " " << r.body;
      if (manual) {
        added += r.status == 201 ? 1 : 0;
      } else {
        added += fixture::json(r)["applied"].get<int>();
      }
    }
    EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", rule, order), 1)
        << "round " << round;
    EXPECT_EQ(added, 1) << "round " << round;
  }

  // The same on a household: people tagging it by hand and rescans converging it automatically.
  const int64_t familyRule = createTag(tenant, {{"entityType", "family"}, {"name", "Race"}, {"color", "#112233"},
                                                {"autoApply", true}, {"ruleOperator", "always"}});
  for (int round = 0; round < 3; ++round) {
    const int64_t household = t().household(tenant.fb);
    std::vector<std::future<testsupport::HttpResponse>> answers;
    for (int i = 0; i < 8; ++i) {
      answers.push_back(std::async(std::launch::async, [&, i] {
        const auto& client = clients[i % 2];
        const std::string base = fmt::format("/api/{}", tenant.fb);
        if ((i / 2) % 2 == 0) {
          return client.call("POST", fmt::format("{}/family/{}/tags", base, household),
                             ordered_json{{"tagID", familyRule}});
        }
        return client.call("POST", fmt::format("{}/tags/{}/rescan", base, familyRule));
      }));
    }
    int manualAdded = 0;
    for (int i = 0; i < 8; ++i) {
      const auto r = answers[i].get();
      const bool manual = (i / 2) % 2 == 0;
      ASSERT_TRUE(manual ? (r.status == 200 || r.status == 201) : r.status == 202)
          << "round " << round << " writer " << i << ": " << r.status << " " << r.body;
      manualAdded += manual && r.status == 201 ? 1 : 0;
    }
    EXPECT_LE(manualAdded, 1) << "round " << round;
    // The rescans run in the background: wait for them to find the pair tagged, once.
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ?", 1, familyRule,
                           household))
        << "round " << round;
  }
}

// Two instances starting together both sweep household tags at start (and once more for the timer
// the test asks for): each food bank is swept by one of them only, and its households converge.
TEST_F(TagInstances, TwoInstancesSweepEachFoodbankOnce) {
  std::vector<int64_t> fbs, households;
  std::vector<int64_t> tagIDs;
  for (int i = 0; i < 2; ++i) {
    const int64_t fb = t().foodbank();
    fbs.push_back(fb);
    // Written directly, so that nothing but the sweep converges the households.
    tagIDs.push_back(t().exec("INSERT INTO `{s}`.tags (foodbankID, entityType, name, color, autoApply, ruleOperator) "
                              "VALUES (?, 'family', 'Everyone', '#445566', 1, 'always')",
                              fb));
    for (int h = 0; h < 2; ++h) households.push_back(t().household(fb));
  }
  const fixture::ServerEnv env{{"FB_TEST_RUN_TIMERS_AT_START", "familyTagSweep"}};
  auto start = [&] {
    return std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(t().serverOptions(env)); });
  };
  auto a = start(), b = start();
  const auto first = a.get(), second = b.get();
  ASSERT_TRUE(first->ready() && second->ready()) << first->stderrText() << second->stderrText();
  for (const auto* p : {first.get(), second.get()}) {
    ASSERT_TRUE(awaitLog(*p, "Ran timer at start")) << p->stdoutText();
  }
  const std::string finished = "Family tag sweep finished";
  for (size_t i = 0; i < fbs.size(); ++i) {
    for (size_t h = 0; h < 2; ++h) {
      EXPECT_TRUE(eventually("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ? AND origin = 1",
                             1, tagIDs[i], households[i * 2 + h]))
          << "food bank " << fbs[i];
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (linesFor(*first, finished, fbs[i]) + linesFor(*second, finished, fbs[i]) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
  }
  // Let a sweep that lost every claim end before counting.
  std::this_thread::sleep_for(1s);
  for (int64_t fb : fbs) {
    EXPECT_EQ(linesFor(*first, finished, fb) + linesFor(*second, finished, fb), 1) << "food bank " << fb;
    auto redis = core::GetRedis();
    ASSERT_TRUE(redis);
    auto ttl = redis->Do({"TTL", fmt::format("foodbank:familyTagSweep:{}", fb)});
    ASSERT_TRUE(ttl);
    EXPECT_GT(ttl->integer, 71'000);
    EXPECT_LE(ttl->integer, 72'000);
  }
}

// Many family-change fan-outs for the same households at once, while a stored automatic value is
// stale: each household ends with one automatic instance of each tag, carrying its current value,
// and no convergence reports an error.
TEST_F(TagInstances, OverlappingFanOutsEndInOneState) {
  const auto tenant = t().tenant({24, 109, 110});
  const int64_t everyone = createTag(tenant, {{"entityType", "family"}, {"name", "Everyone"}, {"color", "#445566"},
                                              {"autoApply", true}, {"ruleOperator", "always"}});
  const int64_t size = createTag(tenant, {{"entityType", "family"}, {"name", "Size"}, {"color", "#445566"},
                                          {"tagType", 1}, {"sourceField", "family.memberCount"}, {"autoApply", true},
                                          {"ruleOperator", ">="}, {"ruleField", "family.memberCount"},
                                          {"ruleValue", "1"}});
  std::vector<int64_t> households;
  for (int h = 0; h < 3; ++h) {
    const int64_t fam = t().household(tenant.fb);
    member(fam);
    member(fam);
    households.push_back(fam);
  }
  t().exec("INSERT INTO `{s}`.tag_instances (tagID, entityID, value, origin) VALUES (?, ?, '9', 1)", size,
           households[0]);

  // Each recalculation replays the household's month and starts its own fan-out.
  std::vector<std::future<int>> answers;
  for (int round = 0; round < 8; ++round) {
    for (int64_t fam : households) {
      answers.push_back(std::async(std::launch::async, [&, fam] {
        return t()
            .client(tenant.staff)
            .call("GET", fmt::format("/api/{}/family/{}/recalculatePoints", tenant.fb, fam))
            .status;
      }));
    }
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 202);

  const std::string pair =
      "SELECT COUNT(*) FROM `{s}`.tag_instances WHERE tagID = ? AND entityID = ? AND origin = 1 AND "
      "(value = ? OR (value IS NULL AND ? = ''))";
  for (int64_t fam : households) {
    EXPECT_TRUE(eventually(pair, 1, everyone, fam, std::string(), std::string())) << fam;
    EXPECT_TRUE(eventually(pair, 1, size, fam, std::string("2"), std::string("2"))) << fam;
  }
  // Fan-outs still running can only find what is there already.
  std::this_thread::sleep_for(1s);
  for (int64_t fam : households) {
    EXPECT_EQ(t().count("SELECT COUNT(*) FROM `{s}`.tag_instances WHERE entityID = ? AND tagID IN (?, ?)", fam,
                        everyone, size),
              2)
        << fam;
    EXPECT_EQ(t().count(pair, size, fam, std::string("2"), std::string("2")), 1) << fam;
  }
  EXPECT_EQ(linesFor(t().server(), "Error recomputing family tags", tenant.fb), 0) << t().serverOutput();
}

}  // namespace tags_instances
