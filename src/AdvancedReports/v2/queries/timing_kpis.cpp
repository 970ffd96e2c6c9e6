// The timing and per-order indicators: typical wait and shopping time, the share of visits served
// within a target wait, and the average items and points per order, each beside the period before.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"

namespace queries {

namespace {

// ShowComparison stays optional so that an absent or null field means on; only an explicit false
// turns the comparison off.
struct kpiConfig {
  cartTimingConfig Timing;
  std::optional<bool> ShowComparison;
  int64_t ThresholdMinutes = 15;
  bool comparisonEnabled() const { return ShowComparison.value_or(true); }
};

// The same text is read twice: parseCartTimingConfig takes the timing part, then decodeConfig
// gives the object for the two fields read here. Callers parse before they query, so a bad
// configuration fails without touching the database.
base::Result<kpiConfig> parseKPIConfig(std::string_view raw) {
  auto timing = parseCartTimingConfig(raw);
  if (!timing) return base::Fail(timing.error());
  kpiConfig c;
  c.Timing = std::move(*timing);
  auto j = decodeConfig(raw, "invalid KPI config: ");
  if (!j) return base::Fail(j.error());
  auto show = configBool(*j, "show_comparison", "invalid KPI config: ");
  if (!show) return base::Fail(show.error());
  c.ShowComparison = *show;
  auto threshold = configInteger(*j, "threshold_minutes", "invalid KPI config: ");
  if (!threshold) return base::Fail(threshold.error());
  c.ThresholdMinutes = threshold->value_or(15);
  // Zero and negative targets fall back to the default like an absent one: 0 and -5 both become
  // 15, while 1 is kept.
  if (c.ThresholdMinutes < 1) c.ThresholdMinutes = 15;
  return c;
}

void setNote(ReportRow& row, const timingCoverage& coverage) {
  // Without a note the key is left out of the row altogether, rather than set to an empty text.
  if (auto note = coverage.Note(); !note.empty()) row.Set("coverage_note", note);
}

// Wait and shopping time differ only in durationKey, which picks the field to read and also goes
// out as unit_metric. The result is one row, even when nothing was measured.
base::Result<ReportRows> timingDurationKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                           const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                           std::string_view config, std::string_view durationKey) {
  auto c = parseKPIConfig(config);
  if (!c) return base::Fail(c.error());
  const auto sel = durationSelectorFor(durationKey);
  auto rows = perOrderTimingRows(ctx, db, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  // The value starts as monostate, so a period without a result still answers with a null value.
  // Set replaces it in place later, which keeps the key first in the row.
  ReportRow row{{"value", std::monostate{}}, {"unit_metric", std::string(durationKey)}, {"lower_is_better", true}};
  // The note describes the current period only, and is set before the value is known so that it
  // also appears beside a null value.
  setNote(row, coverageFor(*rows, sel));
  if (auto current = aggregateSeconds(collectDurations(*rows, sel), c->Timing.Metric)) {
    row.Set("value", minutesValue(current));
    // The earlier period costs a second read, so it is made only when there is a current value to
    // compare with. If that period has no result, previous_value is missing, not null.
    if (c->comparisonEnabled()) {
      // Both ends move back by the length of the period: the 8th to the 15th is compared with the
      // 1st to the 8th.
      const auto [pStart, pEnd] = priorPeriod(start, end);
      auto before = perOrderTimingRows(ctx, db, fbID, pStart, pEnd);
      if (!before) return base::Fail(before.error());
      if (auto previous = aggregateSeconds(collectDurations(*before, sel), c->Timing.Metric)) {
        row.Set("previous_value", minutesValue(previous));
      }
    }
  }
  return ReportRows{std::move(row)};
}

base::Result<ReportRows> queryWaitTimeKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                          const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                          std::string_view config) {
  return timingDurationKPI(ctx, db, fbID, start, end, config, "wait_time");
}

base::Result<ReportRows> queryShoppingTimeKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                              const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                              std::string_view config) {
  return timingDurationKPI(ctx, db, fbID, start, end, config, "shopping_time");
}

// The share is taken of the durations that collectDurations returns, not of all rows. With waits
// of 300, 600, 900 and 1200 seconds and a threshold of 900, two of four are within, which gives
// 50.0; the wait of exactly 900 does not count.
std::optional<double> serviceLevelPercent(const std::vector<timingRow>& rows, durationSelector sel,
                                          int64_t thresholdSeconds) {
  const auto waits = collectDurations(rows, sel);
  // No waits is a different answer from 0 percent, and returning here also avoids a division by
  // zero.
  if (waits.empty()) return std::nullopt;
  int64_t within = 0;
  for (int64_t w : waits) within += w < thresholdSeconds ? 1 : 0;
  return roundTo1(static_cast<double>(within) / static_cast<double>(waits.size()) * 100.0);
}

