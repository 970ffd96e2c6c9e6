// Outbound transfers: what was sent away per bucket, destination type or destination, the total
// beside the period before, the share that went to chosen destination types, a summary, and the
// food flow of donations in, distributions out and transfers out.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

namespace {

// Runs aggregate statements over one shared subquery, transferRowsSQL, which is aliased t and
// reduces each transfer to a single row before anything is summed or counted. A query decodes its
// configuration, turns the accepted names into fixed SQL fragments, binds the remaining values as
// parameters and copies the result into report rows. Configuration errors return before the
// report's statements run. Placeholders bind by position, so the argument order must follow the
// order of the fragments in the finished text. No state is kept between calls beyond statement
// texts built once, and the registration step at the end ties each report key to its function.
constexpr std::string_view kOutboundConfigPrefix = "invalid outbound config: ";

// One row per live transfer of [start, end]: its weight in pounds (lines in base units times the
// item's weight, plus the extra weight) and the base units it sent. Placeholders F, start, end.
const std::string& transferRowsSQL() {
  // Left joins keep a transfer without lines, which then has its extra weight and 0 items. A line
  // without a pack definition counts with factor 1; a line whose item has no weight adds nothing
  // to the weight but still counts its units. Example: 3 packs of factor 12 at 0.5 kg plus 2 kg
  // extra give (18 + 2) * 2.20462 = 44.0924 lbs and an item_count of 36. Grouping by transfer is
  // what lets callers add the extra weight once rather than once per line.
  static const std::string sql =
      "SELECT ot.id, ot.destination_id, ot.created_at, "
      "(COALESCE(SUM(oti.quantity * COALESCE(pd.base_factor, 1) * i.weightKG), 0) + COALESCE(ot.extra_weight_kg, 0)) "
      "* 2.20462 AS weight_lbs, "
      "COALESCE(SUM(oti.quantity * COALESCE(pd.base_factor, 1)), 0) AS item_count "
      "FROM outbound_transfers ot LEFT JOIN outbound_transfer_items oti ON oti.transfer_id = ot.id "
      "LEFT JOIN items i ON i.id = oti.item_id LEFT JOIN pack_definitions pd ON pd.id = oti.pack_unit_id "
      "WHERE ot.foodbank_id = ? AND ot.created_at BETWEEN FROM_UNIXTIME(?) AND FROM_UNIXTIME(?) "
      "AND ot.deleted_at IS NULL GROUP BY ot.id, ot.destination_id, ot.created_at, ot.extra_weight_kg";
  return sql;
}

// An inner join on the alias t, so a transfer without a matching location drops out of the
// statements that use it, while the totals that leave it out still count that transfer. The
// leading space lets it follow the alias directly.
constexpr std::string_view kDestinationJoin = " JOIN outbound_locations ol ON ol.id = t.destination_id";

// The settings as read, with defaults filled in. The names are still unchecked here: each query
// validates those it uses, so a value one report refuses may pass unnoticed in another that
// ignores it.
struct outboundConfig {
  std::string Metric;
  std::string GroupBy;
  std::string Granularity;
  int64_t Limit = 10;
  std::vector<std::string> NumeratorTypes;
  std::string Denominator;
};

// Fails on the first field of the wrong type. Accepted text is not compared with the known
// metrics, groupings or destination types at this stage.
base::Result<outboundConfig> parseOutboundConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kOutboundConfigPrefix);
  if (!j) return base::Fail(j.error());
  outboundConfig c;
  // Ties a key and its default to the member that receives the value, so the four text settings
  // share one reading loop.
  struct Field {
    const char* key;
    const char* def;
    std::string* out;
  };
  for (const Field& f : {Field{"metric", "weight_lbs", &c.Metric}, Field{"group_by", "destination_type", &c.GroupBy},
                         Field{"granularity", "month", &c.Granularity},
                         Field{"denominator", "outbound_only", &c.Denominator}}) {
    auto v = configText(*j, f.key, f.def, kOutboundConfigPrefix);
    if (!v) return base::Fail(v.error());
    *f.out = std::move(*v);
  }
  auto limit = configInteger(*j, "limit", kOutboundConfigPrefix);
  if (!limit) return base::Fail(limit.error());
  // An absent or null limit becomes 10, and so does zero or a negative one: 0 and -5 both give 10,
  // while 25 stays 25.
  c.Limit = limit->value_or(10);
  if (c.Limit <= 0) c.Limit = 10;
  // Null is treated like an absent key. Entries keep their order and duplicates, and a single
  // entry that is not text fails the whole configuration.
  if (auto it = j->find("numerator_types"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Fail(fmt::format("{}field \"numerator_types\" is not a list", kOutboundConfigPrefix), "json");
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        return base::Fail(fmt::format("{}field \"numerator_types\" holds a value that is not a string",
                                      kOutboundConfigPrefix),
                          "json");
      }
      c.NumeratorTypes.push_back(v.get<std::string>());
    }
  }
  // Covers an explicit empty list as well as a missing one. diversionRate relies on this, since it
  // writes one placeholder per type and an empty IN () is not valid SQL.
  if (c.NumeratorTypes.empty()) c.NumeratorTypes = {"REDISTRIBUTION", "DIVERSION"};
  return c;
}

