// The forecast routes in the tenant chain (each gated inside its handler) and the dashboard group.
#include "forecasting/routes/routes.h"

#include "core/route_groups.h"

namespace forecasting {

void RegisterRoutes(core::RouteGroups& g) {
  auto& t = g.requiresFoodbankSelection;
  t.GET("/forecasts/shortTerm", GetForecastShortTerm_HTTP);
  t.GET("/forecasts/longTerm", GetForecastLongTerm_HTTP);
  t.GET("/forecasts/strategic", GetForecastStrategic_HTTP);

  auto& d = g.mlDashboard;
  d.GET("/forecast", GetMLForecast_HTTP);
  d.GET("/predictedVsActual", GetMLPredictedVsActual_HTTP);
  d.GET("/accuracy", GetMLAccuracy_HTTP);
  d.GET("/registry", GetMLRegistry_HTTP);
  d.GET("/summary", GetMLSummary_HTTP);
  d.GET("/runs", GetMLRuns_HTTP);
  d.GET("/evalTrend", GetMLEvalTrend_HTTP);
  d.GET("/leadTime", GetMLLeadTime_HTTP);
}

}  // namespace forecasting
