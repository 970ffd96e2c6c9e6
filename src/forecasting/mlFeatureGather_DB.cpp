// The aggregates behind the forecast features: macro indexes, the size tier, the daily averages of
// households and volunteers, and each item's most recent daily volume. All on the read pool;
// calendar days and months of Unix times are the database connection's (UTC).
#include <optional>

#include "base/clock.h"
#include "database/database.h"
#include "forecasting/forecasting.h"

namespace forecasting {

namespace {

// Reads the forecast aggregates through fixed SQL texts: each function takes the read-only pool
// from here, runs its query or queries and scans the result. An expired deadline fails before the
// pool is asked for, and the queries themselves take no deadline. Windows given in days run back
// from the current second, so their oldest day is usually partial. Nothing is kept between calls,
// so they can run in any order.
base::Result<database::DB*> readPool(const Ctx& ctx) {
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  return database::GetDB(/*readOnly=*/true);
}

}  // namespace

constexpr std::string_view kMacroIndexesSQL =
    "SELECT DATE_FORMAT(target_date, '%Y-%m-%d'), demand_weight_index, supply_weight_index, families_served_index, "
    "volunteer_demand_index FROM macro_predictions WHERE target_date BETWEEN ? AND ? ORDER BY target_date";

// Both ends of the range are included: 2025-03-01 to 2025-03-07 covers up to seven dates. A date
// without a row is absent from the map, not zero.
base::Result<macroIndexMap> getMacroIndexesByDate_DB(const Ctx& ctx, const std::string& first,
                                                     const std::string& last) {
  auto db = readPool(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kMacroIndexesSQL, first, last);
  if (!rows) return std::unexpected(rows.error());
  macroIndexMap out;
  while (rows->Next()) {
    MLForecastPoint p;
    if (auto st = rows->Scan(p.TargetDate, p.DemandWeightIndex, p.SupplyWeightIndex, p.FamiliesServedIndex,
                             p.VolunteerDemandIndex);
        !st) {
      return std::unexpected(st.error());
    }
    out[p.TargetDate] = p;
  }
  return out;
}

// Averages only the months that have rows: 300 kg in January and 500 kg in March with nothing in
// February give 400. The 365-day window can touch 13 calendar months, the oldest and the current
// one with partial sums.
constexpr std::string_view kSizeTierSQL =
    "SELECT AVG(m.kg) FROM ("
    " SELECT DATE_FORMAT(FROM_UNIXTIME(ph.time), '%Y-%m') AS ym, SUM(th.qty * i.weightKG) AS kg"
    " FROM pointHistory ph"
    " JOIN family f ON f.id = ph.familyID"
    " JOIN transaction_history th ON th.pointHistoryID = ph.id"
    " JOIN items i ON i.id = th.itemID"
    " WHERE f.fbID = ? AND f.deleted_at IS NULL AND ph.memberID IS NOT NULL AND ph.time >= ? AND i.deletedAt = 0"
    " GROUP BY ym) m";

base::Result<int> getFoodbankSizeTier_DB(const Ctx& ctx, int64_t fbID) {
  auto db = readPool(ctx);
  if (!db) return std::unexpected(db.error());
  const int64_t cutoff = base::NowUnix() - 365LL * 24 * 3600;
  // AVG over no months still returns one row, holding NULL, so the target is optional and
  // classifySizeTier gets an empty value for a food bank without history.
  std::optional<double> avg;
  if (auto st = (*db)->QueryRow(kSizeTierSQL, fbID, cutoff).Scan(avg); !st) return std::unexpected(st.error());
  return classifySizeTier(avg);
}

// A family counts once per day however often it comes, and days without rows are left out: 10
// families one day and 20 another give 15, even if the rest of the window had none.
constexpr std::string_view kAvgFamiliesSQL =
    "SELECT COALESCE(AVG(d.n), 0) FROM ("
    " SELECT DATE(FROM_UNIXTIME(ph.time)) AS day, COUNT(DISTINCT ph.familyID) AS n"
    " FROM pointHistory ph JOIN family f ON f.id = ph.familyID"
    " WHERE f.fbID = ? AND f.deleted_at IS NULL AND ph.memberID IS NOT NULL AND ph.time >= ?"
    " GROUP BY day) d";

constexpr std::string_view kAvgVolunteersSQL =
    "SELECT COALESCE(AVG(d.n), 0) FROM ("
    " SELECT DATE(FROM_UNIXTIME(p.unixTime)) AS day, COUNT(DISTINCT p.volunteerID) AS n"
    " FROM punches p JOIN shifts s ON s.id = p.shiftID"
    " WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND p.unixTime >= ?"
    " GROUP BY day) d";

base::Result<scaleAverages> getScaleAverages_DB(const Ctx& ctx, int64_t fbID) {
  auto db = readPool(ctx);
  if (!db) return std::unexpected(db.error());
  const int64_t cutoff = base::NowUnix() - 90LL * 24 * 3600;
  scaleAverages out;
  if (auto st = (*db)->QueryRow(kAvgFamiliesSQL, fbID, cutoff).Scan(out.families); !st) {
    return std::unexpected(st.error());
  }
  // Checked again because the first query may have used up the time.
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  if (auto st = (*db)->QueryRow(kAvgVolunteersSQL, fbID, cutoff).Scan(out.volunteers); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

constexpr std::string_view kItemLagsSQL =
    "SELECT th.itemID, DATE_FORMAT(FROM_UNIXTIME(ph.time), '%Y-%m-%d') AS day, SUM(th.qty)"
    " FROM pointHistory ph"
    " JOIN family f ON f.id = ph.familyID"
    " JOIN transaction_history th ON th.pointHistoryID = ph.id"
    " WHERE f.fbID = ? AND f.deleted_at IS NULL AND ph.memberID IS NOT NULL AND ph.time >= ?"
    " GROUP BY th.itemID, day ORDER BY th.itemID, day";

// The value is the item's total on its latest day with rows in the 30-day window, which may be
// today so far or weeks ago: 12 on May 3 and 5 on May 9 give 5. This rests on the query's
// ascending day order. Items without rows are absent.
base::Result<std::map<int64_t, float>> getItemVolumeYesterday_DB(const Ctx& ctx, int64_t fbID) {
  auto db = readPool(ctx);
  if (!db) return std::unexpected(db.error());
  const int64_t cutoff = base::NowUnix() - 30LL * 24 * 3600;
  auto rows = (*db)->Query(kItemLagsSQL, fbID, cutoff);
  if (!rows) return std::unexpected(rows.error());
  std::map<int64_t, float> out;
  while (rows->Next()) {
    int64_t item = 0;
    std::string day;
    double qty = 0;
    if (auto st = rows->Scan(item, day, qty); !st) return std::unexpected(st.error());
    out[item] = static_cast<float>(qty);  // the latest day comes last
  }
  return out;
}

}  // namespace forecasting
