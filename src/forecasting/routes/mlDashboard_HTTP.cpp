// The model-quality dashboard: served and actual macro indexes, rolling accuracy, the registry and
// its champions, and a summary.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include <date/date.h>
#include <date/tz.h>

#include "base/local_time.h"
#include "base/rfc3339.h"
#include "forecasting/routes/routes.h"

namespace forecasting {

namespace {

// Reads one index from a compared row. The actual value is always there, but the prediction may be
// missing, hence the optional.
struct mlPredictedAccessor {
  const char* key;
  std::function<double(const MLPredictedVsActualPoint&)> actual;
  std::function<std::optional<double>(const MLPredictedVsActualPoint&)> predicted;
};

const std::vector<mlPredictedAccessor>& mlPredictedAccessors() {
  // Built once, on the first call, and shared after that. Its order is the order of the series in
  // buildAccuracySeries.
  static const std::vector<mlPredictedAccessor> table = {
      {"demand", [](const auto& p) { return p.ActualDemand; }, [](const auto& p) { return p.PredictedDemand; }},
      {"supply", [](const auto& p) { return p.ActualSupply; }, [](const auto& p) { return p.PredictedSupply; }},
      {"families", [](const auto& p) { return p.ActualFamilies; }, [](const auto& p) { return p.PredictedFamilies; }},
      {"volunteer", [](const auto& p) { return p.ActualVolunteer; },
       [](const auto& p) { return p.PredictedVolunteer; }},
  };
  return table;
}

struct mlForecastAccessor {
  const char* key;
  double MLForecastPoint::*get;
};

constexpr std::array<mlForecastAccessor, 4> mlForecastAccessors = {{
    {"demand", &MLForecastPoint::DemandWeightIndex},
    {"supply", &MLForecastPoint::SupplyWeightIndex},
    {"families", &MLForecastPoint::FamiliesServedIndex},
    {"volunteer", &MLForecastPoint::VolunteerDemandIndex},
}};

J optNumber(const std::optional<double>& v) { return v ? J(*v) : J(nullptr); }
// JSON has no way to write NaN, which rollingMAEAndWAPE uses for an undefined WAPE, so it is sent
// as null.
J numberOrNull(double v) { return std::isnan(v) ? J(nullptr) : J(v); }

J weightsJSON(const std::optional<std::map<std::string, double>>& w) {
  // Absent weights become null, while a present but empty map becomes an empty object, so the
  // client can tell the two apart.
  if (!w) return nullptr;
  J out = J::object();
  for (const auto& [k, v] : *w) out[k] = v;
  return out;
}

J pointJSON(const MLForecastPoint& p) {
  return J{{"target_date", p.TargetDate},
           {"demand_weight_index", p.DemandWeightIndex},
           {"supply_weight_index", p.SupplyWeightIndex},
           {"families_served_index", p.FamiliesServedIndex},
           {"volunteer_demand_index", p.VolunteerDemandIndex}};
}

J predictedVsActualJSON(const MLPredictedVsActualPoint& p) {
  return J{{"target_date", p.TargetDate},
           {"actual_demand", p.ActualDemand},
           {"predicted_demand", optNumber(p.PredictedDemand)},
           {"actual_supply", p.ActualSupply},
           {"predicted_supply", optNumber(p.PredictedSupply)},
           {"actual_families", p.ActualFamilies},
           {"predicted_families", optNumber(p.PredictedFamilies)},
           {"actual_volunteer", p.ActualVolunteer},
           {"predicted_volunteer", optNumber(p.PredictedVolunteer)}};
}

// A date written exactly YYYY-MM-DD. Kept as a day: far years do not fit an instant.
std::optional<date::sys_days> parseDayParam(std::string_view s) {
  // The length test must come first, since the positions read after it would not exist in a
  // shorter text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Without this loop std::stoi would accept signs and leading blanks, such as "+1", and would
  // throw on letters. After it, each part is plain digits and short enough to convert.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  const date::year_month_day ymd{date::year(std::stoi(std::string(s.substr(0, 4)))),
                                 date::month(static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))))),
                                 date::day(static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2)))))};
  // The digits alone may still spell a day that does not exist, such as 2025-02-30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days(ymd);
}

