// Points spent over time: the monthly sums in the food bank's zone and the current month's figures.
#include <date/tz.h>
#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "families/dates.h"
#include "families/points.h"

namespace families {

// ordered_json keeps its keys in the order they are first assigned, so name comes out ahead of
// value. The name is DateStr as it stands, the bucket's start as decimal text and not a JSON
// number.
void to_json(nlohmann::ordered_json& j, const PointStatData& d) {
  j = nlohmann::ordered_json::object();
  j["name"] = d.DateStr;
  j["value"] = d.PointValue;
}

// The series is made an array before the loop, so a response without points goes out as [] and not
// as null. Each push_back converts its element through the PointStatData overload above.
void to_json(nlohmann::ordered_json& j, const PointMonthlyStatsResponse& r) {
  j = nlohmann::ordered_json::object();
  j["series"] = nlohmann::ordered_json::array();
  for (const auto& d : r.Series) j["series"].push_back(d);
  j["total_points_allocated_this_month"] = r.TotalPointsAllocatedMonth;
  j["total_visits_this_month"] = r.TotalVisitsThisMonth;
}

// msDate is UTC; the database's zone tables turn it into the food bank's calendar.
constexpr std::string_view kMonthlySums =
    "SELECT YEAR(CONVERT_TZ(ph.msDate, '+00:00', ?)) AS y, MONTH(CONVERT_TZ(ph.msDate, '+00:00', ?)) AS m, "
    "SUM(ph.pointsSpent) FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.foodbankID = ? AND ph.time >= ? AND ph.time <= ? AND f.fbID = ph.foodbankID GROUP BY y, m";

base::Result<std::map<int64_t, double>> getMonthlyPointStatusForFB_DB(int64_t fbID, int64_t start, int64_t end,
                                                                      const std::string& zoneName,
                                                                      const date::time_zone* zone) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // The database converts by this name, while the keys below are computed from zone, so both must
  // describe the same time zone.
  const std::string name = zoneName.empty() ? "UTC" : zoneName;
  // The window repeats the bounds of the statement's own WHERE. The zone name is bound twice, for
  // the year and for the month, ahead of the food bank and the bounds.
  auto rows = queryPointHistoryWindow(**db, kMonthlySums, {fbID, start, end},
                                      database::makeArgs(name, name, fbID, start, end));
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, double> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    std::optional<int64_t> year, month;
    double sum = 0;
    if (auto s = row.Scan(year, month, sum); !s) return s;
    if (!year || !month) return {};  // a zone the database does not know converts to NULL
    // For March 2024 in UTC the key is 1709251200 + 60 = 1709251260.
    const auto key = midnightIn(static_cast<int>(*year), static_cast<int>(*month), 1, zone) + std::chrono::minutes{1};
    // A month first seen starts at 0 here; a month without rows is absent from the map, not
    // present with 0.
    out[key.time_since_epoch().count()] += sum;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// SUM over no rows is NULL; COALESCE turns it into 0 for a food bank without live households.
constexpr std::string_view kQuotaTotal =
    "SELECT COALESCE(SUM(MonthlyPoints), 0) FROM family WHERE fbID = ? AND deleted_at IS NULL";
constexpr std::string_view kRowsInMonth =
    "SELECT COUNT(*) FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID WHERE ph.foodbankID = ? "
    "AND ph.time >= ? AND ph.time <= ? AND f.fbID = ph.foodbankID";

// The two figures come from separate reads: the quota total covers the households live now,
// whatever month is asked for, and only the row count depends on monthStart and monthEnd.
base::Result<PointMonthlyKPIs> getPointMonthlyKPIs_DB(int64_t fbID, int64_t monthStart, int64_t monthEnd) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  PointMonthlyKPIs out;
  if (auto st = (*db)->QueryRow(kQuotaTotal, fbID).Scan(out.quotaTotal); !st) return base::Fail(st.error());
  auto rows = queryPointHistoryWindow(**db, kRowsInMonth, {fbID, monthStart, monthEnd},
                                      database::makeArgs(fbID, monthStart, monthEnd));
  if (!rows) return base::Fail(rows.error());
  if (auto st = database::Row(std::move(*rows)).Scan(out.rows); !st) {
    return base::Fail(st.error());
  }
  return out;
}

}  // namespace families
