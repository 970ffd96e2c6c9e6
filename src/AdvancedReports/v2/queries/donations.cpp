// Donations: what came in per bucket (with the period before on the line), the top donors, the
// total beside the period before, and a summary per type, donor or bucket.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

namespace {

// Answers the donation reports, each from one or two SQL statements over the donations table. A
// query parses its JSON config, turns the metric and group_by names into fixed SQL fragments,
// splices these into a statement, and copies the result into ReportRows. Only text built here or
// by sqlBucketExpr goes into the statement; ids, times, the zone and the limit are bound as
// arguments, so their order must follow the placeholders. Failures at any step return at once as a
// failed Result. registerDonationQueries ties the queries to their report names.
constexpr std::string_view kDonationConfigPrefix = "invalid donation config: ";
constexpr std::string_view kDonationRows = "FROM donations d";
// BETWEEN takes in both ends, so a donation stamped exactly at the end second counts. The three
// placeholders are filled by donationArgs, in this order.
constexpr std::string_view kDonationsInPeriod = "d.foodbankID = ? AND d.unixTime BETWEEN ? AND ?";

struct donationConfig {
  std::string Metric;
  std::string GroupBy;
  std::string Granularity;
  bool ShowComparison = false;
  int64_t Limit = 10;
};

// Fills the absent fields with defaults but does not check the names: an unknown metric, group_by
// or granularity fails later, in the function that turns it into SQL, and only in the queries that
// use that field.
base::Result<donationConfig> parseDonationConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kDonationConfigPrefix);
  if (!j) return base::Fail(j.error());
  donationConfig c;
  auto texts =
      configTexts(*j, {{"metric", "weight_lbs"}, {"group_by", "category"}, {"granularity", "month"}},
                  kDonationConfigPrefix);
  if (!texts) return base::Fail(texts.error());
  // The texts come back in the order they were asked for, so these indexes must change together
  // with the list above.
  c.Metric = std::move((*texts)[0]);
  c.GroupBy = std::move((*texts)[1]);
  c.Granularity = std::move((*texts)[2]);
  auto show = configBool(*j, "show_comparison", kDonationConfigPrefix);
  if (!show) return base::Fail(show.error());
  c.ShowComparison = show->value_or(false);
  auto limit = configInteger(*j, "limit", kDonationConfigPrefix);
  if (!limit) return base::Fail(limit.error());
  c.Limit = limit->value_or(10);
  // Zero and negative limits fall back to the default as well: 0 and -5 both become 10, while 25
  // stays 25.
  if (c.Limit <= 0) c.Limit = 10;
  return c;
}

// The name only selects one of three fixed strings and never enters the SQL itself. SUM over no
// rows is NULL, which COALESCE turns into 0; COUNT gives 0 by itself. A donation of 10 kg counts
// as 22.0462 under weight_lbs.
base::Result<std::string> donationMetricExpr(std::string_view metric) {
  if (metric == "weight_lbs") return std::string("COALESCE(SUM(d.weightKG * 2.20462), 0)");
  if (metric == "item_count") return std::string("CAST(COUNT(d.id) AS DECIMAL(15,2))");
  if (metric == "monetary_value") return std::string("COALESCE(SUM(d.dollarValue), 0)");
  return base::Fail(fmt::format("unknown donation metric: {}", base::Quoted(metric)));
}

// The SQL pieces of one grouping: the label to select, the join it needs and the GROUP BY columns.
// An empty label means no grouping, and the other two are then empty too. The join starts with a
// space because it is appended straight after the FROM text.
struct donationGroup {
  std::string label;
  std::string join;
  std::string columns;
  bool grouped() const { return !label.empty(); }
};

// The LEFT JOINs keep donations without a matching donor or category and label them 'Unknown'.
// Grouping by id as well as name keeps two donors of the same name apart. "category" and "source"
// give the same pieces, and "month" counts as ungrouped because the caller supplies the time
// bucket.
base::Result<donationGroup> donationGroupParts(std::string_view groupBy) {
  if (groupBy == "donor") {
    return donationGroup{"COALESCE(dn.name, 'Unknown') AS `group`", " LEFT JOIN donars dn ON dn.id = d.donarID",
                         "dn.id, dn.name"};
  }
  if (groupBy == "category" || groupBy == "source") {
    return donationGroup{"COALESCE(dc.name, 'Unknown') AS `group`",
                         " LEFT JOIN donationCatagory dc ON dc.id = d.donationType", "dc.id, dc.name"};
  }
  if (groupBy == "none" || groupBy == "month" || groupBy.empty()) return donationGroup{};
  return base::Fail(fmt::format("unknown group_by: {}", base::Quoted(groupBy)));
}

