// Households across instances of the binary on one MariaDB and Redis, and their mail: the
// scheduled reset passes of two instances started at once, and per-request resets racing through
// both, give each household one reset row per period in both reset modes, one pass at a time;
// a family group's invitations are read back from the SES fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redis.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace household_instances {

using namespace std::chrono;
using testsupport::ServerProcess;
using Json = nlohmann::ordered_json;

// Household reads and edits, family groups.
const std::initializer_list<int64_t> kStaff = {22, 23, 24, 25, 26, 32, 33, 39, 40, 43, 68, 71, 83};

// On the world of the other household suites: a schema made later in the process would be the one
// the read pool opens on when the guards' in-process suite first reads.
class HouseholdInstances : public fixture::WorldTest<"families_routes"> {
 protected:
  static void SetUpTestSuite() {
    if (world().schema().empty()) return;
    fixture::fakes::useTestAWSCredentials();
    ses_ = new fixture::fakes::FakeSESv1;
    // Every template exists, so that the start uploads none.
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(std::string(FB_SOURCE_DIR) + "/templates/AmazonSES")) {
      names.push_back(f.path().stem().string());
    }
    ses_->setTemplates(names);
    world().startServer({{"UseAmazonSES", "true"}, {"FB_SES_ENDPOINT", ses_->url()}});
  }
  static void TearDownTestSuite() {
    world().stopServer();
    delete ses_;
    ses_ = nullptr;
  }

  // The time of a log line.
  static sys_time<nanoseconds> logTime(const std::string& text) {
    std::istringstream in(text);
    sys_time<nanoseconds> t{};
    in >> date::parse("%FT%TZ", t);
    return t;
  }
  // What a server's scheduled reset pass did, from its log: whether it took the global lock, and
  // the times at which it took and left it.
  struct Pass {
    bool ended = false, acquired = false;
    sys_time<nanoseconds> from{}, to{};
  };
  static Pass passOf(const ServerProcess& p) {
    Pass pass;
    std::istringstream in(p.stdoutText());
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("module", "") != "points") continue;
      const std::string msg = j.value("msg", ""), time = j.value("time", "");
      if (msg == "Points reset lock acquired") {
        pass.acquired = true;
        pass.from = logTime(time);
      } else if (msg == "Monthly points reset complete") {
        pass.ended = true;
        pass.to = logTime(time);
      } else if (msg.starts_with("Points reset lock held by another pod") || msg.starts_with("Error acquiring points reset lock")) {
        pass.ended = true;
      }
    }
    return pass;
  }
  static Pass awaitPass(const ServerProcess& p) {
    Pass pass;
    if (testsupport::eventually([&] { return (pass = passOf(p)).ended; }, milliseconds(50))) return pass;
    ADD_FAILURE() << "no end of the reset pass in:\n" << p.stdoutText();
    return {};
  }

  int64_t household(int64_t fb, unsigned refreshDay) const {
    const int64_t id = world().household(fb);
    world().exec("UPDATE `{s}`.family SET MonthlyPoints = 80, PointsAvailable = 5, refreshDay = ?, Adults = 1 WHERE id = ?",
                 refreshDay, id);
    world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", id);
    return id;
  }
  int64_t resetRows(int64_t fam) const {
    return world().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE familyID = ? AND memberID IS NULL", fam);
  }

  static inline fixture::fakes::FakeSESv1* ses_ = nullptr;
};

