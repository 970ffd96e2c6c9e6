// Point statistics through the real binary: buckets over a chosen range with their boundaries,
// names and limits, and the monthly series with the current month's figures in the food bank's zone.
#include <gtest/gtest.h>

#include <chrono>

#include <date/tz.h>
#include <fmt/format.h>

#include "support/fixture.h"

namespace {

using nlohmann::ordered_json;
using namespace std::chrono;

// Seeds one food bank on Toronto time with a household of quota 80, writes pointHistory rows
// straight into the database, then reads the statistics back over HTTP as JSON. The expected
// bucket names are epoch seconds of Toronto local times, worked out here from the zone database
// and not from fixed offsets, so they hold across clock changes. Both tests insert their rows
// first and query afterwards, and compare each series as a map from name to value.
int64_t torontoMidnight(int y, int m, int d, int minute = 0) {
  const auto* z = date::locate_zone("America/Toronto");
  const date::local_seconds l{date::local_days{date::year{y} / m / d}.time_since_epoch() + minutes{minute}};
  return z->to_sys(l, date::choose::earliest).time_since_epoch().count();
}

class PointStatsRoutes : public fixture::WorldTest<"families_routes", fixture::Server::suite> {
 protected:
  static const fixture::World& t() { return world(); }
  void SetUp() override {
    WorldTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so without this return
    // the tenant would still be built on a world that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = t().tenant({41});
    t().exec("UPDATE `{s}`.foodbank SET timezone = 'America/Toronto' WHERE id = ?", tenant_.fb);
    fam_ = t().household(tenant_.fb);
    t().exec("UPDATE `{s}`.family SET MonthlyPoints = 80 WHERE id = ?", fam_);
  }
  // The food bank id is copied from the household's own row, so a row in pointHistory cannot
  // disagree with its family. Passing std::nullopt as member stores NULL, the form a reset row
  // has.
  void order(int64_t time, double spent, std::optional<int64_t> member = 1) const {
    t().exec("INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, memberID) "
             "SELECT id, fbID, ?, ?, ? FROM `{s}`.family WHERE id = ?",
             time, spent, member, fam_);
  }
  testsupport::HttpResponse get(const std::string& path) const {
    return t().client(tenant_.staff).get(fmt::format("/api/{}/stats/points/{}", tenant_.fb, path));
  }
  // Order is lost here, and a name that occurs twice keeps its last value.
  static std::map<std::string, double> byName(const ordered_json& series) {
    std::map<std::string, double> out;
    for (const auto& e : series) out[e["name"].get<std::string>()] = e["value"].get<double>();
    return out;
  }

  fixture::Tenant tenant_;
  int64_t fam_ = 0;
};

TEST_F(PointStatsRoutes, BucketsOverARange) {
  const int64_t d1 = torontoMidnight(2025, 3, 10), d2 = torontoMidnight(2025, 3, 11), d3 = torontoMidnight(2025, 3, 12);
  // 03:00 on the first day. The query below starts at 02:00, yet the bucket it falls in is still
  // named after that day's midnight, d1.
  order(d1 + 3 * 3600, 5);
  order(d2, 7);  // exactly on a boundary: the bucket that starts there
  order(d2 + 60, 0);
  // The last second before the end still counts, in the bucket of d2: 7 + 0 + 1 = 8.
  order(d3 - 1, 1);
  auto r = get(fmt::format("history?startTime={}&endTime={}", d1 + 7200, d3));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(byName(fixture::json(r)),
            (std::map<std::string, double>{{std::to_string(d1), 5}, {std::to_string(d2), 8}}));

  // "Monthly" names month buckets; a month's bucket starts on the first.
  auto months = get(fmt::format("history?startTime={}&endTime={}&bucket=Monthly", d1, d3));
  ASSERT_EQ(months.status, 200) << months.body;
  // All four rows fall in March: 5 + 7 + 0 + 1 = 13. The first of March still has the winter
  // offset while the days queried have the summer one, so the month's start needs its own zone
  // lookup.
  EXPECT_EQ(byName(fixture::json(months)),
            (std::map<std::string, double>{{std::to_string(torontoMidnight(2025, 3, 1)), 13}}));

  EXPECT_EQ(get(fmt::format("history?startTime={}&endTime={}&bucket=week", d1, d3)).status, 400);
  EXPECT_EQ(get(fmt::format("history?startTime={}&endTime={}&bucket=day", d1, d1 + 35065LL * 3600)).status, 400);
  // An end at the first boundary gives no bucket.
  EXPECT_EQ(fixture::json(get(fmt::format("history?startTime={}&endTime={}&bucket=day", d1 + 60, d1))),
            ordered_json::array());
  // Without permission 41.
  auto outsider = t().tenant({});
  EXPECT_EQ(t().client(outsider.staff).get(fmt::format("/api/{}/stats/points/history", outsider.fb)).status, 403);
}

TEST_F(PointStatsRoutes, MonthlyUsageInTheFoodbanksZone) {
  const auto* z = date::locate_zone("America/Toronto");
  const auto now = floor<seconds>(system_clock::now());
  // The month is taken from the Toronto date, because around a month's end UTC can already be in
  // the next month.
  const auto local = date::year_month_day{floor<date::days>(z->to_local(now))};
  const int y = static_cast<int>(local.year());
  const int m = static_cast<int>(static_cast<unsigned>(local.month()));
  const int64_t monthStart = torontoMidnight(y, m, 1);
  order(monthStart, 10);
  order(monthStart + 60, 0, std::nullopt);  // a reset row
  // A deleted household with its own quota of 50 and one row of 4 points: the quota stays out of
  // the allocation, but the row counts in visits and in the series.
  const int64_t other = t().household(tenant_.fb, {.deleted = true});
  t().exec("UPDATE `{s}`.family SET MonthlyPoints = 50 WHERE id = ?", other);
  t().exec("INSERT INTO `{s}`.pointHistory (familyID, foodbankID, time, pointsSpent, memberID) "
           "SELECT id, fbID, ?, 4, 1 FROM `{s}`.family WHERE id = ?",
           monthStart + 120, other);

  auto r = get("usage/monthly");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = fixture::json(r);
  EXPECT_EQ(j["total_points_allocated_this_month"], 80.0);  // live households only
  EXPECT_EQ(j["total_visits_this_month"], 3);               // the reset row and the deleted household's row too
  // 10 + 0 + 4 = 14. The month's entry is named by 00:01 local time on the first, hence the extra
  // minute, unlike the history buckets, which are named by midnight.
  EXPECT_EQ(byName(j["series"]), (std::map<std::string, double>{{std::to_string(torontoMidnight(y, m, 1, 1)), 14}}));
}

}  // namespace
