// Resets and templates through the real binary: the per-request reset in front of a household's
// reads (once per period, also when two requests race), the manual reset in interval mode, the
// current month's template, and the statistics' refusal of a zone that cannot be loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;

class ResetRoutes : public fixture::WorldTest<"families_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  void SetUp() override {
    WorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = t().tenant({22, 23, 24, 25, 26, 32, 33, 39, 40, 43, 68, 71, 83});
  }
  testsupport::HttpResponse call(std::string_view method, const std::string& path, const fixture::Body& body = {}) const {
    return t().client(tenant_.staff).call(method, fmt::format("/api/{}{}", tenant_.fb, path), body);
  }
  // A household never reset, due today (refresh day 1 is past or today in every month).
  int64_t dueHousehold(double quota = 80, double balance = 5) const {
    const int64_t id = t().household(tenant_.fb);
    t().exec("UPDATE `{s}`.family SET MonthlyPoints = ?, PointsAvailable = ?, refreshDay = 1, Adults = 1 WHERE id = ?",
             quota, balance, id);
    t().exec("INSERT INTO `{s}`.members (FirstName, FamilyID) VALUES ('Ada', ?)", id);
    return id;
  }
  int64_t resetRows(int64_t fam) const {
    return t().count("SELECT COUNT(*) FROM `{s}`.pointHistory WHERE familyID = ? AND memberID IS NULL", fam);
  }

  fixture::Tenant tenant_;
};

TEST_F(ResetRoutes, OpeningADueHouseholdResetsItOncePerPeriod) {
  const int64_t fam = dueHousehold();
  for (const char* path : {"/family/{}", "/family/points/{}"}) {
    auto r = call("GET", fmt::format(fmt::runtime(path), fam));
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
  }
  EXPECT_EQ(t().count("SELECT PointsAvailable FROM `{s}`.family WHERE id = ?", fam), 80);
  EXPECT_EQ(resetRows(fam), 1);

  // Two requests for one due household at once reset it once.
  const int64_t raced = dueHousehold();
  auto a = std::async(std::launch::async, [&] { return call("GET", fmt::format("/family/points/{}", raced)).status; });
  auto b = std::async(std::launch::async, [&] { return call("GET", fmt::format("/family/points/{}", raced)).status; });
  EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(b.get(), 200);
  EXPECT_EQ(resetRows(raced), 1);
  EXPECT_EQ(t().count("SELECT PointsAvailable FROM `{s}`.family WHERE id = ?", raced), 80);
}

TEST_F(ResetRoutes, ManualResetInIntervalMode) {
  ASSERT_EQ(call("PUT", "/resetMode", R"({"reset_mode":1,"reset_interval_days":14})").status, 200);
  const int64_t fam = dueHousehold(60, 7);
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto r = call("POST", fmt::format("/family/{}/resetPoints", fam));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = fixture::json(r);
  EXPECT_EQ(j["points"], 7);  // the balance before the reset
  EXPECT_NEAR(j["next_reset_date"].get<double>(), static_cast<double>(before + 14 * 86400), 10);
  EXPECT_EQ(t().count("SELECT PointsAvailable FROM `{s}`.family WHERE id = ?", fam), 60);
  EXPECT_EQ(resetRows(fam), 1);
}

TEST_F(ResetRoutes, CurrentTemplateAndTheZoneOfStatistics) {
  EXPECT_EQ(call("GET", "/points/current").status, 500);  // no templates yet
  ordered_json list = ordered_json::array();
  for (int m = 0; m < 12; ++m) list.push_back({{"month", m}, {"base", 10 * (m + 1)}, {"adult", 1}, {"adultsInBase", 1}});
  ASSERT_EQ(call("POST", "/point_templates/active", list).status, 202);
  auto current = call("GET", "/points/current");
  ASSERT_EQ(current.status, 200) << current.body;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(fixture::json(current)["month"], local.tm_mon);
  EXPECT_EQ(fixture::json(current)["base"], 10 * (local.tm_mon + 1));

  t().exec("UPDATE `{s}`.foodbank SET timezone = 'Nowhere/Atlantis' WHERE id = ?", tenant_.fb);
  if (auto redis = core::GetRedis()) (void)redis->Del({foodbanks::foodbankCacheKey(tenant_.fb)});
  EXPECT_EQ(call("GET", "/stats/family/size").status, 424);
}

}  // namespace
