#include "families/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "core/request_params.h"
#include "families/family.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace families {

void checkPermissionManageLimitRules(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_LIMIT_RULES); }
void CheckPermissionManageFamilyGroups(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_FAMILY_GROUPS);
}
void checkPermissionLookupFamily(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_LOOKUP_FAMILY); }
void checkPermissionViewAllFamilies(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_ALL_FAMILIES);
}
void checkPermissionAddFamily(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_ADD_FAMILY); }
void checkPermissionEditFamily(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_EDIT_FAMILIES); }
void checkPermissionPermissionDeleteFamily(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_DELETE_FAMILY);
}
void checkPermissionGetCarts(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_GET_CARTS); }
void checkPermissionViewFamilyStats(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_STATS_FAMILY);
}
void checkPermissionViewMonthlyPoints(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_MONTHLY_POINTS);
}
void checkPermissionManageResetMode(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_RESET_MODE);
}

void VerifyFamilyBelongsToFoodbank_HTTP(http::Context& c) {
  auto familyID = core::getPathParamAsInt(c, "famID");
  if (!familyID) {
    logging::Error(c.Ctx(), "Error getting familyID path arg", "error", familyID.error());
    c.AbortWithStatus(400);
    return;
  }
  const int64_t fbID = core::foodbankIDForRequest(c);
  auto belongs = doesFamilyBelongToFB_DB(*familyID, fbID);
  if (!belongs) {
    logging::Error(c.Ctx(), "Error checking to see if fam belongs to foodbank", "error", belongs.error());
    c.AbortWithStatus(500);
    return;
  }
  if (!*belongs) {
    logging::Info(c.Ctx(), "Family does not belong to foodbank", "family_id", *familyID, "foodbank_id", fbID);
    c.AbortWithStatus(403);
    return;
  }
  c.Set("familyID", *familyID);
}

void VerifyOnlineOrdersFeatureEnabled_HTTP(http::Context& c) {
  constexpr std::string_view kFlag = "onlineOrdersEnabled";
  const auto flag = featureFlags::GetFeatureFlagValueForRequest(c, kFlag);
  if (!flag.found) {
    logging::Info(c.Ctx(), "Feature flag not found", "flag", kFlag);
    c.AbortWithStatus(403);
    return;
  }
  if (flag.value != 1) {
    logging::Info(c.Ctx(), "Feature flag is not enabled", "flag", kFlag);
    c.AbortWithStatus(403);
  }
}

void VerifyFamilyCanOrderOnline(http::Context& c) {
  // A missing value reads as 0, which names no household.
  const int64_t familyID = core::getContextObject<int64_t>(c, "familyID").value_or(0);
  auto family = getFamilyByID_DB(familyID);
  if (!family) {
    logging::Error(c.Ctx(), "Error getting family by id", "error", family.error());
    c.AbortWithStatus(500);
    return;
  }
  auto allowed = family->CanOrderOnline();
  if (!allowed) {
    logging::Error(c.Ctx(), "Error checking if family can order online", "error", allowed.error());
    c.AbortWithStatus(500);
    return;
  }
  if (!*allowed) c.AbortWithStatus(403);
}

}  // namespace families
