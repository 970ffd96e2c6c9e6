// Clients and families: households served per bucket, distinct households or people served with
// the period before, the make-up of the served households, first-time and absent households.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

namespace {

constexpr std::string_view kClientConfigPrefix = "invalid client config: ";

struct clientConfig {
  std::string CountType;
  std::string GroupBy;
  std::string Granularity;
};

base::Result<clientConfig> parseClientConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kClientConfigPrefix);
  if (!j) return base::Fail(j.error());
  clientConfig c;
  auto texts =
      configTexts(*j, {{"count_type", "unique_households"}, {"group_by", "age_range"}, {"granularity", "month"}},
                  kClientConfigPrefix);
  if (!texts) return base::Fail(texts.error());
  c.CountType = std::move((*texts)[0]);
  c.GroupBy = std::move((*texts)[1]);
  c.Granularity = std::move((*texts)[2]);
  return c;
}

base::Result<std::string> clientCountExpr(std::string_view countType) {
  if (countType == "total_visits") return std::string("COUNT(ph.id)");
  // The chart counts households for individuals too; the indicator sums their sizes.
  if (countType == "unique_households" || countType == "unique_individuals") {
    return std::string("COUNT(DISTINCT ph.familyID)");
  }
  return base::Fail(fmt::format("unknown count_type: {}", base::Quoted(countType)));
}

base::Result<ReportRows> queryClientsServedByMonth(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                   const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                   std::string_view config) {
  auto c = parseClientConfig(config);
  if (!c) return base::Fail(c.error());
  auto count = clientCountExpr(c->CountType);
  if (!count) return base::Fail(count.error());
  auto bucket = sqlBucketExpr("ph.time", c->Granularity);
  if (!bucket) return base::Fail(bucket.error());
  const std::string sql =
      // By position: pointHistory has a column of its own named month, which GROUP BY would prefer.
      fmt::format("SELECT {} AS month, {} AS value {} GROUP BY 1 ORDER BY 1", *bucket, *count, ordersFromSQL());
  auto rows = queryWindow(db, sql, ordersWindow(fbID, start, end),
                          database::makeArgs(zoneName(foodbankLocation(ctx, db, fbID)), fbID, unixSeconds(start),
                                             unixSeconds(end)));
  if (!rows) return base::Fail(rows.error().Wrap("clients-served-by-month query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string month;
    double v = 0;
    if (auto st = rows->Scan(month, v); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"month", month}, {"value", v}});
  }
  return out;
}

base::Result<ReportRows> queryUniqueClientsKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                               const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                               std::string_view config) {
  auto c = parseClientConfig(config);
  if (!c) return base::Fail(c.error());
  const bool people = c->CountType == "unique_individuals";
  // People are counted by the households' sizes as they stand today, each household served once.
  const std::string sql =
      people ? "SELECT COALESCE(SUM(s.FamilySize), 0) FROM (SELECT DISTINCT hh.id, hh.FamilySize " +
                   ordersFromSQL() + ") s"
             : "SELECT COUNT(DISTINCT ph.familyID) " + ordersFromSQL();
  auto figure = [&](const helpers::ZonedTime& from, const helpers::ZonedTime& to, std::string_view prefix) {
    return windowNumber(db, sql, ordersWindow(fbID, from, to),
                        database::makeArgs(fbID, unixSeconds(from), unixSeconds(to)), prefix);
  };
  auto current = figure(start, end, "unique-clients-kpi current: ");
  if (!current) return base::Fail(current.error());
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = figure(pStart, pEnd, "unique-clients-kpi previous: ");
  if (!previous) return base::Fail(previous.error());
  return ReportRows{ReportRow{{"value", *current}, {"previous_value", *previous}}};
}

