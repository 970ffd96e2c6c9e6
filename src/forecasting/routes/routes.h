#pragma once
// The forecast routes of a food bank (stored daily and monthly forecasts, the strategic outlook)
// and the operator's model-quality dashboard, with the pure builders behind their answers.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "forecasting/forecasting.h"
#include "http/http.h"

namespace core {
struct RouteGroups;
}
namespace foodbanks {
struct FoodBank;
}

namespace forecasting {

void RegisterRoutes(core::RouteGroups& g);

// ---- Gate ----
enum ForecastTier : int { ForecastTierNone = 0, ForecastTierOptedOut = 1, ForecastTierOptedIn = 2 };
base::Result<ForecastTier> resolveForecastTier(http::Context& c);
// The tier, or none when the answer was given (403, 500).
std::optional<ForecastTier> requireForecastAccess(http::Context& c);
bool requireOptedInForecast(http::Context& c);

// A read's failure: logged at ERROR with the food bank and the error, answered 500. Whether the
// handler may go on.
template <class T>
bool readOr500(http::Context& c, const base::Result<T>& r, const char* message, int64_t fbID) {
  if (r) return true;
  logging::Error(c.Ctx(), message, "foodbank_id", fbID, "error", r.error());
  c.AbortWithStatus(500);
  return false;
}

// ---- Stored forecasts ----
inline constexpr int mlForecastLongTermMaxMonths = 24;
using J = nlohmann::ordered_json;
J buildDailyItemSeries(const std::vector<forecastDailyReadRow>& rows, const std::map<int64_t, std::string>& categories);
J buildMonthlyItemSeries(const std::vector<forecastMonthlyReadRow>& rows,
                         const std::map<int64_t, std::string>& categories);
J buildMonthlyTotal(const std::vector<forecastMonthlyReadRow>& rows);
std::vector<forecastMonthlyReadRow> capMonthlyRowsToHorizon(const std::vector<forecastMonthlyReadRow>& rows,
                                                            int horizon);
int parseHorizonMonths(std::string_view raw);
J forecastMetaJSON(const std::optional<forecastMeta>& m);
void GetForecastShortTerm_HTTP(http::Context& c);
void GetForecastLongTerm_HTTP(http::Context& c);

// ---- Strategic ----
inline constexpr int mlForecastStrategicMonths = 6;
inline constexpr std::string_view kDefaultForecastContactEmail = "forecasting@example.org";
struct cacheParams {
  std::string localDate;
  std::chrono::milliseconds ttl{0};
};
cacheParams optedOutCacheParams(foodbanks::FoodBank& fb);
// The same arithmetic for a given zone (null: UTC) and instant.
cacheParams optedOutCacheParamsAt(const date::time_zone* zone, base::TimePoint now);
J buildStrategicResponse(int64_t fbID, const Forecast2BResponse& res, const std::map<int64_t, std::string>& categories);
void GetForecastStrategic_HTTP(http::Context& c);

// ---- Dashboard ----
struct maeWape {
  std::vector<double> mae;
  std::vector<double> wape;  // NaN where the window's actual values sum to 0 or less
};
maeWape rollingMAEAndWAPE(const std::vector<double>& actual, const std::vector<double>& predicted, int windowDays);
J buildAccuracySeries(const std::vector<MLPredictedVsActualPoint>& rows, int windowDays);
J currentChampions(const std::vector<MLRegistryEntry>& entries, base::TimePoint now);
std::optional<base::TimePoint> maxTrainingDate(const std::vector<MLRegistryEntry>& entries);
J forecastStats(const std::vector<MLForecastPoint>& points);
J registryEntryJSON(const MLRegistryEntry& e);
void GetMLForecast_HTTP(http::Context& c);
void GetMLPredictedVsActual_HTTP(http::Context& c);
void GetMLAccuracy_HTTP(http::Context& c);
void GetMLRegistry_HTTP(http::Context& c);
void GetMLSummary_HTTP(http::Context& c);

// ---- Archive ----
// A run-folder name (2025-03-07_14-05-09, the hour also in one digit) as its UTC time.
std::optional<base::TimePoint> parseRunFolderTime(std::string_view run);
J buildEvalTrend(const std::vector<std::string>& runs, const std::map<std::string, std::vector<mlEvalRow>>& rows);
J buildLeadTime(base::TimePoint runTime, const std::vector<mlForecastRow>& forecasts, const macroIndexMap& actuals);
void GetMLRuns_HTTP(http::Context& c);
void GetMLEvalTrend_HTTP(http::Context& c);
void GetMLLeadTime_HTTP(http::Context& c);

}  // namespace forecasting