database::Args donationArgs(int64_t fbID, const helpers::ZonedTime& start, const helpers::ZonedTime& end) {
  return database::makeArgs(fbID, unixSeconds(start), unixSeconds(end));
}

// Runs one period and tags each row with the period name unless that is empty. Buckets without
// donations yield no row.
base::Result<ReportRows> runDonationsByMonth(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                             const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                             std::string_view period, const donationConfig& c) {
  auto value = donationMetricExpr(c.Metric);
  if (!value) return base::Fail(value.error());
  auto group = donationGroupParts(c.GroupBy);
  if (!group) return base::Fail(group.error());
  auto bucket = sqlBucketExpr("d.unixTime", c.Granularity);
  if (!bucket) return base::Fail(bucket.error());
  // With group_by "donor" this reads SELECT bucket AS month, donor label, value FROM donations
  // with the donor join, GROUP BY 1, dn.id, dn.name; ungrouped, the label, the join and the extra
  // columns vanish and GROUP BY 1 remains. The 1 stands for the bucket, the first selected column.
  const std::string sql = fmt::format("SELECT {} AS month, {}{} AS value {}{} WHERE {} GROUP BY 1{} ORDER BY 1",
                                      *bucket, group->grouped() ? group->label + ", " : "", *value, kDonationRows,
                                      group->join, kDonationsInPeriod, group->grouped() ? ", " + group->columns : "");
  // The bucket expression stands in the SELECT, ahead of the WHERE, so its zone argument must come
  // before the food bank and the times.
  auto rows = db.Query(sql, zoneName(foodbankLocation(ctx, db, fbID)), donationArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error().Wrap("donations-by-month query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string month;
    std::string name;
    double v = 0;
    // The number of targets must match the selected columns: three with a group label, two
    // without.
    base::Status st = group->grouped() ? rows->Scan(month, name, v) : rows->Scan(month, v);
    if (!st) return base::Fail(st.error());
    ReportRow r{{"month", month}, {"value", v}};
    if (group->grouped()) r.Set("group", name);
    if (!period.empty()) r.Set("period", std::string(period));
    out.push_back(std::move(r));
  }
  return out;
}

// The show_comparison field is parsed here too but has no effect on the bars.
base::Result<ReportRows> queryDonationsByMonthBar(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                  const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                  std::string_view config) {
  auto c = parseDonationConfig(config);
  if (!c) return base::Fail(c.error());
  return runDonationsByMonth(ctx, db, fbID, start, end, "", *c);
}

base::Result<ReportRows> queryDonationsByMonthLine(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                   const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                   std::string_view config) {
  auto c = parseDonationConfig(config);
  if (!c) return base::Fail(c.error());
  if (!c->ShowComparison) return runDonationsByMonth(ctx, db, fbID, start, end, "", *c);
  // The comparison draws one line per period and pairs their points by position, so both periods
  // run ungrouped; the group_by is still checked.
  if (auto group = donationGroupParts(c->GroupBy); !group) return base::Fail(group.error());
  donationConfig whole = *c;
  // This makes donationGroupParts return empty pieces, so each period gets one row per bucket.
  whole.GroupBy = "none";
  auto current = runDonationsByMonth(ctx, db, fbID, start, end, "current", whole);
  if (!current) return current;
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = runDonationsByMonth(ctx, db, fbID, pStart, pEnd, "previous", whole);
  if (!previous) return previous;
  // The rows of the current period come first, then those of the previous one, each run in bucket
  // order. The period cell is what tells them apart.
  current->insert(current->end(), std::make_move_iterator(previous->begin()), std::make_move_iterator(previous->end()));
  return current;
}

// Uses only the metric and the limit of the config. Donations with no matching donor share a NULL
// id and so form a single 'Unknown' line, which takes one of the limited places like any other
// donor.
base::Result<ReportRows> queryTopDonors(const logging::Context&, database::DB& db, int64_t fbID,
                                        const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                        std::string_view config) {
  auto c = parseDonationConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = donationMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  const std::string sql = fmt::format(
      "SELECT COALESCE(dn.name, 'Unknown') AS donor_name, {} AS value {} LEFT JOIN donars dn ON dn.id = d.donarID "
      "WHERE {} GROUP BY dn.id, dn.name ORDER BY value DESC LIMIT ?",
      *value, kDonationRows, kDonationsInPeriod);
  // LIMIT is the last placeholder in the statement, so its value goes last.
  auto rows = db.Query(sql, donationArgs(fbID, start, end), c->Limit);
  if (!rows) return base::Fail(rows.error().Wrap("top-donors-bar query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double v = 0;
    if (auto st = rows->Scan(name, v); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"donor_name", name}, {"value", v}});
  }
  return out;
}