// The server's local date of t (UTC when its zone cannot be read).
date::sys_days serverDay(base::TimePoint t) {
  try {
    const auto local = base::LocalZone()->to_local(date::floor<std::chrono::seconds>(t));
    // Keeps the local calendar day but stores it in the type used for UTC days, so it can be
    // formatted and compared with the others. At 01:30 UTC on 2 May, a server five hours behind
    // UTC gets 1 May. The result is a date and must not be used as an instant.
    return date::sys_days{date::floor<date::days>(local).time_since_epoch()};
  } catch (const std::exception&) {
    return date::floor<date::days>(t);
  }
}

std::string serverDate(base::TimePoint t) { return date::format("%Y-%m-%d", serverDay(t)); }

Ctx dashboardCtx(http::Context& c) { return Ctx{c.Ctx(), base::Deadline()}; }

}  // namespace

// For each position, takes the window that ends there. With actuals 10, 0, 20, predictions 8, 1,
// 25 and a window of 2, the absolute errors are 2, 1, 5. The MAE is 2, then 3/2 = 1.5, then 6/2 =
// 3, and the WAPE is 2/10 = 0.2, then 3/10 = 0.3, then 6/20 = 0.3. Both outputs have one value per
// input pair.
maeWape rollingMAEAndWAPE(const std::vector<double>& actual, const std::vector<double>& predicted, int windowDays) {
  // If the inputs differ in length, the surplus of the longer one is ignored.
  const size_t n = std::min(actual.size(), predicted.size());
  const size_t w = static_cast<size_t>(std::max(windowDays, 1));
  maeWape out;
  out.mae.reserve(n);
  out.wape.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The test runs before the subtraction because these are unsigned: with w = 3 and i = 1,
    // subtracting would wrap around. There the window starts at 0, and at i = 4 it starts at 2.
    const size_t from = i + 1 >= w ? i + 1 - w : 0;
    double sumAbs = 0, sumActual = 0;
    for (size_t k = from; k <= i; ++k) {
      sumAbs += std::fabs(actual[k] - predicted[k]);
      sumActual += actual[k];
    }
    // Divides by the real size of the window, which is shorter than w for the first positions.
    out.mae.push_back(sumAbs / static_cast<double>(i - from + 1));
    // A window whose actuals do not add up to more than zero has no meaningful ratio. NaN holds
    // the place, so wape stays aligned with mae.
    out.wape.push_back(sumActual > 0 ? sumAbs / sumActual : std::nan(""));
  }
  return out;
}

// The window counts the rows that have a prediction, not calendar days, so days without one are
// bridged and the window reaches further back. Each index drops rows on its own, so the four
// series can differ in length.
J buildAccuracySeries(const std::vector<MLPredictedVsActualPoint>& rows, int windowDays) {
  J out = J::array();
  for (const auto& acc : mlPredictedAccessors()) {
    std::vector<std::string> dates;
    std::vector<double> actual, predicted;
    for (const auto& r : rows) {
      auto p = acc.predicted(r);
      if (!p) continue;
      // The three vectors grow together, so position i means the same row in each. The loop that
      // writes the points depends on this.
      dates.push_back(r.TargetDate);
      actual.push_back(acc.actual(r));
      predicted.push_back(*p);
    }
    const auto mw = rollingMAEAndWAPE(actual, predicted, windowDays);
    J points = J::array();
    for (size_t i = 0; i < dates.size(); ++i) {
      points.push_back(J{{"target_date", dates[i]}, {"mae", numberOrNull(mw.mae[i])}, {"wape", numberOrNull(mw.wape[i])}});
    }
    out.push_back(J{{"index", acc.key}, {"points", points}});
  }
  return out;
}

J registryEntryJSON(const MLRegistryEntry& e) {
  return J{{"id", e.ID},
           {"model_tier", e.ModelTier},
           {"training_date", base::FormatRFC3339Nano(e.TrainingDate)},
           {"holdout_mape_score", optNumber(e.HoldoutMAPEScore)},
           {"promoted_to_production", e.PromotedToProduction},
           {"regeneration_number", e.RegenerationNumber},
           {"composite_score", optNumber(e.CompositeScore)},
           {"wape_demand", optNumber(e.WAPEDemand)},
           {"wape_families", optNumber(e.WAPEFamilies)},
           {"wape_supply", optNumber(e.WAPESupply)},
           {"wape_volunteer", optNumber(e.WAPEVolunteer)},
           {"evaluation_weights", weightsJSON(e.EvaluationWeights)}};
}