// Stops at the first unknown type. The comparison is exact, so "diversion" in lower case is
// refused.
base::Status validateNumeratorTypes(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    if (!isValidDestinationType(t)) return base::Fail(fmt::format("invalid destination type: {}", base::Quoted(t)));
  }
  return {};
}

// Maps a metric name to a fixed aggregate over t, so the configured text itself never enters the
// statement. COALESCE turns the NULL that SUM gives over no rows into 0; COUNT gives 0 by itself.
// COUNT(t.id) counts transfers, not lines, because t has one row per transfer.
base::Result<std::string> outboundMetricExpr(std::string_view metric) {
  if (metric == "weight_lbs") return std::string("COALESCE(SUM(t.weight_lbs), 0)");
  if (metric == "item_count") return std::string("COALESCE(SUM(t.item_count), 0)");
  if (metric == "transfer_count") return std::string("COUNT(t.id)");
  return base::Fail(fmt::format("unknown outbound metric: {}", base::Quoted(metric)));
}

// The pieces of a grouped statement that must agree with each other: the selected label, the join
// that supplies its columns, and the GROUP BY list. The label carries the backticked alias because
// GROUP is a reserved word.
struct outboundGroup {
  std::string label;
  std::string join;
  std::string columns;
};

// Gives nothing for any other name and leaves the caller to decide what that means: the month bar
// then accepts "none", the summary table "month". Grouping destinations by id as well as name
// keeps two that share a name on separate rows.
std::optional<outboundGroup> destinationGroup(std::string_view groupBy) {
  if (groupBy == "destination_type") return outboundGroup{"ol.type AS `group`", std::string(kDestinationJoin), "ol.type"};
  if (groupBy == "destination") {
    return outboundGroup{"ol.name AS `group`", std::string(kDestinationJoin), "ol.id, ol.name"};
  }
  return std::nullopt;
}

base::Error unknownGroupBy(std::string_view g) {
  return base::Error(fmt::format("unknown outbound group_by: {}", base::Quoted(g)));
}

// Follows the placeholder order of transferRowsSQL: food bank, start, end. orderRowsSQL takes the
// same three, so the distribution total uses it too.
database::Args spanArgs(int64_t fbID, const helpers::ZonedTime& a, const helpers::ZonedTime& b) {
  return database::makeArgs(fbID, unixSeconds(a), unixSeconds(b));
}