TEST_F(HouseholdInstances, ScheduledPassesOnTwoInstancesResetEachHouseholdOncePerPeriod) {
  // Only this test's food banks are active, so that a pass handles nothing else (the other suites
  // make a food bank per test).
  world().exec("UPDATE `{s}`.foodbank SET active = 0");
  fixture::Tenant monthly = world().tenant(kStaff);
  const int64_t interval = world().foodbank({.timeZone = "UTC"});
  world().exec("UPDATE `{s}`.foodbank SET timezone = 'UTC', resetMode = 0 WHERE id = ?", monthly.fb);
  world().exec("UPDATE `{s}`.foodbank SET resetMode = 1, resetIntervalDays = 14 WHERE id = ?", interval);
  world().membership(monthly.staff.id, interval);
  world().grant(monthly.staff.id, interval, kStaff);

  // Each household's period begins today (so no reset is late), and the next one a calendar month
  // on; the interval of 14 days is due again by then too.
  const auto today = date::year_month_day{floor<date::days>(system_clock::now())};
  auto next = today + date::months{1};
  if (!next.ok()) next = next.year() / next.month() / date::last;
  const seconds nextPeriod = date::sys_days{next} - date::sys_days{today};
  const unsigned refreshDay = static_cast<unsigned>(today.day());
  std::vector<std::pair<int64_t, int64_t>> households;  // food bank, household
  for (int64_t fb : {monthly.fb, interval}) {
    for (int i = 0; i < 12; ++i) households.emplace_back(fb, household(fb, refreshDay));
  }

  struct Round {
    const char* name;
    seconds offset;
    int64_t rows;  // reset rows of each household after the round's passes
  };
  for (const Round& round : {Round{"this period", seconds{0}, 1}, Round{"next period", nextPeriod, 3}}) {
    const fixture::ServerEnv env{{"FB_TEST_CLOCK_OFFSET_SECONDS", std::to_string(round.offset.count())}};
    std::unique_ptr<ServerProcess> p, q;
    bool passed = false;
    // A pass of another suite's server on this Redis may hold the global lock: then both skip, and
    // another pair passes.
    for (int attempt = 0; attempt < 3 && !passed; ++attempt) {
      (void)core::GetRedis()->Del({"foodbank:global:reset-points-lock"});
      auto start = [&] {
        return std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(world().serverOptions(env)); });
      };
      auto a = start(), b = start();
      p = a.get();
      q = b.get();
      ASSERT_TRUE(p->ready() && q->ready()) << p->stderrText() << q->stderrText();
      const Pass pp = awaitPass(*p), pq = awaitPass(*q);
      passed = pp.acquired || pq.acquired;
      if (pp.acquired && pq.acquired) {
        // One at a time: the later pass took the lock after the earlier one left it.
        EXPECT_TRUE(pp.to < pq.from || pq.to < pp.from)
            << round.name << ": " << date::format("%T", pp.from) << ".." << date::format("%T", pp.to) << " and "
            << date::format("%T", pq.from) << ".." << date::format("%T", pq.to);
      }
    }
    EXPECT_TRUE(passed) << round.name << ": no pass took the global lock";
    for (auto [fb, fam] : households) {
      EXPECT_EQ(resetRows(fam), round.rows) << round.name << ", household " << fam << (fb == interval ? " (interval)" : "");
      EXPECT_EQ(world().count("SELECT PointsAvailable FROM `{s}`.family WHERE id = ?", fam), 80) << fam;
    }

    // Per-request resets racing through both instances: the households are due again as a period
    // that no reset has claimed leaves them, and each is opened four times at once, twice on each.
    world().exec("UPDATE `{s}`.family SET lastResetPeriod = NULL, lastPointRefresh = 0, nextResetDate = NULL, "
                 "PointsAvailable = 5 WHERE fbID IN (?, ?)",
                 monthly.fb, interval);
    const std::string session = fixture::signIn(p->publicPort(), monthly.staff.userName);
    std::vector<std::thread> readers;
    for (auto [fb, fam] : households) {
      for (int k = 0; k < 4; ++k) {
        readers.emplace_back([&, fb, fam, port = k % 2 == 0 ? p->publicPort() : q->publicPort()] {
          auto r = fixture::Client(port, session).call("GET", fmt::format("/api/{}/family/points/{}", fb, fam));
          EXPECT_EQ(r.status, 200) << r.body;
        });
      }
    }
    for (auto& r : readers) r.join();
    for (auto [fb, fam] : households) {
      EXPECT_EQ(resetRows(fam), round.rows + 1) << round.name << ", requests, household " << fam
                                                << (fb == interval ? " (interval)" : "");
      EXPECT_EQ(world().count("SELECT PointsAvailable FROM `{s}`.family WHERE id = ?", fam), 80) << fam;
    }
  }
}

// A group's invitations go out through SES (whatever the e-mail switch says) to every address of
// its live households not yet signed up, with the food bank in copy and a code per household; a
// soft-deleted member of the group and an address that does not parse get none.
TEST_F(HouseholdInstances, GroupInvitationsReachTheMailService) {
  fixture::Tenant t = world().tenant(kStaff);
  auto c = world().client(t.staff);
  const std::string base = fmt::format("/api/{}", t.fb);
  world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'onlineOrdersEnabled', 1)", t.fb);
  auto created = c.call("POST", base + "/groups/family", Json{{"name", "Invited"}, {"online_orders_enabled", true}});
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t group = fixture::json(created)["id"];
  const std::string tag = fixture::uniqueName("inv");
  struct Home {
    std::vector<std::string> addresses;
    bool deleted;
  };
  const Home homes[] = {{{tag + "-ann@example.org", "not an address"}, false},
                        {{tag + "-bo@example.org"}, false},
                        {{tag + "-gone@example.org"}, true}};
  for (const Home& h : homes) {
    const int64_t fam = world().household(t.fb, {.deleted = h.deleted});
    for (const auto& a : h.addresses) {
      world().exec("INSERT INTO `{s}`.members (FirstName, FamilyID, email) VALUES ('Mem', ?, ?)", fam, a);
    }
    world().exec("INSERT INTO `{s}`.familyGroupJoin (groupID, familyID) VALUES (?, ?)", group, fam);
  }

  const size_t before = ses_->calls("SendBulkTemplatedEmail").size();
  auto sent = c.call("PUT", fmt::format("{}/groups/family/{}/sendInvites", base, group));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"Count":2})");
  // The invitations go out in one batch after the answer.
  testsupport::eventually([&] { return ses_->calls("SendBulkTemplatedEmail").size() != before; }, milliseconds(50));
  const auto calls = ses_->calls("SendBulkTemplatedEmail");
  ASSERT_EQ(calls.size(), before + 1) << world().serverOutput();
  auto params = calls.back().params;
  EXPECT_TRUE(calls.back().signatureValid);
  EXPECT_EQ(params["Template"], "OnlineOrderingSignupEmail");
  EXPECT_NE(params["DefaultTemplateData"].find("FB "), std::string::npos) << params["DefaultTemplateData"];
  struct Destination {
    std::string to, cc, data;
  };
  std::vector<Destination> got;
  for (int i = 1;; ++i) {
    const std::string prefix = fmt::format("Destinations.member.{}.", i);
    Destination d;
    for (const auto& [key, value] : params) {
      if (!key.starts_with(prefix)) continue;
      if (key.find("ToAddresses") != std::string::npos) d.to += value;
      if (key.find("CcAddresses") != std::string::npos) d.cc += value;
      if (key.ends_with("ReplacementTemplateData")) d.data = value;
    }
    if (d.to.empty()) break;
    got.push_back(d);
  }
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> codes;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string address = tag + (i == 0 ? "-ann@example.org" : "-bo@example.org");
    EXPECT_NE(got[i].to.find(address), std::string::npos) << got[i].to;
    EXPECT_NE(got[i].cc.find("fb@example.org"), std::string::npos) << got[i].cc;
    codes.insert(got[i].data);
  }
  EXPECT_EQ(codes.size(), 2u);  // a sign-up code per household
}

}  // namespace household_instances
