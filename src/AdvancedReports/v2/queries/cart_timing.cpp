// Cart timing: how long clients waited for their first item and shopped after it, per time bucket,
// in fixed bands, and by hour of day or weekday; the aggregates the timing indicators and the
// order table share.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"
#include "helpers/order_duration.h"

namespace queries {

std::optional<int64_t> timingRow::WaitSeconds() const {
  return helpers::OrderDurationSeconds(CartCreatedTime, FirstItemAddedTime);
}
std::optional<int64_t> timingRow::ShoppingSeconds() const {
  return helpers::OrderDurationSeconds(FirstItemAddedTime, Time);
}

durationSelector durationSelectorFor(std::string_view duration) {
  return duration == "shopping_time" ? &timingRow::ShoppingSeconds : &timingRow::WaitSeconds;
}

base::Result<std::string> parseTimingMetric(std::string_view metric) {
  if (metric.empty()) return std::string("median");
  if (metric == "median" || metric == "average" || metric == "p90") return std::string(metric);
  return base::Fail(fmt::format("unknown timing metric: {}", base::Quoted(metric)));
}

base::Result<cartTimingConfig> parseCartTimingConfig(std::string_view config) {
  constexpr std::string_view prefix = "invalid cart timing config: ";
  auto j = decodeConfig(config, prefix);
  if (!j) return base::Fail(j.error());
  cartTimingConfig c;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (const Field& f : {Field{"metric", &c.Metric}, Field{"granularity", &c.Granularity},
                         Field{"series", &c.Series}, Field{"duration", &c.Duration},
                         Field{"dimension", &c.Dimension}}) {
    auto v = configText(*j, f.key, "", prefix);
    if (!v) return base::Fail(v.error());
    *f.out = std::move(*v);
  }
  auto metric = parseTimingMetric(c.Metric);
  if (!metric) return base::Fail(metric.error());
  c.Metric = *metric;
  auto gran = parseGranularity(c.Granularity);
  if (!gran) return base::Fail(gran.error());
  c.Granularity = *gran;
  if (c.Series.empty()) c.Series = "both";
  if (c.Series != "both" && c.Series != "wait" && c.Series != "shopping") {
    return base::Fail(fmt::format("unknown timing series: {}", base::Quoted(c.Series)));
  }
  if (c.Duration.empty()) c.Duration = "wait_time";
  if (c.Duration != "wait_time" && c.Duration != "shopping_time") {
    return base::Fail(fmt::format("unknown timing duration: {}", base::Quoted(c.Duration)));
  }
  if (c.Dimension.empty()) c.Dimension = "hour";
  if (c.Dimension != "hour" && c.Dimension != "weekday") {
    return base::Fail(fmt::format("unknown busy-pattern dimension: {}", base::Quoted(c.Dimension)));
  }
  return c;
}

std::string timingCoverage::Note() const {
  if (Total == 0) return "No orders in this period";
  if (Covered >= Total) return "";
  return fmt::format("Based on {} of {} orders with timing data", Covered, Total);
}

timingCoverage coverageFor(const std::vector<timingRow>& rows, durationSelector sel) {
  timingCoverage c;
  for (const auto& r : rows) {
    ++c.Total;
    if ((r.*sel)()) ++c.Covered;
  }
  return c;
}

base::Result<std::vector<timingRow>> perOrderTimingRows(const logging::Context&, database::DB& db, int64_t fbID,
                                                        const helpers::ZonedTime& start,
                                                        const helpers::ZonedTime& end) {
  static const std::string sql =
      "SELECT ph.id, ph.time, ph.cartCreatedTime, ph.firstItemAddedTime " + ordersFromSQL() + " ORDER BY ph.time";
  auto rows =
      queryWindow(db, sql, ordersWindow(fbID, start, end), database::makeArgs(fbID, unixSeconds(start), unixSeconds(end)));
  if (!rows) return base::Fail(rows.error().Wrap("per-order timing rows: "));
  std::vector<timingRow> out;
  while (rows->Next()) {
    timingRow r;
    if (auto st = rows->Scan(r.ID, r.Time, r.CartCreatedTime, r.FirstItemAddedTime); !st) {
      return base::Fail(st.error());
    }
    out.push_back(r);
  }
  return out;
}

std::vector<int64_t> collectDurations(const std::vector<timingRow>& rows, durationSelector sel) {
  std::vector<int64_t> out;
  for (const auto& r : rows) {
    if (auto d = (r.*sel)()) out.push_back(*d);
  }
  return out;
}

std::vector<int64_t> sortedCopy(const std::vector<int64_t>& v) {
  std::vector<int64_t> s = v;
  std::sort(s.begin(), s.end());
  return s;
}

double medianSeconds(const std::vector<int64_t>& v) {
  const auto s = sortedCopy(v);
  const size_t n = s.size();
  if (n % 2 == 1) return static_cast<double>(s[n / 2]);
  return (static_cast<double>(s[n / 2 - 1]) + static_cast<double>(s[n / 2])) / 2.0;
}

double p90Seconds(const std::vector<int64_t>& v) {
  const auto s = sortedCopy(v);
  const auto n = static_cast<int64_t>(s.size());
  // Nearest rank, counted in tenths so that 0.9 × 10 is exactly 9.
  int64_t rank = (9 * n + 9) / 10;
  rank = std::clamp<int64_t>(rank, 1, n);
  return static_cast<double>(s[static_cast<size_t>(rank - 1)]);
}

double meanSeconds(const std::vector<int64_t>& v) {
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  return sum / static_cast<double>(v.size());
}

std::optional<double> aggregateSeconds(const std::vector<int64_t>& v, std::string_view metric) {
  if (v.empty()) return std::nullopt;
  if (metric == "median" || metric.empty()) return medianSeconds(v);
  if (metric == "p90") return p90Seconds(v);
  if (metric == "average") return meanSeconds(v);
  return std::nullopt;
}

double secondsToMinutes(double s) { return s / 60.0; }
double roundTo1(double v) { return std::round(v * 10.0) / 10.0; }

RowValue minutesValue(std::optional<double> seconds) {
  if (!seconds) return std::monostate{};
  return roundTo1(secondsToMinutes(*seconds));
}

namespace {

date::local_seconds localSeconds(int64_t unix, const date::time_zone* zone) {
  const date::sys_seconds t{std::chrono::seconds{unix}};
  return zone == nullptr ? date::local_seconds{t.time_since_epoch()} : zone->to_local(t);
}

}  // namespace

int hourOfDay(int64_t unix, const date::time_zone* zone) {
  const auto local = localSeconds(unix, zone);
  return static_cast<int>(date::make_time(local - date::floor<date::days>(local)).hours().count());
}

int weekdayOf(int64_t unix, const date::time_zone* zone) {
  return static_cast<int>(date::weekday{date::floor<date::days>(localSeconds(unix, zone))}.c_encoding());
}

std::string formatDurationShort(std::optional<int64_t> seconds) {
  if (!seconds || *seconds < 0) return "\u2014";
  const int64_t s = *seconds;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
}

namespace {

struct seriesSpec {
  const char* Label;
  durationSelector Select;
};

struct histogramBand {
  const char* Label;
  int64_t Lower;
  std::optional<int64_t> Upper;
};

const std::vector<histogramBand>& histogramBuckets() {
  static const std::vector<histogramBand> bands{{"0\u20135 min", 0, 300},
                                                {"5\u201310 min", 300, 600},
                                                {"10\u201315 min", 600, 900},
                                                {"15\u201330 min", 900, 1800},
                                                {"30+ min", 1800, std::nullopt}};
  return bands;
}

constexpr const char* kWeekdayLabels[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

base::Result<ReportRows> queryCartTimingTrendLine(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                  const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                  std::string_view config) {
  auto c = parseCartTimingConfig(config);
  if (!c) return base::Fail(c.error());
  // The trend is daily unless the component chose a granularity.
  const std::string granularity = configHasKey(config, "granularity") ? c->Granularity : "day";
  auto rows = perOrderTimingRows(ctx, db, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  const auto* zone = foodbankLocation(ctx, db, fbID);
  const auto buckets = enumerateBuckets(start, end, zone, granularity);
  std::map<std::string, std::vector<timingRow>, std::less<>> byBucket;
  for (const auto& r : *rows) {
    auto label = bucketKey(r.Time, zone, granularity);
    if (!label) return base::Fail(label.error());
    byBucket[*label].push_back(r);
  }
  std::vector<seriesSpec> series;
  if (c->Series != "shopping") series.push_back({"Wait time", &timingRow::WaitSeconds});
  if (c->Series != "wait") series.push_back({"Shopping time", &timingRow::ShoppingSeconds});
  static const std::vector<timingRow> none;
  ReportRows out;
  for (const auto& s : series) {
    for (const auto& b : buckets) {
      auto it = byBucket.find(b);
      const auto& orders = it == byBucket.end() ? none : it->second;
      const auto durations = collectDurations(orders, s.Select);
      out.push_back(ReportRow{{"label", b},
                              {"series", std::string(s.Label)},
                              {"value", minutesValue(aggregateSeconds(durations, c->Metric))},
                              {"covered", static_cast<int64_t>(durations.size())},
                              {"total", static_cast<int64_t>(orders.size())}});
    }
  }
  return out;
}

base::Result<ReportRows> queryWaitTimeHistogramBar(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                   const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                   std::string_view config) {
  auto c = parseCartTimingConfig(config);
  if (!c) return base::Fail(c.error());
  auto rows = perOrderTimingRows(ctx, db, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  const auto durations = collectDurations(*rows, durationSelectorFor(c->Duration));
  const auto& bands = histogramBuckets();
  std::vector<int64_t> counts(bands.size(), 0);
  for (int64_t d : durations) {
    for (size_t i = 0; i < bands.size(); ++i) {
      if (bands[i].Lower <= d && (!bands[i].Upper || d < *bands[i].Upper)) {
        ++counts[i];
        break;
      }
    }
  }
  ReportRows out;
  for (size_t i = 0; i < bands.size(); ++i) {
    out.push_back(ReportRow{{"label", std::string(bands[i].Label)},
                            {"value", counts[i]},
                            {"covered", static_cast<int64_t>(durations.size())},
                            {"total", static_cast<int64_t>(rows->size())}});
  }
  return out;
}

base::Result<ReportRows> queryBusyPatternBar(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                             const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                             std::string_view config) {
  auto c = parseCartTimingConfig(config);
  if (!c) return base::Fail(c.error());
  auto rows = perOrderTimingRows(ctx, db, fbID, start, end);
  if (!rows) return base::Fail(rows.error());
  const auto* zone = foodbankLocation(ctx, db, fbID);
  const auto sel = durationSelectorFor(c->Duration);
  const bool weekday = c->Dimension == "weekday";
  const size_t slots = weekday ? 7 : 24;
  std::vector<std::vector<timingRow>> bySlot(slots);
  for (const auto& r : *rows) {
    bySlot[static_cast<size_t>(weekday ? weekdayOf(r.Time, zone) : hourOfDay(r.Time, zone))].push_back(r);
  }
  ReportRows out;
  for (size_t i = 0; i < slots; ++i) {
    const auto durations = collectDurations(bySlot[i], sel);
    out.push_back(ReportRow{{"label", weekday ? std::string(kWeekdayLabels[i]) : fmt::format("{}:00", i)},
                            {"value", minutesValue(aggregateSeconds(durations, c->Metric))},
                            {"covered", static_cast<int64_t>(durations.size())},
                            {"total", static_cast<int64_t>(bySlot[i].size())}});
  }
  return out;
}

}  // namespace

void registerCartTimingQueries(QueryMap& r) {
  r.emplace("cart-timing-trend-line", QueryFunc(queryCartTimingTrendLine));
  r.emplace("wait-time-histogram-bar", QueryFunc(queryWaitTimeHistogramBar));
  r.emplace("busy-pattern-bar", QueryFunc(queryBusyPatternBar));
}

}  // namespace queries
