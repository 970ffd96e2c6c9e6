/*
 * Binds the first engine's remaining paths to their handlers, with ownership steps listed ahead of
 * the handlers that rely on them.
 */
#include "AdvancedReports/routes/routes.h"

#include "AdvancedReports/routes/route_steps.h"
#include "core/route_groups.h"
#include "http/http.h"

namespace AdvancedReports {

void RegisterRoutes(core::RouteGroups& g) {
  g.advancedReportsGroup.PUT("/run", V1ReportsRetired_HTTP);
  // The order matters: the first step stores the run and template that the second reads.
  g.advancedReportsReadGroup.GET("/run/:id/download", EnsureReportBelongsToFB_HTTP, GetReportPDF_HTTP);
  g.advancedReportsCronGroup.GET("/:id/list", GetReportCrons_HTTP);
  g.advancedReportsCronGroup.POST("/:id/update", EnsureReportCronBelongsToFB_HTTP, UpdateRportCron_HTTP);
  g.advancedReportsCronGroup.DELETE("/:id/delete", EnsureReportCronBelongsToFB_HTTP, DeleteReportCron_HTTP);
  g.advancedReportsCronGroup.POST("", V1ReportsRetired_HTTP);
}

}  // namespace AdvancedReports
