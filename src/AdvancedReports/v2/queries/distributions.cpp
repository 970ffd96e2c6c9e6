// Distributions: what households took home, as a trend, a total with the period before, and a
// summary per family group or time bucket.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

namespace {

// Report settings are turned into SQL here: the metric and grouping names select fixed fragments,
// which are placed around the shared order-rows subquery under the alias ow. The bar and line
// trends run through one common function, while the total and the summary table build their own
// statements from the same fragments. Arguments are bound by position, so a time bucket in the
// select list puts the zone name ahead of the food bank, start and end. An unknown name fails
// before any query is run.
constexpr std::string_view kDistConfigPrefix = "invalid distribution config: ";

struct distributionConfig {
  std::string Metric;
  std::string GroupBy;
  std::string Granularity;
};

// Every query here parses the same three settings, though not each of them uses all three. The
// indexes follow the order of the names in the list.
base::Result<distributionConfig> parseDistributionConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kDistConfigPrefix);
  if (!j) return base::Fail(j.error());
  distributionConfig c;
  auto texts =
      configTexts(*j, {{"metric", "weight_lbs"}, {"group_by", "program"}, {"granularity", "month"}}, kDistConfigPrefix);
  if (!texts) return base::Fail(texts.error());
  c.Metric = std::move((*texts)[0]);
  c.GroupBy = std::move((*texts)[1]);
  c.Granularity = std::move((*texts)[2]);
  return c;
}

base::Result<std::string> distMetricParts(std::string_view metric) {
  if (metric == "weight_lbs") return std::string("COALESCE(SUM(ow.weight_kg * 2.20462), 0)");
  if (metric == "item_count") return std::string("COALESCE(SUM(ow.item_count), 0)");
  if (metric == "household_count") return std::string("COUNT(DISTINCT ow.familyID)");
  return base::Fail(fmt::format("unknown distribution metric: {}", base::Quoted(metric)));
}

// SQL pieces for one grouping. A default-constructed value means no grouping, and callers add the
// commas between these pieces and their own columns.
struct groupParts {
  std::string label;    // "<expr> AS `group`", empty when ungrouped
  std::string columns;  // GROUP BY columns
  std::string joins;    // joined to the order rows
  bool grouped() const { return !label.empty(); }
};

// The left joins keep households without a group under 'No Group'. A household in two groups has
// its orders listed under both, so 10 kg shows as 10 kg in each and the groups can add up to more
// than the ungrouped total. Grouping by id as well as name keeps groups of the same name apart.
base::Result<groupParts> distGroupParts(std::string_view groupBy) {
  if (groupBy == "program") {
    return groupParts{"COALESCE(fg.name, 'No Group') AS `group`", "fg.id, fg.name",
                      " JOIN family gf ON gf.id = ow.familyID"
                      " LEFT JOIN familyGroupJoin fgj ON fgj.familyID = ow.familyID"
                      " LEFT JOIN family_groups fg ON fg.id = fgj.groupID"};
  }
  // Orders carry no location, so a location grouping comes out as the ungrouped figures.
  if (groupBy == "none" || groupBy == "month" || groupBy == "location" || groupBy.empty()) return groupParts{};
  return base::Fail(fmt::format("unknown distribution group_by: {}", base::Quoted(groupBy)));
}

