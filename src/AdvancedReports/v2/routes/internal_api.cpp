#include "AdvancedReports/v2/routes/internal_api.h"

#include "core/internal_secret.h"

namespace AdvancedReportsV2 {

http::HandlerFunc requiresReportInternalSecret() {
  return core::RequireInternalSecret(
      {.envName = "REPORT_INTERNAL_API_SECRET",
       .notConfiguredLog = "Report internal API secret not configured; rejecting internal report request"});
}

void RegisterInternalRoutes(http::RouterGroup&) {}

}  // namespace AdvancedReportsV2
