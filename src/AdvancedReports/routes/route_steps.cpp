#include "AdvancedReports/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"

namespace AdvancedReports {

void VerifyAdvancedReportsEnabled(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "advancedReportsEnabled");
  if (!flag.found) {
    logging::Info(c.Ctx(), "Feature flag not found");
    c.AbortWithStatus(403);
    return;
  }
  if (flag.value != 1) {
    logging::Info(c.Ctx(), "Feature flag is not enabled");
    c.AbortWithStatus(403);
  }
}
void checkPermissionCreateOrRunReport(http::Context& c) {
  accounts::CheckPermissions(c, true, {accounts::PERMISSION_RUN_REPORT, accounts::PERMISSION_CREATE_REPORT});
}
void checkPermissionReadReport(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_REPORTS); }
void checkPermissionScheduleReport(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_SCHEDULE_REPORTS);
}

}  // namespace AdvancedReports
