// Stock and what food amounts to: stock at the range's end in slices, in total and as a table
// (rewound through the transaction log), the meals the period's distributions make, and donations
// set against distributions.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

namespace {

// Answers the stock reports and compares food coming in with food going out. The stock queries
// wrap the statement from inventoryRowsSQL as a subquery named c, aggregate its qty, weight_kg and
// grp columns, and bind stockArgs; they look only at the end of the range. The meals and flow
// figures instead cover the whole range and read orders through windowNumber.
// donationAndDistributionTotals has external linkage, while the queries are reached through
// registerInventoryQueries.
constexpr std::string_view kInventoryConfigPrefix = "invalid inventory config: ";
// The same figure is written out in the SQL of queryMealsProvidedKPI, so the two must change
// together.
constexpr double kDefaultKgPerMeal = 0.453592;

struct inventoryConfig {
  std::string Metric;
  std::string GroupBy;
};

// Supplies defaults for absent fields but leaves the names unchecked; inventoryMetricExpr and
// inventoryRowsSQL reject unknown ones.
base::Result<inventoryConfig> parseInventoryConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kInventoryConfigPrefix);
  if (!j) return base::Fail(j.error());
  auto metric = configText(*j, "metric", "weight_lbs", kInventoryConfigPrefix);
  if (!metric) return base::Fail(metric.error());
  auto group = configText(*j, "group_by", "category", kInventoryConfigPrefix);
  if (!group) return base::Fail(group.error());
  return inventoryConfig{std::move(*metric), std::move(*group)};
}

// These expressions rely on the alias c and on the qty and weight_kg columns that inventoryRowsSQL
// selects. Ten units of 0.5 kg give 11.0231 under weight_lbs and 10 under item_count. COALESCE
// turns the NULL sum of an empty stock into 0.
base::Result<std::string> inventoryMetricExpr(std::string_view metric) {
  if (metric == "weight_lbs") return std::string("COALESCE(SUM(c.qty * c.weight_kg * 2.20462), 0)");
  if (metric == "item_count") return std::string("COALESCE(SUM(c.qty), 0)");
  // Stock carries no value per unit; the value of a stock in money is 0 until it does.
  if (metric == "monetary_value") return std::string("0.0");
  return base::Fail(fmt::format("unknown inventory metric: {}", base::Quoted(metric)));
}

// The stock of every live item pool and lot at the instant E, in base units, each under its label;
// placeholders E, F, E, F. Quantities are rewound by the log's later changes and never go below 0.
// An item pool's rewind names the food bank and reads the item's own rows through the (food bank,
// item, time) index; a lot's reads the lot's own rows since E through its (lot, time) index. A
// food bank term there would let the planner walk the whole food bank's log for each lot.
base::Result<std::string> inventoryRowsSQL(std::string_view groupBy) {
  std::string poolLabel, lotLabel, groupJoin;
  if (groupBy == "category") {
    // Pools and lots of an item share the label of its item group, and an item in no group falls
    // under 'Uncategorized'.
    poolLabel = lotLabel = "COALESCE(ig.Name, 'Uncategorized')";
    // An item that belongs to two groups comes out once per group, so its quantity counts in full
    // in both slices and the slices can add up to more than the stock.
    groupJoin =
        " LEFT JOIN item_itemGroups_JoinTable ij ON ij.itemID = i.id LEFT JOIN itemGroups ig ON ig.id = ij.itemGroupID";
  } else if (groupBy == "location") {
    // Item pools have no location of their own and share one fixed label, while lots use their
    // stored location. No join is needed, so groupJoin stays empty and no row is multiplied.
    poolLabel = "'Active'";
    lotLabel = "l.location";
  } else {
    return base::Fail(fmt::format("unknown inventory group_by: {}", base::Quoted(groupBy)));
  }
  // To rewind, the changes logged after E are subtracted from today's quantity: 40 now with later
  // changes of +15 and -5 means 30 at E. A change logged exactly at E still belongs to the stock.
  // A lot is rewound and floored at 0 in its own units and only then multiplied by its pack
  // factor, so 3 packs of 12 count as 36; without a pack definition the factor is 1. UNION ALL
  // matters because two lots can yield identical rows, which a plain UNION would merge. {2} puts
  // the same join into both halves.
  return fmt::format(
      "SELECT i.id AS itemID, i.weightKG AS weight_kg, {0} AS grp, "
      "GREATEST(i.currentInventory - COALESCE((SELECT SUM(t.change_amount) FROM inventory_transactions t "
      "WHERE t.foodbank_id = i.fbID AND t.item_id = i.id AND t.location_id IS NULL "
      "AND t.created_at > FROM_UNIXTIME(?)), 0), 0) AS qty "
      "FROM items i{2} WHERE i.fbID = ? AND i.deletedAt = 0 "
      "UNION ALL "
      "SELECT i.id, i.weightKG, {1}, "
      "GREATEST(l.qty - COALESCE((SELECT SUM(t.change_amount) FROM inventory_transactions t "
      "WHERE t.location_id = l.id AND t.created_at > FROM_UNIXTIME(?)), 0), 0) "
      "* COALESCE(pd.base_factor, 1) "
      "FROM inventory l JOIN items i ON i.id = l.itemID AND i.deletedAt = 0 "
      "LEFT JOIN pack_definitions pd ON pd.id = l.pack_unit_id{2} WHERE l.FoodBankID = ? AND l.deleted_at IS NULL",
      poolLabel, lotLabel, groupJoin);
}