// Finds the promoted entry with the latest training date in each tier, whatever order the entries
// come in. If two have the same date, the earlier one in the list stays. A tier with nothing
// promoted does not appear.
J currentChampions(const std::vector<MLRegistryEntry>& entries, base::TimePoint now) {
  // Holds pointers into entries, which is sound because the vector does not change while this
  // function runs.
  std::map<std::string, const MLRegistryEntry*> held;  // by tier, in byte order
  for (const auto& e : entries) {
    if (!e.PromotedToProduction) continue;
    auto it = held.find(e.ModelTier);
    if (it == held.end()) {
      held.emplace(e.ModelTier, &e);
    } else if (e.TrainingDate > it->second->TrainingDate) {
      it->second = &e;
    }
  }
  J out = J::array();
  for (const auto& [tier, e] : held) {
    const double hours = std::chrono::duration<double, std::ratio<3600>>(now - e->TrainingDate).count();
    out.push_back(J{{"model_tier", e->ModelTier},
                    {"training_date", base::FormatRFC3339Nano(e->TrainingDate)},
                    {"holdout_mape_score", optNumber(e->HoldoutMAPEScore)},
                    {"regeneration_number", e->RegenerationNumber},
                    {"age_days", static_cast<int64_t>(hours / 24)},
                    {"composite_score", optNumber(e->CompositeScore)},
                    {"wape_demand", optNumber(e->WAPEDemand)},
                    {"wape_families", optNumber(e->WAPEFamilies)},
                    {"wape_supply", optNumber(e->WAPESupply)},
                    {"wape_volunteer", optNumber(e->WAPEVolunteer)},
                    {"evaluation_weights", weightsJSON(e->EvaluationWeights)}});
  }
  return out;
}

// Looks at all entries, promoted or not, so it tells when training last ran and not how old a
// champion is. It is empty for an empty registry.
std::optional<base::TimePoint> maxTrainingDate(const std::vector<MLRegistryEntry>& entries) {
  std::optional<base::TimePoint> out;
  for (const auto& e : entries) {
    if (!out || e.TrainingDate > *out) out = e.TrainingDate;
  }
  return out;
}

