/*
 * Binds the report handlers to paths in the reports group. The two routes that render a PDF also
 * list a permission check and the report pool; the two choice lists carry neither step here.
 */
#include "reports/routes/routes.h"

#include "AdvancedReports/routes/route_steps.h"
#include "core/route_groups.h"
#include "http/http.h"

namespace reports {

void RegisterRoutes(core::RouteGroups& g) {
  g.reports.GET("/run", AdvancedReports::checkPermissionRunReport, http::RunOn{&reportPDFPool}, runReport_HTTP);
  g.reports.GET("/defaultMonthly", AdvancedReports::checkPermissionRunReport, http::RunOn{&reportPDFPool},
                handleDefaultMonthlyReport_HTTP);
  g.reports.GET("/reportTypes", getListOfReportTypesForFB_HTTP);
  g.reports.GET("/reportTimes", getListOrReportTimeRangesForFB_HTTP);
}

}  // namespace reports