// Both halves of the union get the same instant, so pools and lots are rewound to the same second.
// The order must follow the placeholders in inventoryRowsSQL.
database::Args stockArgs(int64_t fbID, const helpers::ZonedTime& end) {
  const int64_t e = unixSeconds(end);
  return database::makeArgs(e, fbID, e, fbID);
}

// The start of the range is ignored because stock is a level at one moment, not a flow. Despite
// the name, the slices can also be locations, as group_by says.
base::Result<ReportRows> queryInventoryByCategory(const logging::Context&, database::DB& db, int64_t fbID,
                                                  const helpers::ZonedTime&, const helpers::ZonedTime& end,
                                                  std::string_view config) {
  auto c = parseInventoryConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = inventoryMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  auto stock = inventoryRowsSQL(c->GroupBy);
  if (!stock) return base::Fail(stock.error());
  const std::string sql =
      fmt::format("SELECT c.grp AS name, {} AS value FROM ({}) c GROUP BY c.grp ORDER BY value DESC", *value, *stock);
  auto rows = db.Query(sql, stockArgs(fbID, end));
  if (!rows) return base::Fail(rows.error().Wrap("inventory-by-category-pie query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double v = 0;
    if (auto st = rows->Scan(name, v); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"name", name}, {"value", v}});
  }
  return out;
}

// The group_by of the config is parsed but not used. With 10 units of an item that sits in two
// groups, a sum over the category rows would give 20, while the location rows give 10.
base::Result<ReportRows> queryCurrentInventoryKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                                  const helpers::ZonedTime&, const helpers::ZonedTime& end,
                                                  std::string_view config) {
  auto c = parseInventoryConfig(config);
  if (!c) return base::Fail(c.error());
  auto value = inventoryMetricExpr(c->Metric);
  if (!value) return base::Fail(value.error());
  // Counted by location, where every unit has exactly one label.
  auto stock = inventoryRowsSQL("location");
  if (!stock) return base::Fail(stock.error());
  const std::string sql = fmt::format("SELECT {} AS value FROM ({}) c", *value, *stock);
  auto v = singleNumber(db, sql, stockArgs(fbID, end), "current-inventory-kpi query: ");
  if (!v) return base::Fail(v.error());
  return ReportRows{ReportRow{{"value", *v}}};
}

// Shows weight and count side by side, so the metric in the config plays no part; only group_by
// does.
base::Result<ReportRows> queryInventoryStatusTable(const logging::Context&, database::DB& db, int64_t fbID,
                                                   const helpers::ZonedTime&, const helpers::ZonedTime& end,
                                                   std::string_view config) {
  auto c = parseInventoryConfig(config);
  if (!c) return base::Fail(c.error());
  auto stock = inventoryRowsSQL(c->GroupBy);
  if (!stock) return base::Fail(stock.error());
  const std::string sql = fmt::format(
      "SELECT c.grp, COALESCE(SUM(c.qty * c.weight_kg * 2.20462), 0) AS weight_lbs, COALESCE(SUM(c.qty), 0) AS "
      "item_count FROM ({}) c GROUP BY c.grp ORDER BY weight_lbs DESC",
      *stock);
  auto rows = db.Query(sql, stockArgs(fbID, end));
  if (!rows) return base::Fail(rows.error().Wrap("inventory-status-table query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double weight = 0, items = 0;
    if (auto st = rows->Scan(name, weight, items); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"group", name}, {"weight_lbs", weight}, {"item_count", items}});
  }
  return out;
}

// Takes no settings from the config. The weight handed out in each period is divided by the food
// bank's weight per meal.
base::Result<ReportRows> queryMealsProvidedKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                               const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                               std::string_view) {
  double kgPerMeal = kDefaultKgPerMeal;
  // Three cases lead to the default: a NULL column through COALESCE, a missing food bank row
  // through ErrNoRows below, and a zero or negative value through the check after that. Other
  // database errors end the query.
  if (auto st = db.QueryRow("SELECT COALESCE(kg_per_meal, 0.453592) FROM foodbank WHERE id = ?", fbID).Scan(kgPerMeal);
      !st) {
    if (!st.error().Is(database::ErrNoRows.kind)) {
      return base::Fail(st.error().Wrap("meals-provided-kpi: failed to fetch kg_per_meal: "));
    }
    kgPerMeal = kDefaultKgPerMeal;
  }
  // Keeps the divisor of both results positive.
  if (kgPerMeal <= 0) kgPerMeal = kDefaultKgPerMeal;
  // Built once, on the first call, and reused after that; the food bank and the times are bound on
  // each run, so the text stays the same.
  static const std::string sql = "SELECT COALESCE(SUM(ow.weight_kg), 0) FROM (" + orderRowsSQL() + ") ow";
  // The window and the bound arguments are made from the same start and end, and the call for the
  // previous period repeats the pair with its own bounds. Both must move together.
  auto current = windowNumber(db, sql, ordersWindow(fbID, start, end),
                              database::makeArgs(fbID, unixSeconds(start), unixSeconds(end)),
                              "meals-provided-kpi current: ");
  if (!current) return base::Fail(current.error());
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = windowNumber(db, sql, ordersWindow(fbID, pStart, pEnd),
                               database::makeArgs(fbID, unixSeconds(pStart), unixSeconds(pEnd)),
                               "meals-provided-kpi previous: ");
  if (!previous) return base::Fail(previous.error());
  // Both periods use the present weight per meal: at 0.5 kg, 100 kg now and 80 kg before give 200
  // and 160 meals.
  return ReportRows{ReportRow{{"value", *current / kgPerMeal}, {"previous_value", *previous / kgPerMeal}}};
}

}  // namespace