// Returns a row per bucket, or per bucket and group, and only for those with transfers; empty
// buckets are not filled in. Rows come in bucket order, with no order set among the groups of one
// bucket.
base::Result<ReportRows> queryOutboundByMonthBar(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                 const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                 std::string_view config) {
  auto c = parseOutboundConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = outboundMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  auto bucket = sqlBucketExprDatetime("t.created_at", c->Granularity);
  if (!bucket) return base::Fail(bucket.error());
  auto group = destinationGroup(c->GroupBy);
  if (!group && c->GroupBy != "none") return base::Fail(unknownGroupBy(c->GroupBy));
  // GROUP BY 1 refers to the bucket by position, since repeating its expression would repeat its
  // zone placeholder. That placeholder stands in the SELECT list, ahead of the subquery, so the
  // zone name is bound before the span.
  const std::string sql = fmt::format("SELECT {} AS month, {}{} AS value FROM ({}) t{} GROUP BY 1{} ORDER BY 1",
                                      *bucket, group ? group->label + ", " : "", *value, transferRowsSQL(),
                                      group ? group->join : "", group ? ", " + group->columns : "");
  auto rows = db.Query(sql, zoneName(foodbankLocation(ctx, db, fbID)), spanArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error().Wrap("outbound-by-month-bar query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string month, name;
    double v = 0;
    // The scan targets must match the selected columns, which are three with a grouping and two
    // without.
    base::Status st = group ? rows->Scan(month, name, v) : rows->Scan(month, v);
    // Handed on without a wrap. The registry's wrapper looks at the kind of this error to tell
    // whether a NULL bucket label came from missing time-zone tables.
    if (!st) return base::Fail(st.error());
    ReportRow r{{"month", month}, {"value", v}};
    if (group) r.Set("group", name);
    out.push_back(std::move(r));
  }
  return out;
}

// Always groups by type, whatever group_by says, and needs no zone because nothing is bucketed by
// time. A type without transfers in the range has no row.
base::Result<ReportRows> queryOutboundByDestinationTypePie(const logging::Context&, database::DB& db, int64_t fbID,
                                                           const helpers::ZonedTime& start,
                                                           const helpers::ZonedTime& end, std::string_view config) {
  auto c = parseOutboundConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = outboundMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  const std::string sql = fmt::format("SELECT ol.type AS name, {} AS value FROM ({}) t{} GROUP BY ol.type ORDER BY value DESC",
                                      *value, transferRowsSQL(), kDestinationJoin);
  auto rows = db.Query(sql, spanArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error().Wrap("outbound-by-destination-type-pie query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double v = 0;
    if (auto st = rows->Scan(name, v); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"name", name}, {"value", v}});
  }
  return out;
}

// The largest destinations by the chosen metric, each with its type. Destinations are told apart
// by id, so equal names can appear twice.
base::Result<ReportRows> queryOutboundByDestinationBar(const logging::Context&, database::DB& db, int64_t fbID,
                                                       const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                       std::string_view config) {
  auto c = parseOutboundConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = outboundMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  const std::string sql = fmt::format(
      "SELECT ol.name AS destination_name, ol.type AS destination_type, {} AS value FROM ({}) t{} "
      "GROUP BY ol.id, ol.name, ol.type ORDER BY value DESC LIMIT ?",
      *value, transferRowsSQL(), kDestinationJoin);
  // The limit is bound last because its placeholder follows the three inside the subquery.
  auto rows = db.Query(sql, spanArgs(fbID, start, end), c->Limit);
  if (!rows) return base::Fail(rows.error().Wrap("outbound-by-destination-bar query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name, type;
    double v = 0;
    if (auto st = rows->Scan(name, type, v); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"destination_name", name}, {"destination_type", type}, {"value", v}});
  }
  return out;
}

// Runs one statement text twice, changing only the bound span, so both figures are measured the
// same way. An aggregate without GROUP BY yields one row even when nothing was sent, and the value
// is then 0.
base::Result<ReportRows> queryTotalOutboundKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                               const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                               std::string_view config) {
  auto c = parseOutboundConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = outboundMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  const std::string sql = fmt::format("SELECT {} FROM ({}) t", *value, transferRowsSQL());
  auto current = singleNumber(db, sql, spanArgs(fbID, start, end), "total-outbound-kpi current: ");
  if (!current) return base::Fail(current.error());
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = singleNumber(db, sql, spanArgs(fbID, pStart, pEnd), "total-outbound-kpi previous: ");
  if (!previous) return base::Fail(previous.error());
  return ReportRows{ReportRow{{"value", *current}, {"previous_value", *previous}}};
}

// Sums pounds whatever metric is configured, because the rate divides weight by weight.
base::Result<double> outboundTotalWeight(database::DB& db, int64_t fbID, const helpers::ZonedTime& a,
                                         const helpers::ZonedTime& b, std::string_view prefix) {
  static const std::string sql = "SELECT COALESCE(SUM(t.weight_lbs), 0) FROM (" + transferRowsSQL() + ") t";
  return singleNumber(db, sql, spanArgs(fbID, a, b), prefix);
}

