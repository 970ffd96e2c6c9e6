#pragma once
// What stays of the first report engine's routes: the retired run route, the download of finished
// runs and the schedule list, edit and delete.
namespace core {
struct RouteGroups;
}
namespace http {
class Context;
}

namespace AdvancedReports {

void RegisterRoutes(core::RouteGroups& g);

// Puts the run under "reportRun" and its template under "report" when the template is the
// route's food bank's.
void EnsureReportBelongsToFB_HTTP(http::Context& c);
void GetReportPDF_HTTP(http::Context& c);
void GetReportCrons_HTTP(http::Context& c);
void EnsureReportCronBelongsToFB_HTTP(http::Context& c);
void UpdateRportCron_HTTP(http::Context& c);
void DeleteReportCron_HTTP(http::Context& c);

}  // namespace AdvancedReports
