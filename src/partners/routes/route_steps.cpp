#include "partners/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"

namespace partners {

void requiresCommunityPartnerPortalRequesterFlag(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, "communityPartnerPortalRequesterEnabled");
  if (flag.found && flag.value == 1) return;
  c.AbortWithStatus(403);
}
void checkPermissionManageKeepFloorRules(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_KEEP_FLOOR_RULES);
}
void checkPermissionManagePricingRules(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_PRICING_RULES);
}
void checkPermissionManagePartnerRequesters(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_PARTNER_REQUESTERS);
}
void checkPermissionManageVisibility(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_VISIBILITY);
}
void checkPermissionRequestSurplus(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_REQUEST_SURPLUS); }
void checkPermissionManageComplianceMetrics(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_COMPLIANCE_METRICS);
}
void checkPermissionManagePickupSchedule(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_PICKUP_SCHEDULE);
}

}  // namespace partners
