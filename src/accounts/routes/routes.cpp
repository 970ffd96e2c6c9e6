// The account subsystem's routes: sign-up, login and recovery, invitations, the signed-in
// volunteer's own routes, and permission administration.
#include "accounts/login.h"
#include "accounts/permission_check.h"
#include "accounts/routes/permission_routes.h"
#include "accounts/routes/recovery.h"
#include "accounts/routes/routes.h"
#include "core/attempt_counters.h"
#include "core/nocache.h"
#include "core/request_params.h"
#include "core/route_groups.h"
#include "http/http.h"

namespace accounts {

// The functions after a path form a chain that runs from left to right, ending in the route's
// handler. Checks therefore stand before whatever they guard, and a wrapper such as the cache
// middlewares stands before the handler whose result it waits for.
void RegisterRoutes(core::RouteGroups& g) {
  g.apiServerBase.GET("/login", onPasswordPool, core::checkForMultipleLoginAttemptsFromIPAddr, core::NoCache(),
                      handleVolunteerLogin_HTTP);
  g.apiServerBase.GET("/login/mfa", handleMFALogin_HTTP);
  g.apiServerBase.POST("/signup", onPasswordPool, core::checkForMultipleLoginAttemptsFromIPAddr, handleVolunteerSignup_HTTP);
  // The limiter precedes the handler, so a request it stops causes neither an address lookup nor
  // an e-mail.
  g.apiServerBase.PUT("/forgot/password", core::LimitResetPasswordAttempts, handleForgotPassword_HTTP);
  g.apiServerBase.PUT("/forgot/username", handleForgotUsername_HTTP);
  g.apiServerBase.POST("/reset/password", onPasswordPool, handleResetPassword_HTTP);
  // Invitations: preview and accepting with a new account, before any sign-in.
  g.apiServerBase.GET("/invites/:inviteToken", core::checkForMultipleLoginAttemptsFromIPAddr, core::NoCache(),
                      getVolunteerInvite_HTTP);
  g.apiServerBase.POST("/invites/:inviteToken/accept", onPasswordPool, core::checkForMultipleLoginAttemptsFromIPAddr,
                       acceptVolunteerInvite_HTTP);

  g.requiresVolunteerLogin.GET("/logout", core::removeAuthCookie, handleVolunteerLogout_HTTP);
  g.requiresVolunteerLogin.GET("/volunteer/remember", handleVolunteerRememberMe_HTTP);
  g.requiresVolunteerLogin.GET("/me", getCurrentVolunteer_HTTP);
  g.requiresVolunteerLogin.DELETE("/me", deleteVolunteer_HTTP);
  g.requiresVolunteerLogin.GET("/foodbank/mine", getVolunteersFoodbanks_HTTP);
  g.requiresVolunteerLogin.GET("/foodbank/mine/admin", getVolunteersAdminFoodbanks_HTTP);
  g.requiresVolunteerLogin.GET("/foodbank/available", getVolunteersAvailableFoodbanks_HTTP);
  // Invitations: linking the signed-in account.
  g.requiresVolunteerLogin.POST("/invites/:inviteToken/link", linkVolunteerInvite_HTTP);

  g.globalPermissions.GET("/types", getAllPermissionTypes_HTTP);
  g.globalPermissions.GET("/categories", getPermissionCategories_HTTP);
  g.employeeTemplates.GET("", getEmployeePermissionTemplates_HTTP);
  g.employeeTemplates.POST("", createEmployeePermissionTemplate_HTTP);
  // The parameter name must stay "templateKey" here and in the delete route: the handlers read it
  // by that name and answer 400 when it is empty.
  g.employeeTemplates.PUT("/:templateKey", updateEmployeePermissionTemplate_HTTP);
  g.employeeTemplates.DELETE("/:templateKey", deleteEmployeePermissionTemplate_HTTP);

  // The food bank's permission set-up. The literal segments (mine, foodbank, groups, templates)
  // win over ":userID" at the same position.
  g.fbPermissions.GET("/mine", getUserPermissions_HTTP);
  g.fbPermissions.GET("/foodbank", checkPermissionEditFoodbankPermissions, getFoodbankPermissions_HTTP);
  // The permission check comes first, so a refused request never reaches the cache step. That
  // middleware in turn must precede the handler, because it runs the rest of the chain and looks
  // at the final status. The food bank's own settings can affect all its volunteers, hence the
  // wider of the two cache middlewares.
  g.fbPermissions.POST("/foodbank", checkPermissionEditFoodbankPermissions, bustAllFoodbankPermissionCacheMiddleware,
                       setFoodbankPermissions_HTTP);
  g.fbPermissions.GET("/groups", checkPermissionEditPermissionGroups, getFoodbankPermissionGroups_HTTP);
  g.fbPermissions.POST("/groups", checkPermissionEditPermissionGroups, setFoodbankPermissionGroups_HTTP);
  g.fbPermissions.GET("/templates", checkPermissionEditPermissionGroups, getFoodbankPermissionTemplates_HTTP);
  // Creating a group from a template needs the same permission as editing groups by hand; the
  // handler then also checks the permissions the template would grant.
  g.fbPermissions.POST("/templates/:templateKey", checkPermissionEditPermissionGroups,
                       instantiatePermissionTemplate_HTTP);
  g.fbPermissionsGroupOperations.PUT("/MFA", checkPermissionEditPermissionGroups, setMFARequirementsForGroup_HTTP);
  g.fbPermissionsGroupOperations.DELETE("", checkPermissionEditPermissionGroups, deletePermissionGroup_HTTP);
  // The handler takes "groupID" from the path. This route adds only "/reset", so the prefix of the
  // route group has to supply that parameter.
  g.fbPermissionsGroupOperations.POST("/reset", checkPermissionEditPermissionGroups,
                                      resetPermissionGroupToTemplate_HTTP);
  // Putting a volunteer into a group and setting a volunteer's own permissions are guarded by
  // separate checks. Both change one volunteer, so the narrower cache middleware is used.
  g.fbPermissionsOnUserOperation.PUT("/:groupID", checkPermissionAssignUserToGroup,
                                     bustVolunteerPermissionCacheMiddleware, handleAssignUserToGroup_HTTP);
  g.fbPermissionsOnUserOperation.POST("", checkPermissionAssignUserPermissions,
                                      bustVolunteerPermissionCacheMiddleware, setUserPermissions);
  // The two reads share the check of the POST above but leave out the cache middleware, since they
  // are there to show permissions and not to change them.
  g.fbPermissionsOnUserOperation.GET("", checkPermissionAssignUserPermissions, getUserPermissions);
  g.fbPermissionsOnUserOperation.GET("/override", checkPermissionAssignUserPermissions, getUserOverridePermissions);
}

// Kept apart from RegisterRoutes and given its own group type, so that the partner route for
// issuing staff invitations is registered with the internal groups and not among the routes above.
void RegisterInternalRoutes(core::InternalRouteGroups& g) {
  g.partner.POST("/invites", issuePartnerStaffInvitesInternal_HTTP);
}

}  // namespace accounts
