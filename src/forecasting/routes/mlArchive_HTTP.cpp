// The training-run archive on the dashboard: the runs, each model's metrics across runs, and one
// run's forecast error by lead time.
#include <algorithm>
#include <charconv>

#include <date/date.h>

#include "forecasting/routes/routes.h"

namespace forecasting {

namespace {

// Pairs a predicted field with the actual field it is compared to. The two are members of
// different row types, so each needs its own pointer.
struct leadTimeAccessor {
  const char* key;
  double mlForecastRow::*forecast;
  double MLForecastPoint::*actual;
};

// The order here is the order of the indexes in buildLeadTime's output. Both pointers in a row
// must name the same index, or errors would be computed between unrelated series.
constexpr std::array<leadTimeAccessor, 4> kLeadTimeAccessors = {{
    {"demand", &mlForecastRow::DemandWeightIndex, &MLForecastPoint::DemandWeightIndex},
    {"supply", &mlForecastRow::SupplyWeightIndex, &MLForecastPoint::SupplyWeightIndex},
    {"families", &mlForecastRow::FamiliesServedIndex, &MLForecastPoint::FamiliesServedIndex},
    {"volunteer", &mlForecastRow::VolunteerDemandIndex, &MLForecastPoint::VolunteerDemandIndex},
}};

std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it cannot use, so "1-" would read as 1.
  // Requiring the end pointer to reach the end of the text rejects it, and numbers too large for
  // unsigned fail through ec.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The archive, or none after answering 500.
mlArchive* archiveOr500(http::Context& c) {
  auto a = getMLArchive();
  if (!a) {
    logging::Error(c.Ctx(), "ML archive not configured", "error", a.error());
    c.AbortWithStatus(500);
    return nullptr;
  }
  return *a;
}

}  // namespace

// The length test comes first, so the fixed positions after it exist. For "2025-03-09_7-05-30", 18
// characters, the time part is "7-05-30": its first dash is at 1, its length is 1 + 6, and the
// second dash is at 4. A two-digit hour shifts all of that by one. The result counts the written
// time as UTC.
std::optional<base::TimePoint> parseRunFolderTime(std::string_view run) {
  // YYYY-MM-DD_HH-MM-SS, the hour also as one digit.
  if (run.size() < 18 || run.size() > 19 || run[4] != '-' || run[7] != '-' || run[10] != '_') return std::nullopt;
  const std::string_view time = run.substr(11);
  const size_t h = time.find('-');
  if (h == std::string_view::npos || h < 1 || h > 2 || time.size() != h + 6 || time[h + 3] != '-') return std::nullopt;
  for (char ch : run) {
    if (!std::isdigit(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return std::nullopt;
  }
  auto y = digits(run.substr(0, 4)), mo = digits(run.substr(5, 2)), d = digits(run.substr(8, 2));
  auto hh = digits(time.substr(0, h)), mi = digits(time.substr(h + 1, 2)), ss = digits(time.substr(h + 4, 2));
  if (!y || !mo || !d || !hh || !mi || !ss || *hh > 23 || *mi > 59 || *ss > 59) return std::nullopt;
  if (*y < 1678 || *y > 2261) return std::nullopt;  // beyond the instants the clock can hold
  const date::year_month_day ymd{date::year(static_cast<int>(*y)), date::month(*mo), date::day(*d)};
  // Rejects dates that pass the digit checks but do not exist, such as 2025-02-30.
  if (!ymd.ok()) return std::nullopt;
  return base::TimePoint(date::sys_days(ymd)) + std::chrono::hours(*hh) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*ss);
}

// Turns metrics grouped by run into one series per model. The order of runs fixes the order of
// points, while the order of rows plays no part. A run without an entry in rows is skipped, and a
// model missing from some run just has fewer points.
J buildEvalTrend(const std::vector<std::string>& runs, const std::map<std::string, std::vector<mlEvalRow>>& rows) {
  std::map<std::string, J> byModel;  // ascending byte order of model names
  for (const auto& run : runs) {
    auto it = rows.find(run);
    if (it == rows.end()) continue;
    for (const auto& r : it->second) {
      auto& points = byModel.try_emplace(r.Model, J::array()).first->second;
      // A row without a WAPE still gives a point, with null in that place.
      points.push_back(J{{"run", run}, {"mae", r.MAE}, {"mape", r.MAPE}, {"wape", r.WAPE ? J(*r.WAPE) : J(nullptr)}});
    }
  }
  J out = J::array();
  for (auto& [model, points] : byModel) out.push_back(J{{"model", model}, {"points", std::move(points)}});
  return out;
}

J buildLeadTime(base::TimePoint runTime, const std::vector<mlForecastRow>& forecasts, const macroIndexMap& actuals) {
  // Lead time is counted from midnight UTC of the run's day, not from the run itself. For a run at
  // 18:00 on 1 March and a target of 3 March 00:00, that gives 48 hours and 2 days; counted from
  // the run it would be 30 hours and only 1.
  const base::TimePoint dayZero = date::floor<date::days>(runTime);
  J out = J::array();
  for (const auto& acc : kLeadTimeAccessors) {
    std::vector<std::pair<int64_t, double>> points;
    for (const auto& f : forecasts) {
      auto a = actuals.find(ymdUTC(f.TargetDate));
      // Dates without an actual value have no error to show, so they are left out.
      if (a == actuals.end()) continue;
      const double hours = std::chrono::duration<double, std::ratio<3600>>(f.TargetDate - dayZero).count();
      const auto daysAhead = static_cast<int64_t>(hours / 24);
      // The test on hours is needed because the conversion truncates toward zero: a target 5 hours
      // before midnight gives 0 days and would otherwise count as lead time 0.
      if (hours < 0 || daysAhead < 0) continue;
      points.emplace_back(daysAhead, std::fabs(f.*acc.forecast - a->second.*acc.actual));
    }
    // The sort is stable, so points with the same lead time keep the order of the forecast rows.
    std::stable_sort(points.begin(), points.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    J list = J::array();
    for (const auto& [d, e] : points) list.push_back(J{{"days_ahead", d}, {"abs_error", e}});
    // Added even when no point was found, so the output always lists the same four indexes.
    out.push_back(J{{"index", acc.key}, {"points", list}});
  }
  return out;
}

void GetMLRuns_HTTP(http::Context& c) {
  auto* archive = archiveOr500(c);
  if (archive == nullptr) return;
  auto runs = archive->listRunFolders(Ctx{c.Ctx(), base::Deadline()});
  if (!runs) {
    logging::Error(c.Ctx(), "Error listing ML run folders", "error", runs.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, J(*runs));
}

void GetMLEvalTrend_HTTP(http::Context& c) {
  auto* archive = archiveOr500(c);
  if (archive == nullptr) return;
  const Ctx ctx{c.Ctx(), base::Deadline()};
  auto runs = archive->listRunFolders(ctx);
  if (!runs) {
    logging::Error(c.Ctx(), "Error listing ML run folders for eval trend", "error", runs.error());
    return c.AbortWithStatus(500);
  }
  std::vector<std::string> inOrder;
  std::map<std::string, std::vector<mlEvalRow>> rows;
  // Walks the listing backwards, so the trend's points run in the reverse of the order that
  // GetMLRuns_HTTP returns.
  for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
    auto got = archive->getEvalMetrics(ctx, *it);
    if (!got) {
      // One unreadable run costs only its own points; the trend is still built from the others.
      logging::Warn(c.Ctx(), "Skipping run with unreadable eval_metrics.csv", "run", *it, "error", got.error());
      continue;
    }
    rows[*it] = std::move(*got);
    inOrder.push_back(*it);
  }
  c.JSON(200, buildEvalTrend(inOrder, rows));
}

void GetMLLeadTime_HTTP(http::Context& c) {
  const std::string run = c.Query("run").value_or("");
  if (run.empty()) {
    logging::Warn(c.Ctx(), "leadTime called without run param");
    return c.AbortWithStatus(400);
  }
  // Checked before the archive is touched. Only digits, dashes and underscores get past this, so
  // run reaches getForecasts in that form alone. A missing or malformed run is the caller's
  // mistake and gets 400, while failed reads further down give 500.
  const auto runTime = parseRunFolderTime(run);
  if (!runTime) {
    logging::Warn(c.Ctx(), "leadTime run param is not a valid run-folder timestamp", "run", run);
    return c.AbortWithStatus(400);
  }
  auto* archive = archiveOr500(c);
  if (archive == nullptr) return;
  const Ctx ctx{c.Ctx(), base::Deadline()};
  auto forecasts = archive->getForecasts(ctx, run);
  if (!forecasts) {
    logging::Error(c.Ctx(), "Error reading forecast vintage for leadTime", "run", run, "error", forecasts.error());
    return c.AbortWithStatus(500);
  }
  auto actuals = getMacroHistoryActuals_DB(ctx);
  if (!actuals) {
    logging::Error(c.Ctx(), "Error reading actuals for leadTime", "error", actuals.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, buildLeadTime(*runTime, *forecasts, *actuals));
}

}  // namespace forecasting