// Runs the same statement twice with different bounds. Without a GROUP BY the aggregate gives
// exactly one row, so a period with no donations reads as 0 rather than as a missing value.
base::Result<ReportRows> queryTotalDonationsKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                                const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                std::string_view config) {
  auto c = parseDonationConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = donationMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  const std::string sql = fmt::format("SELECT {} AS value {} WHERE {}", *value, kDonationRows, kDonationsInPeriod);
  auto current = singleNumber(db, sql, donationArgs(fbID, start, end), "total-donations-kpi current: ");
  if (!current) return base::Fail(current.error());
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = singleNumber(db, sql, donationArgs(fbID, pStart, pEnd), "total-donations-kpi previous: ");
  if (!previous) return base::Fail(previous.error());
  return ReportRows{ReportRow{{"value", *current}, {"previous_value", *previous}}};
}

// Selects all three measures whatever metric the config names. The group is a donor or category,
// or a time bucket when the config asks for no grouping.
base::Result<ReportRows> queryDonationsSummaryTable(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                    const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                    std::string_view config) {
  auto c = parseDonationConfig(config);
  if (!c) return base::Fail(c.error());
  auto group = donationGroupParts(c->GroupBy);
  if (!group) return base::Fail(group.error());
  database::Args args;
  if (!group->grouped()) {
    auto bucket = sqlBucketExpr("d.unixTime", c->Granularity);
    if (!bucket) return base::Fail(bucket.error());
    // The bucket takes the place of the missing group label, and GROUP BY 1 then refers to it as
    // the first selected column.
    group->label = *bucket + " AS `group`";
    group->columns = "1";
    // Only the bucket expression has a zone placeholder, so the argument is added only in this
    // branch. With a donor or category grouping args stays empty and the statement takes just the
    // three period arguments.
    args.emplace_back(zoneName(foodbankLocation(ctx, db, fbID)));
  }
  const std::string sql = fmt::format(
      "SELECT {}, COALESCE(SUM(d.weightKG * 2.20462), 0) AS weight_lbs, CAST(COUNT(d.id) AS DECIMAL(15,2)) AS "
      "item_count, COALESCE(SUM(d.dollarValue), 0) AS monetary_value {}{} WHERE {} GROUP BY {} ORDER BY weight_lbs DESC",
      group->label, kDonationRows, group->join, kDonationsInPeriod, group->columns);
  auto rows = db.Query(sql, args, donationArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error().Wrap("donations-summary-table query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double weight = 0, items = 0, money = 0;
    if (auto st = rows->Scan(name, weight, items, money); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"group", name}, {"weight_lbs", weight}, {"item_count", items}, {"monetary_value", money}});
  }
  return out;
}

}  // namespace

// A failure of the donors table carries the same "top-donors-bar query" text as the bar, since
// both names lead to one function.
void registerDonationQueries(QueryMap& r) {
  r.emplace("donations-by-month-bar", QueryFunc(queryDonationsByMonthBar));
  r.emplace("donations-by-month-line", QueryFunc(queryDonationsByMonthLine));
  // The bar and the table of top donors run one query.
  const QueryFunc topDonors(queryTopDonors);
  r.emplace("top-donors-bar", topDonors);
  r.emplace("top-donors-table", topDonors);
  r.emplace("total-donations-kpi", QueryFunc(queryTotalDonationsKPI));
  r.emplace("donations-summary-table", QueryFunc(queryDonationsSummaryTable));
}

}  // namespace queries
