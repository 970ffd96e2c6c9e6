// The reads of the model-quality dashboard: served and actual macro indexes, and the registry.
#include <nlohmann/json.hpp>

#include "database/database.h"
#include "forecasting/forecasting.h"

namespace forecasting {

namespace {

// Gives up before touching the pool when the request's deadline has already passed. The readers
// below get their connection here, so they run against the read-only database.
base::Result<database::DB*> dashboardPool(const Ctx& ctx) {
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  return database::GetDB(/*readOnly=*/true);
}

// Shared by the served forecast and the history read. Scan fills by position, so both SELECTs must
// list the date, demand, supply, families and volunteer columns in this order. One row that fails
// to scan discards the whole list, while an empty result gives an empty vector.
base::Result<std::vector<MLForecastPoint>> readPoints(database::Rows& rows) {
  std::vector<MLForecastPoint> out;
  while (rows.Next()) {
    MLForecastPoint p;
    if (auto st = rows.Scan(p.TargetDate, p.DemandWeightIndex, p.SupplyWeightIndex, p.FamiliesServedIndex,
                            p.VolunteerDemandIndex);
        !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Starts at today by the database's own CURDATE(), so today's row is included here and excluded
// from kPredictedVsActualSQL, which stops at yesterday.
constexpr std::string_view kServedForecastSQL =
    "SELECT DATE_FORMAT(target_date, '%Y-%m-%d'), demand_weight_index, supply_weight_index, families_served_index, "
    "volunteer_demand_index FROM macro_predictions WHERE target_date >= CURDATE() ORDER BY target_date";

base::Result<std::vector<MLForecastPoint>> getServedForecast_DB(const Ctx& ctx) {
  auto db = dashboardPool(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kServedForecastSQL);
  if (!rows) return std::unexpected(rows.error());
  return readPoints(*rows);
}

// History drives the join: a past day without a prediction still yields a row, with its predicted
// columns NULL. The columns alternate actual (h) and predicted (p), in step with the Scan in
// getPredictedVsActual_DB. BETWEEN includes both bounds, so a range whose start is after its end
// returns nothing.
constexpr std::string_view kPredictedVsActualSQL =
    "SELECT DATE_FORMAT(h.target_date, '%Y-%m-%d'), h.demand_weight_index, p.demand_weight_index, "
    "h.supply_weight_index, p.supply_weight_index, h.families_served_index, p.families_served_index, "
    "h.volunteer_demand_index, p.volunteer_demand_index "
    "FROM macro_history h LEFT OUTER JOIN macro_predictions p ON p.target_date = h.target_date "
    "WHERE h.target_date < CURDATE() AND h.target_date BETWEEN ? AND ? ORDER BY h.target_date";

base::Result<std::vector<MLPredictedVsActualPoint>> getPredictedVsActual_DB(const Ctx& ctx, const std::string& from,
                                                                            const std::string& to) {
  auto db = dashboardPool(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kPredictedVsActualSQL, from, to);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MLPredictedVsActualPoint> out;
  while (rows->Next()) {
    MLPredictedVsActualPoint p;
    if (auto st = rows->Scan(p.TargetDate, p.ActualDemand, p.PredictedDemand, p.ActualSupply, p.PredictedSupply,
                             p.ActualFamilies, p.PredictedFamilies, p.ActualVolunteer, p.PredictedVolunteer);
        !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Needs no ORDER BY because the rows end up in a map keyed by date.
constexpr std::string_view kMacroHistorySQL =
    "SELECT DATE_FORMAT(target_date, '%Y-%m-%d'), demand_weight_index, supply_weight_index, families_served_index, "
    "volunteer_demand_index FROM macro_history";

base::Result<macroIndexMap> getMacroHistoryActuals_DB(const Ctx& ctx) {
  auto db = dashboardPool(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kMacroHistorySQL);
  if (!rows) return std::unexpected(rows.error());
  auto points = readPoints(*rows);
  if (!points) return std::unexpected(points.error());
  macroIndexMap out;
  // Keyed by the same YYYY-MM-DD text that macroForDate and monthlyMacroMean look up. If a date
  // occurs twice, the row read last wins.
  for (auto& p : *points) out[p.TargetDate] = p;
  return out;
}

// All or nothing: {"a":0.6,"b":0.4} gives two weights, but {"a":0.6,"b":"0.4"} gives nullopt
// rather than a partial map. NULL, empty text, malformed JSON and non-object JSON also give
// nullopt, so a bad value in one row never fails the registry read. An empty object gives an empty
// map, which is distinct from nullopt.
std::optional<std::map<std::string, double>> parseEvaluationWeights(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, double> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_number()) return std::nullopt;
      out[it.key()] = it.value().get<double>();
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Oldest training first. The column order must match the Scan in getModelRegistry_DB.
constexpr std::string_view kModelRegistrySQL =
    "SELECT id, model_tier, training_date, holdout_mape_score, promoted_to_production, regeneration_number, "
    "composite_score, wape_demand, wape_families, wape_supply, wape_volunteer, evaluation_weights "
    "FROM model_registry ORDER BY training_date";

base::Result<std::vector<MLRegistryEntry>> getModelRegistry_DB(const Ctx& ctx) {
  auto db = dashboardPool(ctx);
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query(kModelRegistrySQL);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MLRegistryEntry> out;
  while (rows->Next()) {
    MLRegistryEntry e;
    // These three are scanned into temporaries because the entry's own fields hold another form: a
    // time in the base clock's precision, a bool and a parsed map.
    database::TimePoint trained;
    int64_t promoted = 0;
    std::optional<std::string> weights;
    if (auto st = rows->Scan(e.ID, e.ModelTier, trained, e.HoldoutMAPEScore, promoted, e.RegenerationNumber,
                             e.CompositeScore, e.WAPEDemand, e.WAPEFamilies, e.WAPESupply, e.WAPEVolunteer, weights);
        !st) {
      return std::unexpected(st.error());
    }
    e.TrainingDate = std::chrono::time_point_cast<base::Clock::duration>(trained);
    e.PromotedToProduction = promoted != 0;
    e.EvaluationWeights = parseEvaluationWeights(weights);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace forecasting