base::Result<ReportRows> queryServiceLevelKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                              const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                              std::string_view config) {
  auto c = parseKPIConfig(config);
  if (!c) return base::Fail(c.error());
  const durationSelector sel = &timingRow::WaitSeconds;
  // Minutes beyond what fits in seconds cannot be a target anyone sets; keep the product in range.
  const int64_t threshold = c->ThresholdMinutes > INT64_MAX / 60 ? INT64_MAX : c->ThresholdMinutes * 60;
  auto rows = perOrderTimingRows(ctx, db, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  // The label shows the target in minutes after the default was applied, while the comparison runs
  // in seconds: 15 is shown as "Served within 15 min" and tested as 900.
  ReportRow row{{"value", std::monostate{}},
                {"unit_metric", std::string("service_level")},
                {"lower_is_better", false},
                {"label", fmt::format("Served within {} min", c->ThresholdMinutes)}};
  setNote(row, coverageFor(*rows, sel));
  // This tests whether a percentage exists, not its size, so 0 percent is still set as the value
  // and compared with the earlier period.
  if (auto current = serviceLevelPercent(*rows, sel, threshold)) {
    row.Set("value", *current);
    if (c->comparisonEnabled()) {
      const auto [pStart, pEnd] = priorPeriod(start, end);
      auto before = perOrderTimingRows(ctx, db, fbID, pStart, pEnd);
      if (!before) return base::Fail(before.error());
      if (auto previous = serviceLevelPercent(*before, sel, threshold)) row.Set("previous_value", *previous);
    }
  }
  return ReportRows{std::move(row)};
}

// The sql must give a single number that may be NULL and take three placeholders in the order food
// bank, start, end. unitMetric names the indicator in the row and in the error texts.
base::Result<ReportRows> averagePerOrderKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                            const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                            std::string_view config, const std::string& sql,
                                            std::string_view unitMetric) {
  auto c = parseKPIConfig(config);
  if (!c) return base::Fail(c.error());
  auto average = [&](const helpers::ZonedTime& from,
                     const helpers::ZonedTime& to) -> base::Result<std::optional<double>> {
    // The same bounds go in twice: as the window for queryPointHistoryWindow, and as arguments for
    // the placeholders that orderSelectionSQL puts in the statement.
    auto rows = families::queryPointHistoryWindow(db, sql, ordersWindow(fbID, from, to),
                                                  database::makeArgs(fbID, unixSeconds(from), unixSeconds(to)));
    if (!rows) return base::Fail(rows.error().Wrap(fmt::format("average per order kpi ({}): ", unitMetric)));
    // AVG over no orders gives one row holding NULL, which an optional can take in where a plain
    // double has no state for it. A read without any row ends up as the same empty result.
    std::optional<double> v;
    auto st = database::Row(std::move(*rows)).Scan(v);
    if (!st) {
      if (st.error().Is(database::ErrNoRows.kind)) return std::optional<double>{};
      return base::Fail(st.error().Wrap(fmt::format("average per order kpi ({}): ", unitMetric)));
    }
    if (v) v = roundTo1(*v);
    return v;
  };
  ReportRow row{{"value", std::monostate{}}, {"unit_metric", std::string(unitMetric)}};
  auto current = average(start, end);
  if (!current) return base::Fail(current.error());
  // The outer test is for a failed read and this one for an empty average; only a real average, 0
  // included, replaces the null and leads to the earlier period.
  if (*current) {
    row.Set("value", **current);
    if (c->comparisonEnabled()) {
      const auto [pStart, pEnd] = priorPeriod(start, end);
      auto previous = average(pStart, pEnd);
      if (!previous) return base::Fail(previous.error());
      if (*previous) row.Set("previous_value", **previous);
    }
  }
  return ReportRows{std::move(row)};
}

base::Result<ReportRows> queryAvgItemsPerOrderKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                  const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                  std::string_view config) {
  // The inner select has one row per order, and its item count is 0 for an order without lines.
  // Orders of 2, 4 and 0 items therefore average 2.0. The text is built once, on the first call.
  static const std::string sql = "SELECT AVG(ow.item_count) FROM (" + orderRowsSQL() + ") AS ow";
  return averagePerOrderKPI(ctx, db, fbID, start, end, config, sql, "item_count");
}

base::Result<ReportRows> queryAvgPointsPerOrderKPI(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                   const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                   std::string_view config) {
  // Transaction lines are not joined here, as they would repeat an order's points once per line.
  // AVG passes over orders whose pointsSpent is NULL.
  static const std::string sql = "SELECT AVG(ph.pointsSpent) " + ordersFromSQL();
  return averagePerOrderKPI(ctx, db, fbID, start, end, config, sql, "points_per_order");
}

}  // namespace

// The query functions sit in an unnamed namespace, so other files reach them only through the map
// filled here.
void registerCartTimingIndicators(QueryMap& r) {
  r.emplace("wait-time-kpi", QueryFunc(queryWaitTimeKPI));
  r.emplace("shopping-time-kpi", QueryFunc(queryShoppingTimeKPI));
  r.emplace("service-level-kpi", QueryFunc(queryServiceLevelKPI));
  r.emplace("avg-items-per-order-kpi", QueryFunc(queryAvgItemsPerOrderKPI));
  r.emplace("avg-points-per-order-kpi", QueryFunc(queryAvgPointsPerOrderKPI));
}

}  // namespace queries
