/*
 * Guards the routes of this subsystem: each function is a step that either returns quietly,
 * letting the request go on, or aborts it with an error status. Most ask accounts::CheckPermission
 * for one fixed permission. The others check a household or a feature flag. They pass data through
 * the request context: VerifyFamilyBelongsToFoodbank_HTTP stores the household's ID there, and
 * VerifyFamilyCanOrderOnline reads that ID back, so on a route using both the ownership check must
 * come first.
 */
#include "families/routes/route_steps.h"

#include "accounts/permission_check.h"
#include "core/abort.h"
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
    return core::AbortLogged(c, 400, "Error getting familyID path arg", "error", familyID.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = doesFamilyBelongToFB_DB(*familyID, fbID);
  if (!belongs) {
    return core::AbortLogged(c, 500, "Error checking to see if fam belongs to foodbank", "error", belongs.error());
  }
  // A household of another food bank is an ordinary refusal, logged at Info, unlike the failed
  // lookup above.
  if (!*belongs) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Family does not belong to foodbank", "family_id", *familyID,
                             "foodbank_id", fbID);
  }
  // The ID is stored only after the ownership check, so a later step that finds it set here need
  // not repeat the check.
  core::SetRequestFamilyID(c, *familyID);
}

void VerifyOnlineOrdersFeatureEnabled_HTTP(http::Context& c) {
  constexpr std::string_view kFlag = "onlineOrdersEnabled";
  const auto flag = featureFlags::GetFeatureFlagValueForRequest(c, kFlag);
  if (!flag.found) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Feature flag not found", "flag", kFlag);
  }
  // Only 1 opens the route; a flag that exists with the value 0 or 2 is refused like a missing
  // one, though with its own message.
  if (flag.value != 1) {
    core::AbortLogged(c, 403, logging::Level::Info, "Feature flag is not enabled", "flag", kFlag);
  }
}

void VerifyFamilyCanOrderOnline(http::Context& c) {
  // A missing value reads as 0, which names no household.
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  auto family = getFamilyByID_DB(familyID);
  if (!family) {
    return core::AbortLogged(c, 500, "Error getting family by id", "error", family.error());
  }
  auto allowed = family->CanOrderOnline();
  if (!allowed) {
    return core::AbortLogged(c, 500, "Error checking if family can order online", "error", allowed.error());
  }
  // A household that may not order gets a bare 403 without a log entry from this step, while
  // failures to find out answer 500.
  if (!*allowed) c.AbortWithStatus(403);
}

}  // namespace families
