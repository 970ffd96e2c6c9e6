/*
 * Refuses requests before they reach a report handler: one step tests a feature flag, others pass
 * fixed permissions to the accounts checks, and the last answers a retired route by itself. The
 * steps share no state and act only on the request context they are given.
 */
#include "AdvancedReports/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "core/abort.h"
#include "core/request_state.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"

namespace AdvancedReports {

void VerifyAdvancedReportsEnabled(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "advancedReportsEnabled");
  // A flag that was not found and one with a value other than 1 both end in 403. They are kept
  // apart so that the log tells which it was.
  if (!flag.found) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Feature flag not found", "flag", "advancedReportsEnabled");
  }
  if (flag.value != 1) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Feature flag is not enabled", "flag",
                             "advancedReportsEnabled");
  }
  logging::Info(c.Ctx(), "Advanced reports enabled for foodbank", "foodbank_id", core::RequestFoodbankID(c));
}
void checkPermissionRunReport(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_RUN_REPORT); }
void checkPermissionCreateOrRunReport(http::Context& c) {
  // The true asks for any one of the listed permissions instead of all of them.
  accounts::CheckPermissions(c, true, {accounts::PERMISSION_RUN_REPORT, accounts::PERMISSION_CREATE_REPORT});
}
void checkPermissionReadReport(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_VIEW_REPORTS); }
void checkPermissionScheduleReport(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_SCHEDULE_REPORTS);
}
void V1ReportsRetired_HTTP(http::Context& c) {
  c.AbortWithStatusJSON(410, nlohmann::ordered_json{{"error", "V1 reports are retired \u2014 use Advanced Reports V2"}});
}

}  // namespace AdvancedReports
