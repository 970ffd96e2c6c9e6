// The reads of the version-1 report sections, on the read pool, and the matching of each row of
// the chosen period with the first row of the previous period that has its key. The sections over
// orders read the period's orders by the food bank and time, then the households those orders
// name: a month's report costs the month's orders, not every household of the food bank.
#include <date/date.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "database/database.h"
#include "database/rows.h"
#include "families/points.h"
#include "reports/report.h"

namespace reports {

namespace {

// A Unix-seconds column as wall-clock time in the food bank's zone (fb is the foodbank row; UTC
// when it names none or one the database does not know).
std::string localTimeOf(std::string_view column) {
  // The column is pasted in as text at both places, and the query must join foodbank as fb.
  // CONVERT_TZ returns NULL for a zone it can't resolve; the outer COALESCE then takes the
  // unconverted FROM_UNIXTIME, so such rows still have a month and day.
  return fmt::format(
      "COALESCE(CONVERT_TZ(FROM_UNIXTIME({0}), @@session.time_zone, COALESCE(NULLIF(fb.timezone, ''), 'UTC')), "
      "FROM_UNIXTIME({0}))",
      column);
}

// Returns the callback's own result type, so a failure to get the handle reaches the caller the
// same way as a failed query. The handle is held here only until run returns, so the callback must
// read its rows out before that.
template <class F>
auto readOnlyQuery(F&& run) -> decltype(run(std::declval<database::DB&>())) {
  // Report figures may lag the last write by the replica's delay.
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  return run(**db);
}

// The rows of one query on the read pool, each through the row reader.
template <class T, class Read, class... A>
base::Result<std::vector<T>> readRows(std::string_view sql, Read read, const A&... args) {
  return readOnlyQuery([&](database::DB& db) -> base::Result<std::vector<T>> {
    auto rows = db.Query(sql, args...);
    if (!rows) return base::Fail(rows.error());
    return database::ScanAll(*rows, read);
  });
}

// The rows of one read of the food bank's point history over [from, to] on the read pool.
template <class T, class Read, class... A>
base::Result<std::vector<T>> readWindowRows(std::string_view sql, const families::PointHistoryWindow& window,
                                            Read read, const A&... args) {
  // The window goes to queryPointHistoryWindow beside the SQL, which names pointHistoryWindow as a
  // table, while the placeholders are still filled from args. Callers therefore give the food bank
  // and the period twice, and both must agree.
  return readOnlyQuery([&](database::DB& db) -> base::Result<std::vector<T>> {
    auto rows = families::queryPointHistoryWindow(db, sql, window, database::makeArgs(args...));
    if (!rows) return base::Fail(rows.error());
    return database::ScanAll(*rows, read);
  });
}

// Sets each current row's changes from the first previous row with the same key.
template <class Row, class Key, class Apply>
void attachChanges(std::vector<Row>& current, const std::vector<Row>& previous, Key key, Apply apply) {
  // Previous rows are searched in order, so with duplicate keys the first one counts. A current
  // row without a match keeps its Change of 0, and a previous row without a current one does not
  // appear at all. The order of current is unchanged, so the SQL's ordering holds.
  for (auto& row : current) {
    auto it = std::find_if(previous.begin(), previous.end(), [&](const Row& p) { return key(p) == key(row); });
    if (it != previous.end()) apply(row, *it);
  }
}

// Calls read for both periods at once, so read must not depend on one call finishing before the
// other. The bounds are taken in time order: prevStart, start, end.
template <class Row, class Read, class Key, class Apply>
base::Result<std::vector<Row>> withDifference(Read read, int64_t prevStart, int64_t start, int64_t end, Key key,
                                              Apply apply) {
  // The chosen period's failure is reported first.
  auto [current, previous] = readBothPeriods(read, prevStart, start, end);
  if (!current) return std::move(current);
  if (!previous) return std::move(previous);
  attachChanges(*current, *previous, key, apply);
  // A structured binding is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(current);
}

template <class T>
void changeFrom(StatWithChange<T>& cur, const StatWithChange<T>& prev) {
  // An absolute difference, not a percentage: 10 kg after 12.5 kg gives -2.5, which Print shows as
  // 10.00 (-2.50).
  cur.Change = cur.Value - prev.Value;
}

}  // namespace

// ---- Donations --------------------------------------------------------------------------------

constexpr std::string_view kDonationStatsSQL =
    "SELECT MAX(dn.name), MAX(dc.name), COALESCE(SUM(d.weightKG), 0), COALESCE(SUM(d.dollarValue), 0) "
    "FROM donations d JOIN foodbank fb ON d.foodbankID = fb.id JOIN donars dn ON d.donarID = dn.id "
    "JOIN donationCatagory dc ON d.donationType = dc.id "
    "WHERE fb.id = ? AND d.unixTime BETWEEN ? AND ? GROUP BY d.donarID, d.donationType";

// Gives one row per donor and donation category. The sums are coalesced to 0 because SUM over
// nothing but NULLs is NULL and the targets are plain doubles. The inner joins leave out a
// donation whose donor or category row is missing.
base::Result<std::vector<ReportDonationStats>> getReportDonationStatsRaw_DB(int64_t from, int64_t to, int64_t fbID) {
  return readRows<ReportDonationStats>(
      kDonationStatsSQL,
      [](database::rowScanner& r) -> base::Result<ReportDonationStats> {
        ReportDonationStats s;
        if (auto st = r.Scan(s.DonarName, s.DonationType, s.WeightKG.Value, s.DollarValue.Value); !st) {
          return base::Fail(st.error());
        }
        return s;
      },
      fbID, from, to);
}

base::Result<std::vector<ReportDonationStats>> getReportRawDonationsStatsWithDifference(int64_t prevStart, int64_t start,
                                                                                        int64_t end, int64_t fbID) {
  return withDifference<ReportDonationStats>(
      [fbID](int64_t from, int64_t to) { return getReportDonationStatsRaw_DB(from, to, fbID); }, prevStart, start, end,
      [](const ReportDonationStats& r) { return std::tie(r.DonarName, r.DonationType); },
      [](ReportDonationStats& cur, const ReportDonationStats& prev) {
        changeFrom(cur.WeightKG, prev.WeightKG);
        changeFrom(cur.DollarValue, prev.DollarValue);
      });
}

// ---- Household sizes ---------------------------------------------------------------------------

constexpr std::string_view kFamilyReportSQL =
    "SELECT COUNT(DISTINCT f.id), f.FamilySize FROM pointHistoryWindow ph JOIN family f ON f.id = ph.familyID "
    "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID AND f.deleted_at IS NULL "
    "AND f.FamilySize > 0 AND ph.pointsSpent > 0 GROUP BY f.FamilySize";

// Counts households, not orders: one with three orders in the period adds 1 to the row of its
// size. The size comes from the household's row as it stands when the report runs. Orders that
// spent no points are left out, as are deleted households and sizes of 0.
base::Result<std::vector<FamilyReportData>> getFamilyReportDB(int64_t from, int64_t to, int64_t fbID) {
  return readWindowRows<FamilyReportData>(
      kFamilyReportSQL, {fbID, from, to},
      [](database::rowScanner& r) -> base::Result<FamilyReportData> {
        FamilyReportData s;
        if (auto st = r.Scan(s.Total.Value, s.FamilySize); !st) return base::Fail(st.error());
        return s;
      },
      fbID, from, to);
}

// Here end comes before start, while withDifference takes start first. Both are int64_t, so a
// swapped call would compile and read the wrong periods.
base::Result<std::vector<FamilyReportData>> getFamilyReportWithDiff(int64_t prevStart, int64_t end, int64_t start,
                                                                    int64_t fbID) {
  return withDifference<FamilyReportData>(
      [fbID](int64_t from, int64_t to) { return getFamilyReportDB(from, to, fbID); }, prevStart, start, end,
      [](const FamilyReportData& r) { return r.FamilySize; },
      [](FamilyReportData& cur, const FamilyReportData& prev) { changeFrom(cur.Total, prev.Total); });
}

// ---- Items -------------------------------------------------------------------------------------

constexpr std::string_view kItemStatsSQL =
    "SELECT MAX(i.name), CAST(SUM(th.qty) AS SIGNED) AS itemTotal FROM transaction_history th "
    "JOIN pointHistoryWindow ph ON th.pointHistoryID = ph.id JOIN family f ON ph.familyID = f.id "
    "JOIN items i ON th.itemID = i.id "
    "WHERE ph.time BETWEEN ? AND ? AND ph.foodbankID = ? AND f.fbID = ph.foodbankID AND f.deleted_at IS NULL "
    "GROUP BY th.itemID "
    "ORDER BY itemTotal DESC";

// The food bank is the last placeholder of this SQL, so the args go from, to, fbID, while the
// window keeps fbID first. Unlike the household counts, orders that spent no points are included.
base::Result<std::vector<ItemReportData>> getItemStatsDB(int64_t from, int64_t to, int64_t fbID) {
  return readWindowRows<ItemReportData>(
      kItemStatsSQL, {fbID, from, to},
      [](database::rowScanner& r) -> base::Result<ItemReportData> {
        ItemReportData s;
        if (auto st = r.Scan(s.ItemName, s.Qty.Value); !st) return base::Fail(st.error());
        return s;
      },
      from, to, fbID);
}

base::Result<std::vector<ItemReportData>> getItemStatsWithDifference_DB(int64_t prevStart, int64_t end, int64_t start,
                                                                        int64_t fbID) {
  return withDifference<ItemReportData>(
      [fbID](int64_t from, int64_t to) { return getItemStatsDB(from, to, fbID); }, prevStart, start, end,
      [](const ItemReportData& r) { return r.ItemName; },
      [](ItemReportData& cur, const ItemReportData& prev) { changeFrom(cur.Qty, prev.Qty); });
}

// ---- Points and allowances -----------------------------------------------------------------------

namespace {

// One row per household and calendar month (in the food bank's zone) of its orders that spent
// points: the month's total and the allowance, from the active template of that month or else the
// household's own monthly points.
const std::string& householdMonthsSQL() {
  // Built once, on first use. Template months count from 0, so a March order (month 3) joins
  // template month 2. Only adults above adultsInBase add points: base 100 for 2 adults, 20 per
  // further adult, 10 per child and 5 per infant give 3 adults, 2 children and 1 infant 100 + 20 +
  // 20 + 5 = 145. One adult still gets the full base. Without an active template the sum is NULL
  // and COALESCE takes MonthlyPoints.
  static const std::string sql = fmt::format(
      "SELECT f.id AS familyID, f.FamilySize AS familySize, MAX(f.LastName) AS lastName, MONTH({0}) AS month, "
      "SUM(ph.pointsSpent) AS total, "
      "COALESCE(mpd.base + IF(f.Adults - mpd.adultsInBase < 0, 0, (f.Adults - mpd.adultsInBase) * mpd.adult) "
      "+ f.Children * mpd.child + f.Infants * mpd.infant, f.MonthlyPoints) + 0E0 AS allowance "
      "FROM pointHistoryWindow ph JOIN family f ON ph.familyID = f.id JOIN foodbank fb ON f.fbID = fb.id "
      "LEFT JOIN monthlyPointDetails mpd ON mpd.fbID = f.fbID AND mpd.month = MONTH({0}) - 1 AND mpd.active > 0 "
      "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID AND f.deleted_at IS NULL "
      "AND f.FamilySize > 0 AND ph.pointsSpent > 0 "
      "GROUP BY f.id, allowance, f.FamilySize, month, mpd.id, fb.id",
      localTimeOf("ph.time"));
  return sql;
}

}  // namespace

base::Result<std::vector<ReportPointStats>> getPointStats_DB(int64_t from, int64_t to, int64_t fbID) {
  // A comparison is 1 or 0 in MySQL, so each SUM counts the household-months where it holds. With
  // an allowance of 100, totals of 80, 95 and 120 give a count of 3, with 1 over the limit and 2
  // over 90 percent, the 120 being in both. A household with orders in two months is counted for
  // each.
  static const std::string sql = fmt::format(
      "SELECT AVG(g.total) + 0E0, COUNT(*), CAST(SUM(g.total > g.allowance) AS SIGNED), "
      "CAST(SUM(g.total > 0.9 * g.allowance) AS SIGNED), g.allowance FROM ({}) g "
      "GROUP BY g.familySize, g.allowance ORDER BY g.allowance",
      householdMonthsSQL());
  return readWindowRows<ReportPointStats>(
      sql, {fbID, from, to},
      [&](database::rowScanner& r) -> base::Result<ReportPointStats> {
        ReportPointStats s;
        if (auto st = r.Scan(s.AvgPoints.Value, s.FamilyCount.Value, s.FamilyOverLimit.Value,
                             s.FamilyOver90Percent.Value, s.MonthlyLimit);
            !st) {
          return base::Fail(st.error());
        }
        s.ReportStart = from;
        s.ReportEnd = to;
        return s;
      },
      fbID, from, to);
}

// Rows pair up by allowance, compared exactly as doubles; being the key, the allowance has no
// change of its own. As in getFamilyReportWithDiff, end precedes start.
base::Result<std::vector<ReportPointStats>> getPointStatsWithDifference_DB(int64_t prevStart, int64_t end,
                                                                           int64_t start, int64_t fbID) {
  return withDifference<ReportPointStats>(
      [fbID](int64_t from, int64_t to) { return getPointStats_DB(from, to, fbID); }, prevStart, start, end,
      [](const ReportPointStats& r) { return r.MonthlyLimit; },
      [](ReportPointStats& cur, const ReportPointStats& prev) {
        changeFrom(cur.AvgPoints, prev.AvgPoints);
        changeFrom(cur.FamilyCount, prev.FamilyCount);
        changeFrom(cur.FamilyOver90Percent, prev.FamilyOver90Percent);
        changeFrom(cur.FamilyOverLimit, prev.FamilyOverLimit);
      });
}

base::Result<std::vector<FamilyOverLimitStats>> getFamiliesOverLimitReportDataDB(int64_t from, int64_t to,
                                                                                 int64_t fbID) {
  // Works on household-months, so a household above its allowance in two months gives two rows.
  // The comparison is strict: spending 100 of 100 is not listed.
  static const std::string sql = fmt::format(
      "SELECT g.total, g.allowance, g.lastName, g.familySize, g.month FROM ({}) g WHERE g.total > g.allowance "
      "ORDER BY g.month, g.familySize",
      householdMonthsSQL());
  return readWindowRows<FamilyOverLimitStats>(
      sql, {fbID, from, to},
      [](database::rowScanner& r) -> base::Result<FamilyOverLimitStats> {
        FamilyOverLimitStats s;
        if (auto st = r.Scan(s.PointsSpent.Value, s.MonthlyLimit.Value, s.LastName, s.FamilySize.Value, s.Month); !st) {
          return base::Fail(st.error());
        }
        return s;
      },
      fbID, from, to);
}

// The previous list also holds only household-months over the allowance, so a household that
// stayed within it before has no partner and shows no change. Unlike the point and item reads,
// this one takes start before end.
base::Result<std::vector<FamilyOverLimitStats>> getFamilyOverLimitStatsWithChange(int64_t prevStart, int64_t start,
                                                                                  int64_t end, int64_t fbID) {
  return withDifference<FamilyOverLimitStats>(
      [fbID](int64_t from, int64_t to) { return getFamiliesOverLimitReportDataDB(from, to, fbID); }, prevStart, start,
      end, [](const FamilyOverLimitStats& r) { return std::tie(r.LastName, r.Month); },
      [](FamilyOverLimitStats& cur, const FamilyOverLimitStats& prev) {
        changeFrom(cur.FamilySize, prev.FamilySize);
        changeFrom(cur.MonthlyLimit, prev.MonthlyLimit);
        changeFrom(cur.PointsSpent, prev.PointsSpent);
      });
}

// ---- Monthly-limited items ---------------------------------------------------------------------

base::Result<std::vector<LimitReportData>> getLimitStatsDB(int64_t from, int64_t to, int64_t fbID) {
  // The inner query adds up what each household took of an item in a month, and the outer one
  // averages those sums: 4 and 2 for one household in two months and 3 for another give (4 + 2 +
  // 3) / 3 = 3. Households that took none have no row and do not lower the average. foodbank is
  // joined for the zone that localTimeOf reads.
  static const std::string sql = fmt::format(
      "SELECT AVG(g.qty) + 0E0, g.maxPerMonth + 0E0, g.name FROM ("
      "SELECT SUM(sih.qty) AS qty, MAX(si.MaxPerMonth) AS maxPerMonth, MAX(i.name) AS name "
      "FROM specialItemHistory sih JOIN items i ON sih.idSpecialItem = i.id "
      "JOIN SpecialItems si ON sih.idSpecialItem = si.itemID JOIN family f ON sih.familyID = f.id "
      "JOIN foodbank fb ON f.fbID = fb.id "
      "WHERE fb.id = ? AND f.deleted_at IS NULL AND sih.unixTime BETWEEN ? AND ? AND si.MaxPerMonth > 0 "
      "GROUP BY f.id, sih.idSpecialItem, MONTH({})) g GROUP BY g.name, g.maxPerMonth",
      localTimeOf("sih.unixTime"));
  return readRows<LimitReportData>(
      sql,
      [](database::rowScanner& r) -> base::Result<LimitReportData> {
        LimitReportData s;
        if (auto st = r.Scan(s.LimitUsage.Value, s.LimitMonthlyMax, s.ItemName); !st) return base::Fail(st.error());
        return s;
      },
      fbID, from, to);
}

// Only the usage gets a change; LimitMonthlyMax is a plain figure from the chosen period's rows.
// Here too end precedes start.
base::Result<std::vector<LimitReportData>> getLimitStatsWithDifference_DB(int64_t prevStart, int64_t end,
                                                                          int64_t start, int64_t fbID) {
  return withDifference<LimitReportData>(
      [fbID](int64_t from, int64_t to) { return getLimitStatsDB(from, to, fbID); }, prevStart, start, end,
      [](const LimitReportData& r) { return r.ItemName; },
      [](LimitReportData& cur, const LimitReportData& prev) { changeFrom(cur.LimitUsage, prev.LimitUsage); });
}

// ---- Weights by day ----------------------------------------------------------------------------

base::Result<std::vector<WeightStats>> getWeightStats(int64_t from, int64_t to, int64_t fbID) {
  static const std::string donationsSQL = fmt::format(
      "SELECT DATE({0}) AS day, SUM(d.weightKG) FROM donations d JOIN foodbank fb ON d.foodbankID = fb.id "
      "WHERE d.foodbankID = ? AND d.unixTime BETWEEN ? AND ? GROUP BY day ORDER BY day",
      localTimeOf("d.unixTime"));
  // The inner query reduces each order to one weight before the days are summed. The join repeats
  // the override on every item line, so MAX takes it once: 12 kg on three lines stays 12, not 36.
  // Without an override the item weights times quantities are used. The LEFT JOINs keep orders
  // that have an override but no lines.
  static const std::string ordersSQL = fmt::format(
      "SELECT DATE({0}) AS day, SUM(o.weight) FROM ("
      "SELECT ph.id, ph.time, ph.familyID, COALESCE(MAX(ph.weightOverrideKG), SUM(i.weightKG * th.qty)) AS weight "
      "FROM pointHistoryWindow ph JOIN family f ON ph.familyID = f.id "
      "LEFT JOIN transaction_history th ON th.pointHistoryID = ph.id LEFT JOIN items i ON th.itemID = i.id "
      "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND f.fbID = ph.foodbankID AND f.deleted_at IS NULL "
      "GROUP BY ph.id, ph.time, ph.familyID) o "
      "JOIN family f ON o.familyID = f.id JOIN foodbank fb ON f.fbID = fb.id GROUP BY day ORDER BY day",
      localTimeOf("o.time"));
  return readOnlyQuery([&](database::DB& db) -> base::Result<std::vector<WeightStats>> {
    // Merges both queries by day. The key is year first with zero-padded month and day, so the
    // map's text order is date order and the result comes out sorted. A day with neither donations
    // nor orders has no entry.
    std::map<std::string, WeightStats> days;
    auto dayKey = [](std::chrono::sys_seconds t) {
      return date::format("%Y-%m-%d", date::floor<date::days>(t));
    };
    auto donations = db.Query(donationsSQL, fbID, from, to);
    if (!donations) return base::Fail(donations.error());
    auto st = database::EachRow(*donations, [&](database::rowScanner& r) -> base::Status {
      WeightStats s;
      std::optional<double> kg;
      if (auto sc = r.Scan(s.Date, kg); !sc) return sc;
      s.IncomingWeight = kg.value_or(0);
      // The query groups by day, so each key is assigned once. This must run before the orders are
      // read: the assignment replaces the whole entry and would wipe an outgoing weight.
      days[dayKey(s.Date)] = s;
      return {};
    });
    if (!st) return base::Fail(st.error());
    auto orders = families::queryPointHistoryWindow(db, ordersSQL, {fbID, from, to}, database::makeArgs(fbID, from, to));
    if (!orders) return base::Fail(orders.error());
    st = database::EachRow(*orders, [&](database::rowScanner& r) -> base::Status {
      std::chrono::sys_seconds day;
      std::optional<double> kg;
      if (auto sc = r.Scan(day, kg); !sc) return sc;
      // try_emplace leaves an existing day alone, so its incoming weight survives; a new day
      // starts with 0 incoming. With 50 kg donated and 20 kg handed out on one day, the entry
      // holds both.
      auto [it, made] = days.try_emplace(dayKey(day), WeightStats{.Date = day});
      it->second.OutgoingWeight = kg.value_or(0);
      return {};
    });
    if (!st) return base::Fail(st.error());
    std::vector<WeightStats> out;
    for (auto& [key, s] : days) out.push_back(s);
    return out;
  });
}

}  // namespace reports