J forecastStats(const std::vector<MLForecastPoint>& points) {
  J out = J::array();
  for (const auto& acc : mlForecastAccessors) {
    // With no points there is no first element to start from and the mean would divide by zero.
    // Zeros with a count of 0 keep the shape of the output the same.
    if (points.empty()) {
      out.push_back(J{{"index", acc.key}, {"min", 0.0}, {"mean", 0.0}, {"max", 0.0}, {"count", 0}});
      continue;
    }
    // Both extremes start from the first point. Starting from 0 would report a minimum of 0 for
    // values such as 1.2 and 0.8, where the right answer is 0.8, with a mean of 1.0 and a maximum
    // of 1.2.
    double lo = points.front().*acc.get, hi = lo, sum = 0;
    for (const auto& p : points) {
      const double v = p.*acc.get;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
    out.push_back(J{{"index", acc.key},
                    {"min", lo},
                    {"mean", sum / static_cast<double>(points.size())},
                    {"max", hi},
                    {"count", static_cast<int64_t>(points.size())}});
  }
  return out;
}

void GetMLForecast_HTTP(http::Context& c) {
  auto points = getServedForecast_DB(dashboardCtx(c));
  if (!points) {
    logging::Error(c.Ctx(), "Error getting served ML forecast", "error", points.error());
    return c.AbortWithStatus(500);
  }
  J out = J::array();
  for (const auto& p : *points) out.push_back(pointJSON(p));
  c.JSON(200, out);
}

void GetMLPredictedVsActual_HTTP(http::Context& c) {
  const auto now = base::Now();
  // The bounds compare as days; a default's time of day plays no part.
  date::sys_days from = date::floor<date::days>(now - std::chrono::days(90)), to = date::floor<date::days>(now);
  // Each bound exists twice: as a day, for the order check, and as text, for the query. Whoever
  // changes one must change the other, as the two branches below do. The default text follows the
  // server's local date.
  std::string fromText = serverDate(now - std::chrono::days(90)), toText = serverDate(now);
  const std::string rawFrom = c.Query("from").value_or(""), rawTo = c.Query("to").value_or("");
  if (!rawFrom.empty()) {
    auto t = parseDayParam(rawFrom);
    if (!t) {
      logging::Warn(c.Ctx(), "Invalid 'from' date for predictedVsActual", "from", rawFrom);
      return c.AbortWithStatus(400);
    }
    from = *t;
    fromText = date::format("%Y-%m-%d", *t);
  }
  if (!rawTo.empty()) {
    auto t = parseDayParam(rawTo);
    if (!t) {
      logging::Warn(c.Ctx(), "Invalid 'to' date for predictedVsActual", "to", rawTo);
      return c.AbortWithStatus(400);
    }
    to = *t;
    toText = date::format("%Y-%m-%d", *t);
  }
  // Equal bounds are allowed and ask for a single day.
  if (from > to) {
    logging::Warn(c.Ctx(), "predictedVsActual 'from' is after 'to'", "from", fromText, "to", toText);
    return c.AbortWithStatus(400);
  }
  auto rows = getPredictedVsActual_DB(dashboardCtx(c), fromText, toText);
  if (!rows) {
    logging::Error(c.Ctx(), "Error getting predicted-vs-actual", "error", rows.error());
    return c.AbortWithStatus(500);
  }
  J out = J::array();
  for (const auto& r : *rows) out.push_back(predictedVsActualJSON(r));
  c.JSON(200, out);
}

void GetMLAccuracy_HTTP(http::Context& c) {
  int windowDays = 30;
  const std::string raw = c.Query("windowDays").value_or("");
  if (!raw.empty()) {
    long long v = 0;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    // The whole text must be a number above zero: "30d" fails on the end pointer, "-5" on the
    // sign, and a value too large for long long on ec.
    if (r.ec != std::errc() || r.ptr != raw.data() + raw.size() || v <= 0) {
      logging::Warn(c.Ctx(), "Invalid windowDays for accuracy", "window_days", raw);
      return c.AbortWithStatus(400);
    }
    // The cap is applied before the cast, so a request for 5000000000 becomes 365 and does not
    // overflow int.
    windowDays = static_cast<int>(std::min<long long>(v, 365));
  }
  const auto now = base::Now();
  const auto today = date::year_month_day(serverDay(now));
  // Steps back three calendar years with the same month and day. From 29 February 2024 this gives
  // 29 February 2021, which does not exist, and the conversion to sys_days carries it over to 1
  // March 2021.
  const auto back = date::sys_days(date::year_month_day(today.year() - date::years(3), today.month(), today.day()));
  auto rows = getPredictedVsActual_DB(dashboardCtx(c), date::format("%Y-%m-%d", back), serverDate(now));
  if (!rows) {
    logging::Error(c.Ctx(), "Error getting rows for accuracy", "error", rows.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, buildAccuracySeries(*rows, windowDays));
}

void GetMLRegistry_HTTP(http::Context& c) {
  auto entries = getModelRegistry_DB(dashboardCtx(c));
  if (!entries) {
    logging::Error(c.Ctx(), "Error getting model registry", "error", entries.error());
    return c.AbortWithStatus(500);
  }
  J list = J::array();
  for (const auto& e : *entries) list.push_back(registryEntryJSON(e));
  // The champions come from the same entries as the list, so the two parts of the answer cannot
  // disagree.
  c.JSON(200, J{{"entries", list}, {"current_champions", currentChampions(*entries, base::Now())}});
}

void GetMLSummary_HTTP(http::Context& c) {
  auto entries = getModelRegistry_DB(dashboardCtx(c));
  if (!entries) {
    logging::Error(c.Ctx(), "Error getting model registry for summary", "error", entries.error());
    return c.AbortWithStatus(500);
  }
  // Both reads must succeed; there is no partial summary if only the registry could be read.
  auto served = getServedForecast_DB(dashboardCtx(c));
  if (!served) {
    logging::Error(c.Ctx(), "Error getting forecast for summary", "error", served.error());
    return c.AbortWithStatus(500);
  }
  const auto last = maxTrainingDate(*entries);
  // Null when the registry has no entries yet.
  c.JSON(200, J{{"last_run_time", last ? J(base::FormatRFC3339Nano(*last)) : J(nullptr)},
                {"current_champions", currentChampions(*entries, base::Now())},
                {"forecast_stats", forecastStats(*served)}});
}

}  // namespace forecasting