// Converts with the same factor as transferRowsSQL, so the result can be added to outbound pounds.
// Orders with a null weight are skipped by SUM. The window and the bound arguments must cover the
// same span, hence both are built from a and b.
base::Result<double> distributionTotalWeight(database::DB& db, int64_t fbID, const helpers::ZonedTime& a,
                                             const helpers::ZonedTime& b, std::string_view prefix) {
  static const std::string sql = "SELECT COALESCE(SUM(ow.weight_kg * 2.20462), 0) FROM (" + orderRowsSQL() + ") ow";
  return windowNumber(db, sql, ordersWindow(fbID, a, b), spanArgs(fbID, a, b), prefix);
}

// Keeps both weights beside the ratio because the report shows them too. The rate is a fraction,
// not a percentage, and is 0 when the denominator is 0, which avoids a division by zero.
struct rateParts {
  double numerator = 0;
  double denominator = 0;
  double rate() const { return denominator > 0 ? numerator / denominator : 0; }
};

// Computes the parts for one span; the caller runs it for the current and the prior period.
// Example: 300 lbs to the chosen types out of 400 lbs sent gives 0.75, and with 800 lbs of
// distributions in the denominator 300 / 1200 = 0.25.
base::Result<rateParts> diversionRate(database::DB& db, int64_t fbID, const helpers::ZonedTime& a,
                                      const helpers::ZonedTime& b, const outboundConfig& c) {
  std::string marks;
  // One placeholder per type: two types give "?, ?". A type listed twice does not count its
  // transfers twice, since IN only tests membership.
  for (size_t i = 0; i < c.NumeratorTypes.size(); ++i) marks += i == 0 ? "?" : ", ?";
  const std::string sql = fmt::format("SELECT COALESCE(SUM(t.weight_lbs), 0) FROM ({}) t{} WHERE ol.type IN ({})",
                                      transferRowsSQL(), kDestinationJoin, marks);
  database::Args args = spanArgs(fbID, a, b);
  // The types are appended after the span because the WHERE clause follows the subquery that holds
  // the first three placeholders.
  for (const auto& t : c.NumeratorTypes) args.emplace_back(t);
  rateParts p;
  auto num = singleNumber(db, sql, args, "diversion-rate numerator: ");
  if (!num) return base::Fail(num.error());
  p.numerator = *num;
  auto outbound = outboundTotalWeight(db, fbID, a, b, "diversion-rate denominator outbound: ");
  if (!outbound) return base::Fail(outbound.error());
  p.denominator = *outbound;
  // Only this exact value adds distributions; with any other text the denominator stays the
  // outbound weight alone.
  if (c.Denominator == "all_food_movement") {
    auto given = distributionTotalWeight(db, fbID, a, b, "diversion-rate denominator distributions: ");
    if (!given) return base::Fail(given.error());
    p.denominator += *given;
  }
  return p;
}

base::Result<ReportRows> queryOutboundDiversionRateKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                                       const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                       std::string_view config) {
  auto c = parseOutboundConfig(config);
  if (!c) return base::Fail(c.error());
  // Checked before any statement runs, so an unknown type gives an error instead of silently
  // matching no transfers.
  if (auto st = validateNumeratorTypes(c->NumeratorTypes); !st) {
    return base::Fail(st.error().Wrap("outbound-diversion-rate-kpi: "));
  }
  auto current = diversionRate(db, fbID, start, end, *c);
  if (!current) return base::Fail(current.error());
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = diversionRate(db, fbID, pStart, pEnd, *c);
  if (!previous) return base::Fail(previous.error());
  return ReportRows{ReportRow{{"rate", current->rate()},
                              {"numerator_weight_lbs", current->numerator},
                              {"denominator_weight_lbs", current->denominator},
                              {"previous_rate", previous->rate()},
                              {"denominator_type", c->Denominator},
                              {"selected_types", c->NumeratorTypes}}};
}