base::Result<ReportRows> queryClientDemographicsTable(const logging::Context&, database::DB& db, int64_t fbID,
                                                      const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                      std::string_view config) {
  auto c = parseClientConfig(config);
  if (!c) return base::Fail(c.error());
  std::string sql;
  if (c->GroupBy == "age_range") {
    sql = "SELECT CASE WHEN hh.Infants > 0 THEN 'Has Infants' WHEN hh.Children > 0 THEN 'Has Children' "
          "ELSE 'Adults Only' END AS grp, COUNT(DISTINCT ph.familyID) AS households " +
          ordersFromSQL() + " GROUP BY grp ORDER BY households DESC";
  } else if (c->GroupBy == "zip_code" || c->GroupBy == "ethnicity") {
    // Households carry neither, so everyone served is one unknown group.
    sql = "SELECT 'Unknown' AS grp, COUNT(DISTINCT ph.familyID) AS households " + ordersFromSQL();
  } else {
    return base::Fail(fmt::format("unknown demographics group_by: {}", base::Quoted(c->GroupBy)));
  }
  auto rows =
      queryWindow(db, sql, ordersWindow(fbID, start, end), database::makeArgs(fbID, unixSeconds(start), unixSeconds(end)));
  if (!rows) return base::Fail(rows.error().Wrap("client-demographics-table query: "));
  std::vector<std::pair<std::string, int64_t>> groups;
  int64_t total = 0;
  while (rows->Next()) {
    std::string name;
    int64_t n = 0;
    if (auto st = rows->Scan(name, n); !st) return base::Fail(st.error());
    groups.emplace_back(std::move(name), n);
    total += n;
  }
  ReportRows out;
  for (const auto& [name, n] : groups) {
    const double percent = total > 0 ? static_cast<double>(n) / static_cast<double>(total) * 100.0 : 0.0;
    out.push_back(ReportRow{{"group", name}, {"count", n}, {"percent", percent}});
  }
  return out;
}

base::Result<ReportRows> queryNewFamiliesKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                             const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                             std::string_view) {
  // A household's first visit lies in the range when it visited in the range and never before it:
  // the range's visits by the food bank and time, each checked against its household's earlier rows.
  // The check is a scalar subquery: a NOT EXISTS may be run as one pass over every food bank's rows
  // before the start, and a prepared statement keeps that choice for the next food bank.
  static const std::string sql =
      "SELECT COUNT(DISTINCT ph.familyID) FROM pointHistoryWindow ph JOIN family hh ON hh.id = ph.familyID "
      "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND ph.memberID IS NOT NULL "
      "AND hh.fbID = ph.foodbankID AND hh.deleted_at IS NULL AND (SELECT 1 FROM pointHistory p2 "
      "WHERE p2.familyID = ph.familyID AND p2.time < ? AND p2.memberID IS NOT NULL LIMIT 1) IS NULL";
  auto v = windowNumber(db, sql, ordersWindow(fbID, start, end),
                        database::makeArgs(fbID, unixSeconds(start), unixSeconds(end), unixSeconds(start)),
                        "new-families-kpi query: ");
  if (!v) return base::Fail(v.error());
  return ReportRows{ReportRow{{"value", *v}}};
}

base::Result<ReportRows> queryZeroVisitFamiliesKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                                   const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                   std::string_view) {
  // Households known by the range's end (their first row, a reset counting too) without a visit in it:
  // those known by the end, each found by its own (household, time) rows, less those that visited in
  // the range, read by the food bank and time (each of them is known by the end).
  static const std::string sql =
      "SELECT (SELECT COUNT(*) FROM family hh WHERE hh.fbID = ? AND hh.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM pointHistory ph WHERE ph.familyID = hh.id AND ph.time <= ?)) - "
      "(SELECT COUNT(DISTINCT ph.familyID) FROM pointHistoryWindow ph JOIN family hh ON hh.id = ph.familyID "
      "WHERE ph.foodbankID = ? AND ph.time BETWEEN ? AND ? AND ph.memberID IS NOT NULL "
      "AND hh.fbID = ph.foodbankID AND hh.deleted_at IS NULL)";
  auto v = windowNumber(db, sql, ordersWindow(fbID, start, end),
                        database::makeArgs(fbID, unixSeconds(end), fbID, unixSeconds(start), unixSeconds(end)),
                        "zero-visit-families-kpi query: ");
  if (!v) return base::Fail(v.error());
  return ReportRows{ReportRow{{"value", *v}}};
}

}  // namespace

void registerClientQueries(QueryMap& r) {
  r.emplace("clients-served-by-month-line", QueryFunc(queryClientsServedByMonth));
  r.emplace("unique-clients-kpi", QueryFunc(queryUniqueClientsKPI));
  r.emplace("client-demographics-table", QueryFunc(queryClientDemographicsTable));
}

void registerFamilyQueries(QueryMap& r) {
  r.emplace("new-families-kpi", QueryFunc(queryNewFamiliesKPI));
  r.emplace("zero-visit-families-kpi", QueryFunc(queryZeroVisitFamiliesKPI));
}

}  // namespace queries