// Shared by the bar and line charts. All three names are resolved to SQL first, so a wrong one
// returns an error without touching the order rows.
base::Result<ReportRows> runDistributionsByMonth(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                 const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                 std::string_view metric, std::string_view groupBy,
                                                 std::string_view granularity) {
  auto value = distMetricParts(metric);
  if (!value) return base::Fail(value.error());
  auto group = distGroupParts(groupBy);
  if (!group) return base::Fail(group.error());
  auto bucket = sqlBucketExpr("ow.time", granularity);
  if (!bucket) return base::Fail(bucket.error());

  // Ungrouped, this selects month and value; grouped, the group column sits between them and its
  // columns join the GROUP BY. Only the month is ordered, so the order of groups within a month is
  // not fixed.
  const std::string sql =
      fmt::format("SELECT {} AS month, {}{} AS value FROM ({}) ow{} GROUP BY month{} ORDER BY month", *bucket,
                  group->grouped() ? group->label + ", " : "", *value, orderRowsSQL(), group->joins,
                  group->grouped() ? ", " + group->columns : "");
  // The zone name comes first because the bucket expression stands in the select list, ahead of
  // the subquery that takes the food bank and the range.
  auto rows = queryWindow(db, sql, ordersWindow(fbID, start, end),
                          database::makeArgs(zoneName(foodbankLocation(ctx, db, fbID)), fbID, unixSeconds(start),
                                             unixSeconds(end)));
  if (!rows) return base::Fail(rows.error().Wrap("distributions-by-month query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string month;
    std::string name;
    double v = 0;
    // The scan targets must match the selected columns in number and order, so the grouped case
    // reads one more.
    base::Status st = group->grouped() ? rows->Scan(month, name, v) : rows->Scan(month, v);
    if (!st) return base::Fail(st.error());
    ReportRow r{{"month", month}, {"value", v}};
    if (group->grouped()) r.Set("group", name);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<ReportRows> queryDistributionsByMonthBar(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                      const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                      std::string_view config) {
  auto c = parseDistributionConfig(config);
  if (!c) return base::Fail(c.error());
  return runDistributionsByMonth(ctx, db, fbID, start, end, c->Metric, c->GroupBy, c->Granularity);
}

// Passes "none" in place of the configured grouping, giving a single series. An unknown group_by
// therefore fails the bar chart but goes unnoticed here.
base::Result<ReportRows> queryDistributionsByMonthLine(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                       const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                       std::string_view config) {
  auto c = parseDistributionConfig(config);
  if (!c) return base::Fail(c.error());
  return runDistributionsByMonth(ctx, db, fbID, start, end, c->Metric, "none", c->Granularity);
}

// Uses only the metric. Without a time bucket there is no zone argument, and the statement returns
// a single number.
base::Result<ReportRows> queryTotalDistributionsKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                                    const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                    std::string_view config) {
  auto c = parseDistributionConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = distMetricParts(c->Metric);
  if (!value) return base::Fail(value.error());
  const std::string sql = fmt::format("SELECT {} AS value FROM ({}) ow", *value, orderRowsSQL());
  // Runs the same statement for both periods, so the two figures differ only in their range. The
  // prefix tells which of them failed.
  auto total = [&](const helpers::ZonedTime& from, const helpers::ZonedTime& to, std::string_view prefix) {
    return windowNumber(db, sql, ordersWindow(fbID, from, to),
                        database::makeArgs(fbID, unixSeconds(from), unixSeconds(to)), prefix);
  };
  auto current = total(start, end, "total-distributions-kpi current: ");
  if (!current) return base::Fail(current.error());
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = total(pStart, pEnd, "total-distributions-kpi previous: ");
  if (!previous) return base::Fail(previous.error());
  return ReportRows{ReportRow{{"value", *current}, {"previous_value", *previous}}};
}

// Returns weight, items and households together, so the configured metric is not read and a wrong
// one is not reported.
base::Result<ReportRows> queryDistributionsSummaryTable(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                        const helpers::ZonedTime& start,
                                                        const helpers::ZonedTime& end, std::string_view config) {
  auto c = parseDistributionConfig(config);
  if (!c) return base::Fail(c.error());
  auto group = distGroupParts(c->GroupBy);
  if (!group) return base::Fail(group.error());
  database::Args args;
  std::string label = group->label;
  std::string columns = group->columns;
  // Without a family group the time bucket takes the group's place. Its size comes from the
  // granularity alone: group_by "month" with another granularity still follows the latter.
  if (!group->grouped()) {
    auto bucket = sqlBucketExpr("ow.time", c->Granularity);
    if (!bucket) return base::Fail(bucket.error());
    // The backticks are needed because GROUP is a reserved word in SQL.
    label = *bucket + " AS `group`";
    columns = "`group`";
    // Must be added before the other arguments, since the bucket's placeholder is the first in the
    // statement. When grouped by program there is no such placeholder and nothing is added.
    args.emplace_back(zoneName(foodbankLocation(ctx, db, fbID)));
  }
  // Rows are ordered by weight, heaviest first, for time buckets too, so they do not come out in
  // date order.
  const std::string sql = fmt::format(
      "SELECT {}, COALESCE(SUM(ow.weight_kg * 2.20462), 0) AS weight_lbs, COALESCE(SUM(ow.item_count), 0) AS "
      "item_count, COUNT(DISTINCT ow.familyID) AS household_count FROM ({}) ow{} GROUP BY {} ORDER BY weight_lbs "
      "DESC",
      label, orderRowsSQL(), group->joins, columns);
  // These three fill the subquery's placeholders, in this order, after the zone name if there is
  // one.
  args.insert(args.end(), {database::Value(fbID), database::Value(unixSeconds(start)), database::Value(unixSeconds(end))});
  auto rows = queryWindow(db, sql, ordersWindow(fbID, start, end), std::move(args));
  if (!rows) return base::Fail(rows.error().Wrap("distributions-summary-table query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double weight = 0;
    double items = 0;
    int64_t households = 0;
    if (auto st = rows->Scan(name, weight, items, households); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"group", name}, {"weight_lbs", weight}, {"item_count", items},
                            {"household_count", households}});
  }
  return out;
}

}  // namespace

// Both trend names lead to the same shared function and differ only in whether the configured
// grouping is used.
void registerDistributionQueries(QueryMap& r) {
  r.emplace("distributions-by-month-bar", QueryFunc(queryDistributionsByMonthBar));
  r.emplace("distributions-by-month-line", QueryFunc(queryDistributionsByMonthLine));
  r.emplace("total-distributions-kpi", QueryFunc(queryTotalDistributionsKPI));
  r.emplace("distributions-summary-table", QueryFunc(queryDistributionsSummaryTable));
}

}  // namespace queries