// Returns all three measures per group, heaviest first, so the configured metric and limit play no
// part. Accepts the destination groupings and "month", but not "none".
base::Result<ReportRows> queryOutboundSummaryTable(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                   const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                   std::string_view config) {
  auto c = parseOutboundConfig(config);
  if (!c) return base::Fail(c.error());
  auto group = destinationGroup(c->GroupBy);
  database::Args args;
  if (!group) {
    if (c->GroupBy != "month") return base::Fail(unknownGroupBy(c->GroupBy));
    auto bucket = sqlBucketExprDatetime("t.created_at", c->Granularity);
    if (!bucket) return base::Fail(bucket.error());
    // Time grouping reuses the same statement shape: no join, and "1" groups by the first selected
    // column, the bucket. Despite the name "month", the bucket's size follows the configured
    // granularity.
    group = outboundGroup{*bucket + " AS `group`", "", "1"};
    // Only the time grouping has a zone placeholder, and it comes first in the text. For
    // destination groupings args stays empty and the span alone is bound.
    args.emplace_back(zoneName(foodbankLocation(ctx, db, fbID)));
  }
  const std::string sql = fmt::format(
      "SELECT {}, COALESCE(SUM(t.weight_lbs), 0) AS weight_lbs, COALESCE(SUM(t.item_count), 0) AS item_count, "
      "COUNT(t.id) AS transfer_count FROM ({}) t{} GROUP BY {} ORDER BY weight_lbs DESC",
      group->label, transferRowsSQL(), group->join, group->columns);
  auto rows = db.Query(sql, args, spanArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error().Wrap("outbound-summary-table query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double weight = 0, items = 0;
    int64_t transfers = 0;
    if (auto st = rows->Scan(name, weight, items, transfers); !st) return base::Fail(st.error());
    out.push_back(
        ReportRow{{"group", name}, {"weight_lbs", weight}, {"item_count", items}, {"transfer_count", transfers}});
  }
  return out;
}

// Reads only the metric from its configuration, not the other outbound settings.
base::Result<ReportRows> queryFoodFlowKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                          const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                          std::string_view config) {
  constexpr std::string_view prefix = "food-flow-kpi: invalid config: ";
  auto j = decodeConfig(config, prefix);
  if (!j) return base::Fail(j.error());
  auto metric = configText(*j, "metric", "weight_lbs", prefix);
  if (!metric) return base::Fail(metric.error());
  // Narrower than outboundMetricExpr, which would also accept transfer_count; that count applies
  // to transfers alone and has no counterpart in the donation and distribution totals.
  if (*metric != "weight_lbs" && *metric != "item_count") {
    return base::Fail(
        fmt::format("food-flow-kpi: unsupported metric {} (use weight_lbs or item_count)", base::Quoted(*metric)));
  }
  auto flow = donationAndDistributionTotals(db, fbID, start, end, *metric, "food-flow-kpi");
  if (!flow) return base::Fail(flow.error());
  auto value = outboundMetricExpr(*metric);
  if (!value) return base::Fail(value.error());
  auto outbound = singleNumber(db, fmt::format("SELECT {} FROM ({}) t", *value, transferRowsSQL()),
                               spanArgs(fbID, start, end), "food-flow-kpi outbound: ");
  if (!outbound) return base::Fail(outbound.error());
  // The net is what came in less both ways out: 1000 in, 600 distributed and 150 transferred leave
  // 250. It goes negative when more left than arrived in the range.
  return ReportRows{ReportRow{{"donation_value", flow->donations},
                              {"distribution_value", flow->distributions},
                              {"outbound_value", *outbound},
                              {"net", flow->donations - flow->distributions - *outbound}}};
}

}  // namespace

// Keys must be unique across the families, because emplace leaves an existing entry in place and
// drops the new one. The registry wraps each function afterwards, so the plain functions are
// entered here.
void registerOutboundQueries(QueryMap& r) {
  r.emplace("outbound-by-month-bar", QueryFunc(queryOutboundByMonthBar));
  r.emplace("outbound-by-destination-type-pie", QueryFunc(queryOutboundByDestinationTypePie));
  r.emplace("outbound-by-destination-bar", QueryFunc(queryOutboundByDestinationBar));
  r.emplace("total-outbound-kpi", QueryFunc(queryTotalOutboundKPI));
  r.emplace("outbound-diversion-rate-kpi", QueryFunc(queryOutboundDiversionRateKPI));
  r.emplace("outbound-summary-table", QueryFunc(queryOutboundSummaryTable));
  r.emplace("food-flow-kpi", QueryFunc(queryFoodFlowKPI));
}

}  // namespace queries
