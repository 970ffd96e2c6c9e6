#pragma once
// The steps this subsystem's route groups put before their handlers.
namespace http {
class Context;
}

namespace AdvancedReports {

// Passes only when the food bank has "advancedReportsEnabled" at 1; else 403.
void VerifyAdvancedReportsEnabled(http::Context& c);
void checkPermissionRunReport(http::Context& c);
// Either of Run Report and Create Report.
void checkPermissionCreateOrRunReport(http::Context& c);
void checkPermissionReadReport(http::Context& c);
void checkPermissionScheduleReport(http::Context& c);
// The first engine's retired routes: 410 with the retirement text.
void V1ReportsRetired_HTTP(http::Context& c);

}  // namespace AdvancedReports