// Adds up both flows over the same half-open range, so a record stamped exactly at the end belongs
// to neither side. The metric picks a pair of statements, and an unknown one fails before any
// query runs. The prefix goes in front of error texts to show which report asked.
base::Result<flowTotals> donationAndDistributionTotals(database::DB& db, int64_t fbID, const helpers::ZonedTime& start,
                                                       const helpers::ZonedTime& end, std::string_view metric,
                                                       std::string_view prefix) {
  std::string donations, distributions;
  if (metric == "weight_lbs") {
    donations = "SELECT COALESCE(SUM(d.weightKG * 2.20462), 0) FROM donations d WHERE d.foodbankID = ? AND "
                "d.unixTime >= ? AND d.unixTime < ?";
    // Orders carry their weight in kilograms through orderRowsSQL, so both sides are converted
    // with the same factor and their difference is in one unit.
    distributions = "SELECT COALESCE(SUM(ow.weight_kg * 2.20462), 0) FROM (" + orderRowsSQL() + ") ow";
  } else if (metric == "item_count") {
    donations = "SELECT CAST(COUNT(d.id) AS DECIMAL(15,2)) FROM donations d WHERE d.foodbankID = ? AND "
                "d.unixTime >= ? AND d.unixTime < ?";
    // Every line handed out by the food bank's households in the half-open range.
    distributions = "SELECT COALESCE(SUM(th.qty), 0) FROM pointHistoryWindow ph "
                    "JOIN family f ON f.id = ph.familyID JOIN transaction_history th ON th.pointHistoryID = ph.id WHERE ph.foodbankID = ? AND ph.time >= ? "
                    "AND ph.time < ? AND f.fbID = ph.foodbankID";
  } else {
    return base::Fail(fmt::format("unknown donation-vs-distribution metric: {}", base::Quoted(metric)));
  }
  // One argument list serves both statements, so each must keep its placeholders in the order food
  // bank, start, end.
  const auto args = database::makeArgs(fbID, unixSeconds(start), unixSeconds(end));
  auto in = singleNumber(db, donations, args, fmt::format("{} donations: ", prefix));
  if (!in) return base::Fail(in.error());
  auto out = windowNumber(db, distributions, ordersWindow(fbID, start, end), args,
                          fmt::format("{} distributions: ", prefix));
  if (!out) return base::Fail(out.error());
  // What came in goes first and what went out second, matching the donations and distributions
  // members.
  return flowTotals{*in, *out};
}

namespace {

// Passes its report name as the prefix, so a failed read says "donation-vs-distribution-kpi
// donations: " or the same with distributions.
base::Result<ReportRows> queryDonationVsDistributionKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                                        const helpers::ZonedTime& start,
                                                        const helpers::ZonedTime& end, std::string_view config) {
  constexpr std::string_view prefix = "donation-vs-distribution-kpi: invalid config: ";
  auto j = decodeConfig(config, prefix);
  if (!j) return base::Fail(j.error());
  auto metric = configText(*j, "metric", "weight_lbs", prefix);
  if (!metric) return base::Fail(metric.error());
  auto totals = donationAndDistributionTotals(db, fbID, start, end, *metric, "donation-vs-distribution-kpi");
  if (!totals) return base::Fail(totals.error());
  // The net is negative when more went out than came in: 500 in and 620 out give -120.
  return ReportRows{ReportRow{{"donation_value", totals->donations},
                              {"distribution_value", totals->distributions},
                              {"net", totals->donations - totals->distributions}}};
}

}  // namespace

void registerInventoryQueries(QueryMap& r) {
  r.emplace("inventory-by-category-pie", QueryFunc(queryInventoryByCategory));
  r.emplace("current-inventory-kpi", QueryFunc(queryCurrentInventoryKPI));
  r.emplace("inventory-status-table", QueryFunc(queryInventoryStatusTable));
  r.emplace("meals-provided-kpi", QueryFunc(queryMealsProvidedKPI));
  r.emplace("donation-vs-distribution-kpi", QueryFunc(queryDonationVsDistributionKPI));
}

}  // namespace queries
