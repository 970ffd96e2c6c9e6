// The road of every request: the global steps, the standard chains and the route groups of the
// public engine, and the two smaller engines, all built here in the order a request passes them.
#include "server/router.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AdvancedReports/route_steps.h"
#include "AdvancedReports/v2/engine.h"
#include "Purchases/route_steps.h"
#include "accounts/account_routes.h"
#include "accounts/invitations.h"
#include "accounts/login.h"
#include "accounts/permission_check.h"
#include "accounts/recovery.h"
#include "accounts/permission_routes.h"
#include "appointments/route_steps.h"
#include "accounts/volunteer.h"
#include "auditLog/routes/audit_routes.h"
#include "clients/clients.h"
#include "core/attempt_counters.h"
#include "core/request_params.h"
#include "core/cors.h"
#include "core/countries.h"
#include "core/downloads.h"
#include "core/gzip.h"
#include "core/health.h"
#include "core/nocache.h"
#include "core/rate_limiter.h"
#include "core/security_headers.h"
#include "core/server_sent_events.h"
#include "core/timezones.h"
#include "donations/route_steps.h"
#include "families/routes/route_steps.h"
#include "featureFlags/featureFlags.h"
#include "messaging/alerts/routes.h"
#include "foodbanks/foodbank.h"
#include "groups/routes/routes.h"
#include "inventory/route_steps.h"
#include "foodbanks/routes/routes.h"
#include "observability/logging/logging.h"
#include "observability/middleware/access_log.h"
#include "observability/middleware/recovery.h"
#include "observability/tracing/tracing.h"
#include "orders/internal_api.h"
#include "partners/internal_api.h"
#include "partners/route_steps.h"
#include "shifts/routes/route_steps.h"
#include "slideshows/internal_api.h"

namespace server {
namespace {

std::vector<std::string> trustedProxiesFromEnv() {
  std::vector<std::string> out;
  const char* v = std::getenv("OstrevanTrustedProxies");
  if (v == nullptr) return out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

}  // namespace

void removedEndpoint(http::Context& c) {
  std::string user = "no volunteer found";
  if (const std::any* v = c.Get("volunteerID"); v != nullptr) {
    if (const auto* id = std::any_cast<int64_t>(v)) user = fmt::format("volunteer found: {}", *id);
  }
  logging::Warn(c.Ctx(), "Someone attempted to access a removed endpoint.", "user", user, "ip", c.ClientIP(),
                "path", c.Path());
  c.AbortWithStatus(404);
}

base::Result<Engines> setupRouter() {
  Engines e;

  // 1-2. The public engine, bare, with its trusted proxies and the first four global steps.
  e.server = http::Engine::New();
  if (auto st = e.server->SetTrustedProxies(trustedProxiesFromEnv()); !st) {
    return base::Fail(st.error().Wrap("OstrevanTrustedProxies: "));
  }
  e.server->Use(tracing::Middleware("foodbank-server"));
  e.server->Use(middleware::StructuredAccessLog());
  e.server->Use(middleware::StructuredRecovery());
  e.server->Use(core::GlobalRateLimiterMiddleware());

  // 3-5. The internal engine carries the framework's own logger and recovery.
  e.internalServer = http::Engine::Default();
  e.server->EnableH2C();
  e.internalServer->EnableH2C();

  // 6-7. Cross-origin handling, then compression.
  auto cors = core::loadCORSSettings();
  if (!cors) return std::unexpected(cors.error());
  auto corsSettings = std::make_shared<const core::CORSSettings>(std::move(*cors));
  e.server->Use(core::CORS(corsSettings));
  e.server->Use(core::Gzip());

  // 8. Pages rendered by name.
  if (auto st = e.server->LoadHTMLGlob("templates/*.html"); !st) return std::unexpected(st.error());

  // 9. Route groups and routes.
  //
  // engine: no steps of its own.
  e.server->GET("/healthCheck", core::checkHealth);
  e.server->GET("/download/android", core::downloadAndroidApp_HTTP);
  e.server->GET("/download/windows", core::downloadWindowsApp_HTTP);
  e.server->GET("/download/client/windows", core::downloadWindowsClient_HTTP);
  e.server->GET("/download/client/linux", core::downloadLinuxClient_HTTP);
  e.server->GET("/latest/:software/:os/:arch", core::getLatestVersionNumber_HTTP);

  // public API (prefix /api): security headers.
  http::RouterGroup apiServerBase = e.server->Group("/api", {core::addSecurityHeaders});
  apiServerBase.GET("/login", accounts::onPasswordPool, core::checkForMultipleLoginAttemptsFromIPAddr,
                    core::NoCache(), accounts::handleVolunteerLogin_HTTP);
  apiServerBase.GET("/login/mfa", accounts::handleMFALogin_HTTP);
  apiServerBase.POST("/signup", accounts::onPasswordPool, core::checkForMultipleLoginAttemptsFromIPAddr,
                     accounts::handleVolunteerSignup_HTTP);
  apiServerBase.PUT("/forgot/password", core::LimitResetPasswordAttempts, accounts::handleForgotPassword_HTTP);
  apiServerBase.PUT("/forgot/username", accounts::handleForgotUsername_HTTP);
  apiServerBase.POST("/reset/password", accounts::onPasswordPool, accounts::handleResetPassword_HTTP);

  // Volunteer invitations: preview and accepting with a new account, before any sign-in.
  apiServerBase.GET("/invites/:inviteToken", core::checkForMultipleLoginAttemptsFromIPAddr, core::NoCache(),
                    accounts::getVolunteerInvite_HTTP);
  apiServerBase.POST("/invites/:inviteToken/accept", accounts::onPasswordPool,
                     core::checkForMultipleLoginAttemptsFromIPAddr, accounts::acceptVolunteerInvite_HTTP);

  // signed in (prefix /api): public API, then no-cache, then the login check.
  http::RouterGroup requiresVolunteerLogin =
      apiServerBase.Group("", {core::NoCache(), accounts::requiresVolunteerLogin_HTTP});
  requiresVolunteerLogin.GET("/logout", core::removeAuthCookie, accounts::handleVolunteerLogout_HTTP);
  requiresVolunteerLogin.GET("/volunteer/remember", accounts::handleVolunteerRememberMe_HTTP);
  requiresVolunteerLogin.GET("/me", accounts::getCurrentVolunteer_HTTP);
  requiresVolunteerLogin.DELETE("/me", accounts::deleteVolunteer_HTTP);
  requiresVolunteerLogin.GET("/foodbank/mine", accounts::getVolunteersFoodbanks_HTTP);
  requiresVolunteerLogin.GET("/foodbank/mine/admin", accounts::getVolunteersAdminFoodbanks_HTTP);
  requiresVolunteerLogin.GET("/foodbank/available", accounts::getVolunteersAvailableFoodbanks_HTTP);
  requiresVolunteerLogin.GET("/foodbank/default", accounts::getUsersDefaultFoodbank_HTTP,
                             accounts::VerifyVolunteerBelongssToFBViaCTX, foodbanks::handleGetFoodbankByID_HTTP);
  requiresVolunteerLogin.GET("/countries", core::getAllCountries_HTTP);
  requiresVolunteerLogin.GET("/timezones", core::getAvailbleTimeZones_HTTP);

  // Volunteer invitations: linking the signed-in account.
  requiresVolunteerLogin.POST("/invites/:inviteToken/link", accounts::linkVolunteerInvite_HTTP);

  // tenant (prefix /api/:fbID): signed in, then the food bank exists and the volunteer belongs to
  // it, its feature flags, and the food bank remembered as the volunteer's default.
  http::RouterGroup requiresFoodbankSelection = requiresVolunteerLogin.Group(
      "/:fbID", {foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX,
                 featureFlags::LoadFeatureFlags_HTTP, accounts::updateDefaultFoodbankCache_HTTP});
  requiresFoodbankSelection.GET("/features", featureFlags::GetAllFeatures_HTTP);

  // Audit log: list, one row expanded, CSV export, action names.
  requiresFoodbankSelection.GET("/audit/log", auditLog::checkPermissionViewAuditLog, auditLog::getAuditLog_HTTP);
  requiresFoodbankSelection.GET("/audit/log/:id/expanded", auditLog::checkPermissionViewAuditLog,
                                auditLog::getAuditLogExpanded_HTTP);
  requiresFoodbankSelection.GET("/audit/log/export", auditLog::checkPermissionViewAuditLog,
                                auditLog::exportAuditLog_HTTP);
  requiresFoodbankSelection.GET("/audit/actions", auditLog::checkPermissionViewAuditLog,
                                auditLog::getAuditLogActions_HTTP);
  // ---- Permissions, templates, volunteer groups, and the groups every subsystem registers into ----
  using namespace accounts;  // the permission steps and handlers below are all of the accounts layer

  // Public food bank: no sign-in, the food bank must exist.
  http::RouterGroup publicFoodbankGroup = apiServerBase.Group("/:fbID", {foodbanks::VerifyFBIDExists_HTTP});
  (void)publicFoodbankGroup;
  // requiresSlideshowToken (/slideshow) waits for the display token step of the slideshows.

  // Signed in, outside any food bank.
  http::RouterGroup globalPermissions = requiresVolunteerLogin.Group("/permissions");
  globalPermissions.GET("/types", getAllPermissionTypes_HTTP);
  globalPermissions.GET("/categories", getPermissionCategories_HTTP);
  http::RouterGroup employeeTemplates =
      requiresVolunteerLogin.Group("/employee/permission-templates", {CheckEmployeeAccess});
  employeeTemplates.GET("", getEmployeePermissionTemplates_HTTP);
  employeeTemplates.POST("", createEmployeePermissionTemplate_HTTP);
  employeeTemplates.PUT("/:templateKey", updateEmployeePermissionTemplate_HTTP);
  employeeTemplates.DELETE("/:templateKey", deleteEmployeePermissionTemplate_HTTP);
  http::RouterGroup mlDashboard = requiresVolunteerLogin.Group("/mlDashboard", {CheckEmployeeAccess});
  (void)mlDashboard;

  // Short tenant chain: the food bank and membership, no feature flags, no default-food-bank update.
  http::RouterGroup oldShiftsGroup = requiresVolunteerLogin.Group(
      "/shifts/:fbID", {foodbanks::VerifyFBIDExists_HTTP, VerifyVolunteerBelongssToFBViaCTX});
  (void)oldShiftsGroup;
  http::RouterGroup pointsGroup = requiresVolunteerLogin.Group(
      "/:fbID/points", {foodbanks::VerifyFBIDExists_HTTP, VerifyVolunteerBelongssToFBViaCTX});
  (void)pointsGroup;

  // Tenant: the food bank's permission set-up. The literal segments (mine, foodbank, groups,
  // templates) win over ":userID" at the same position.
  http::RouterGroup fbPermissions = requiresFoodbankSelection.Group("/permissions");
  fbPermissions.GET("/mine", getUserPermissions_HTTP);
  fbPermissions.GET("/foodbank", checkPermissionEditFoodbankPermissions, getFoodbankPermissions_HTTP);
  fbPermissions.POST("/foodbank", checkPermissionEditFoodbankPermissions, bustAllFoodbankPermissionCacheMiddleware,
                     setFoodbankPermissions_HTTP);
  fbPermissions.GET("/groups", checkPermissionEditPermissionGroups, getFoodbankPermissionGroups_HTTP);
  fbPermissions.POST("/groups", checkPermissionEditPermissionGroups, setFoodbankPermissionGroups_HTTP);
  fbPermissions.GET("/templates", checkPermissionEditPermissionGroups, getFoodbankPermissionTemplates_HTTP);
  fbPermissions.POST("/templates/:templateKey", checkPermissionEditPermissionGroups,
                     instantiatePermissionTemplate_HTTP);
  http::RouterGroup fbPermissionsGroupOperations = requiresFoodbankSelection.Group("/permissions/groups/:groupID");
  fbPermissionsGroupOperations.PUT("/MFA", checkPermissionEditPermissionGroups, setMFARequirementsForGroup_HTTP);
  fbPermissionsGroupOperations.DELETE("", checkPermissionEditPermissionGroups, deletePermissionGroup_HTTP);
  fbPermissionsGroupOperations.POST("/reset", checkPermissionEditPermissionGroups,
                                    resetPermissionGroupToTemplate_HTTP);
  http::RouterGroup fbPermissionsOnUserOperation =
      requiresFoodbankSelection.Group("/permissions/:userID", {groups::VerifyUserBelongsToFB_HTTP});
  fbPermissionsOnUserOperation.PUT("/:groupID", checkPermissionAssignUserToGroup,
                                   bustVolunteerPermissionCacheMiddleware, handleAssignUserToGroup_HTTP);
  fbPermissionsOnUserOperation.POST("", checkPermissionAssignUserPermissions, bustVolunteerPermissionCacheMiddleware,
                                    setUserPermissions);
  fbPermissionsOnUserOperation.GET("", checkPermissionAssignUserPermissions, getUserPermissions);
  fbPermissionsOnUserOperation.GET("/override", checkPermissionAssignUserPermissions, getUserOverridePermissions);

  http::RouterGroup volunteerGroups =
      requiresFoodbankSelection.Group("/groups/volunteer", {checkPermissionVolunteerGroups});
  volunteerGroups.GET("", groups::GetVolunteerGroupsForFoodBank_HTTP);
  volunteerGroups.POST("", groups::CreateVolunteerGroup_HTTP);
  volunteerGroups.POST("/:id", groups::VerifyVolunteerGroupBelongsToFB_HTTP, groups::UpdateVolunteerGroup_HTTP);
  volunteerGroups.PUT("/:id/:volunteerID", groups::VerifyVolunteerGroupBelongsToFB_HTTP,
                      foodbanks::VerifyTargetVolunteerBelongsToFB_HTTP, groups::AddVolunteerToGroup_HTTP);
  volunteerGroups.DELETE("/:id/:volunteerID", groups::VerifyVolunteerGroupBelongsToFB_HTTP,
                         foodbanks::VerifyTargetVolunteerBelongsToFB_HTTP, groups::RemoveVolunteerFromGroup_HTTP);

  // Tenant child groups with steps of their own; their subsystems register their routes here.
  http::RouterGroup complianceMetricGroup = requiresFoodbankSelection.Group(
      "/complianceMetrics",
      {::partners::checkPermissionManageComplianceMetrics, ::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)complianceMetricGroup;
  http::RouterGroup anonVolunteers =
      requiresFoodbankSelection.Group("/anonymous-volunteers", {shifts::checkPermissionManageAnonymousVolunteers});
  (void)anonVolunteers;
  http::RouterGroup listingsGroup =
      requiresFoodbankSelection.Group("/item/:itmID/listings", {::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)listingsGroup;
  http::RouterGroup keepFloorNameDefaults = requiresFoodbankSelection.Group(
      "/keepFloor/nameDefaults",
      {::partners::checkPermissionManageKeepFloorRules, ::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)keepFloorNameDefaults;
  http::RouterGroup priceRules = requiresFoodbankSelection.Group(
      "/priceRules",
      {::partners::checkPermissionManagePricingRules, ::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)priceRules;
  http::RouterGroup pickupSlots = requiresFoodbankSelection.Group(
      "/pickupSlots",
      {::partners::checkPermissionManagePickupSchedule, ::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)pickupSlots;
  http::RouterGroup limitRuleSets =
      requiresFoodbankSelection.Group("/limitRuleSets", {families::checkPermissionManageLimitRules});
  (void)limitRuleSets;
  http::RouterGroup appointments =
      requiresFoodbankSelection.Group("/appointments", {::appointments::VerifyAppointmentsFeatureEnabled_HTTP});
  (void)appointments;
  http::RouterGroup scalesGroup = requiresFoodbankSelection.Group("/scales", {inventory::checkPermissionViewScales});
  (void)scalesGroup;
  http::RouterGroup donationsGroup =
      requiresFoodbankSelection.Group("/donations", {donations::checkPermissionDonations});
  (void)donationsGroup;
  http::RouterGroup reports =
      requiresFoodbankSelection.Group("/reports", {AdvancedReports::checkPermissionCreateOrRunReport});
  (void)reports;
  http::RouterGroup advancedReportsGroup = requiresFoodbankSelection.Group(
      "/reports", {AdvancedReports::checkPermissionCreateOrRunReport, AdvancedReports::VerifyAdvancedReportsEnabled});
  // The first report engine's retired routes.
  advancedReportsGroup.GET("/dataSources", server::removedEndpoint);
  advancedReportsGroup.GET("/dataSource/:id/sample", server::removedEndpoint);
  advancedReportsGroup.POST("/dataSources/binding", server::removedEndpoint);
  advancedReportsGroup.GET("/dataSources/binding", server::removedEndpoint);
  advancedReportsGroup.DELETE("/dataSources/binding/:id", server::removedEndpoint);
  advancedReportsGroup.GET("/templates", server::removedEndpoint);
  advancedReportsGroup.POST("/templates", server::removedEndpoint);
  advancedReportsGroup.POST("/templates/full", server::removedEndpoint);
  advancedReportsGroup.GET("/templates/:id/full", server::removedEndpoint);
  advancedReportsGroup.GET("/runs", server::removedEndpoint);
  http::RouterGroup v2Reports = advancedReportsGroup.Group("/v2");
  (void)v2Reports;
  http::RouterGroup advancedReportsReadGroup =
      requiresFoodbankSelection.Group("/reports", {AdvancedReports::checkPermissionReadReport});
  (void)advancedReportsReadGroup;
  http::RouterGroup v2ReportsCronGroup = requiresFoodbankSelection.Group(
      "/reports/v2", {AdvancedReports::VerifyAdvancedReportsEnabled, AdvancedReports::checkPermissionScheduleReport});
  (void)v2ReportsCronGroup;
  http::RouterGroup advancedReportsCronGroup =
      requiresFoodbankSelection.Group("/reports/cron", {AdvancedReports::checkPermissionScheduleReport});
  (void)advancedReportsCronGroup;
  http::RouterGroup itemGroups =
      requiresFoodbankSelection.Group("/groups/items", {inventory::checkPermissionManageItemGroups});
  (void)itemGroups;
  http::RouterGroup familyGroups =
      requiresFoodbankSelection.Group("/groups/family", {families::CheckPermissionManageFamilyGroups});
  (void)familyGroups;
  http::RouterGroup partners = requiresFoodbankSelection.Group(
      "/partners",
      {::partners::checkPermissionManagePartnerRequesters, ::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)partners;
  http::RouterGroup visibility = requiresFoodbankSelection.Group(
      "/visibility", {::partners::checkPermissionManageVisibility, ::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)visibility;
  http::RouterGroup partnerRequests = requiresFoodbankSelection.Group(
      "/partner-requests",
      {::partners::checkPermissionRequestSurplus, ::partners::requiresCommunityPartnerPortalRequesterFlag});
  (void)partnerRequests;
  http::RouterGroup purchasingGroup =
      requiresFoodbankSelection.Group("/purchases", {Purchases::VerifyPurchaseModuleEnabled});
  (void)purchasingGroup;
  // Groups that wait for the tables their ownership steps check: keepFloorOverrides
  // (/item/:itmID/keepFloorOverrides, items), packingList (/packing/:cartID, carts), scaleByID
  // (/scales/:id, scales), targetedDonar, targetedDonationType and targetedDonation (under
  // /donations, donors and donations), policyGroup (/policies/:documentID, documents).

  // Tenant child groups that only add a prefix.
  http::RouterGroup forecastGroup = requiresFoodbankSelection.Group("/forecasts");
  http::RouterGroup orderGroup = requiresFoodbankSelection.Group("/orders");
  http::RouterGroup orderTagGroup = requiresFoodbankSelection.Group("/orderTags");
  http::RouterGroup tagGroup = requiresFoodbankSelection.Group("/tags");
  http::RouterGroup newShiftsGroup = requiresFoodbankSelection.Group("/shifts");
  http::RouterGroup familyGroup = requiresFoodbankSelection.Group("/family");
  http::RouterGroup duplicatesGroup = requiresFoodbankSelection.Group("/duplicates");
  http::RouterGroup familyOps = requiresFoodbankSelection.Group("/familyOperations");
  http::RouterGroup cartGroup = requiresFoodbankSelection.Group("/cart");
  http::RouterGroup bundlesGroup = requiresFoodbankSelection.Group("/bundles");
  http::RouterGroup packsGroup = requiresFoodbankSelection.Group("/item/:itmID/packs");
  http::RouterGroup membersGroup = requiresFoodbankSelection.Group("/member");
  http::RouterGroup monthlyPointsAdmin = requiresFoodbankSelection.Group("/point_templates");
  http::RouterGroup pointCategories = requiresFoodbankSelection.Group("/pointCategories");
  http::RouterGroup tieredPointRulesGroup = requiresFoodbankSelection.Group("/tieredPointRules");
  http::RouterGroup statsGroup = requiresFoodbankSelection.Group("/stats");
  http::RouterGroup outboundLocations = requiresFoodbankSelection.Group("/outbound");
  http::RouterGroup outboundTransfers = requiresFoodbankSelection.Group("/outbound");
  http::RouterGroup importGroup = requiresFoodbankSelection.Group("/import");
  (void)forecastGroup; (void)orderGroup; (void)orderTagGroup; (void)tagGroup; (void)newShiftsGroup;
  (void)familyGroup; (void)duplicatesGroup; (void)familyOps; (void)cartGroup; (void)bundlesGroup; (void)packsGroup;
  (void)membersGroup; (void)monthlyPointsAdmin; (void)pointCategories; (void)tieredPointRulesGroup; (void)statsGroup;
  (void)outboundLocations; (void)outboundTransfers;
  (void)importGroup;

  // Food banks, memberships and preferences.
  apiServerBase.GET("/closestFoodbanks", core::NoCache(), foodbanks::getClosestFoodbanks_HTTP);
  requiresVolunteerLogin.POST("/foodbank/create", foodbanks::handleCreateFoodbank_HTTP);
  requiresVolunteerLogin.GET("/foodbank/signup", foodbanks::handleVolunteerFoodbankSignup_HTTP);
  requiresVolunteerLogin.GET("/foodbank/:fbID", foodbanks::VerifyFBIDExists_HTTP,
                             accounts::VerifyVolunteerBelongssToFBViaCTX, foodbanks::handleGetFoodbankByID_HTTP);
  requiresVolunteerLogin.GET("/prefrences", foodbanks::getAllPrefrencesTypes_HTTP);
  requiresVolunteerLogin.GET("/prefrences/mine", foodbanks::getUserPrefs);
  requiresVolunteerLogin.PUT("/prefrences/mine", foodbanks::setVolunteerPrefs);
  requiresVolunteerLogin.DELETE("/prefrences/mine/:typeID", foodbanks::clearVolunteerPref);
  http::RouterGroup tours = requiresVolunteerLogin.Group("/tours");
  tours.GET("/progress", foodbanks::getMyTourProgress_HTTP);
  tours.POST("/:tourKey/result", foodbanks::recordMyTourResult_HTTP);
  http::RouterGroup navRoutes = requiresVolunteerLogin.Group("/nav");
  navRoutes.GET("/pages", foodbanks::getNavPages_HTTP);
  navRoutes.POST("/pages/sync", foodbanks::syncNavPages_HTTP);
  navRoutes.GET("/pins", foodbanks::getMyNavPins_HTTP);
  navRoutes.PUT("/pins", foodbanks::putMyNavPins_HTTP);
  http::RouterGroup employeeNavPages = requiresVolunteerLogin.Group("/employee/nav-pages", {accounts::CheckEmployeeAccess});
  employeeNavPages.GET("", foodbanks::getEmployeeNavPages_HTTP);
  employeeNavPages.PUT("/:navKey", foodbanks::updateEmployeeNavPage_HTTP);

  requiresFoodbankSelection.GET("/view_volunteers", foodbanks::checkPermissionViewVolunteers,
                                foodbanks::handleFoodbankViewVolunteers_HTTP);
  requiresFoodbankSelection.GET("/view_volunteers/new", foodbanks::checkPermissionViewVolunteers,
                                foodbanks::handleFoodbankViewNewVolunteers_HTTP);
  requiresFoodbankSelection.GET("/approve_signup", foodbanks::checkPermissionVolunteerSignup,
                                foodbanks::handleVolunteerFoodbankAproval_HTTP);
  requiresFoodbankSelection.DELETE("/volunteer/:volunteerID", foodbanks::checkPermissionViewVolunteers,
                                   foodbanks::checkPermissionRemoveVolunteer,
                                   foodbanks::HandleRemoveVolunteerFromFoodbank_HTTP);
  requiresFoodbankSelection.PUT("/timezone", accounts::checkPermissionUpdateTimezone,
                                foodbanks::handleUpdateFoodbankTimezone_HTTP);
  requiresFoodbankSelection.GET("/mealSetting", foodbanks::checkPermissionChangeKgPerMeal,
                                foodbanks::HandleGetMealSetting_HTTP);
  requiresFoodbankSelection.PUT("/mealSetting", foodbanks::checkPermissionChangeKgPerMeal,
                                foodbanks::HandleUpdateMealSetting_HTTP);
  http::RouterGroup homepageWrite =
      requiresFoodbankSelection.Group("/homepage", {foodbanks::CheckPermissionEditFoodbankHomepage_HTTP});
  homepageWrite.PUT("/addNews", foodbanks::HandlePostFoodbankNews_HTTP);
  homepageWrite.PUT("/logo", foodbanks::HandleUploadFoodbankLogo_HTTP);
  homepageWrite.PUT("/staticValues", foodbanks::HandleUpdateFoodbankStaticValues_HTTP);
  http::RouterGroup homepageRead = requiresFoodbankSelection.Group("/homepage");
  homepageRead.GET("", foodbanks::HandleGetFoodbankHomepage_HTTP);
  homepageRead.GET("/logo", foodbanks::HandleGetFoodbankHomepageLogo_HTTP);
  homepageRead.GET("/news", foodbanks::HandleGetFoodbankNews_HTTP);
  http::RouterGroup referralCodes =
      requiresFoodbankSelection.Group("/referralCodes", {foodbanks::checkPermissionManageReferralCodes});
  referralCodes.GET("", foodbanks::getReferralCodes_HTTP);
  referralCodes.POST("", foodbanks::createReferralCode_HTTP);
  referralCodes.PUT("/:referralCodeID/active", foodbanks::setReferralCodeActive_HTTP);
  http::RouterGroup prefrences = requiresFoodbankSelection.Group("/prefrences");
  prefrences.GET("/mine", foodbanks::getCurentInstancePrefrences);
  prefrences.GET("/foodbank", foodbanks::getFoodbankPrefs);
  prefrences.PUT("/foodbank", foodbanks::checkCanSetFoodbankPrefs, foodbanks::setFoodbankPrefs);
  // End of food banks, memberships and preferences.

  // E-mail, alerts and web push.
  apiServerBase.GET("/activate", core::NoCache(), messaging::handleEmailActivation);
  apiServerBase.GET("/push/vapid-public-key", messaging::HandleGetVAPIDPublicKey_HTTP);
  requiresVolunteerLogin.POST("/push/subscribe", messaging::HandleSubscribePush_HTTP);
  requiresVolunteerLogin.DELETE("/push/unsubscribe", messaging::HandleUnsubscribePush_HTTP);
  http::RouterGroup alertsGroup =
      requiresFoodbankSelection.Group("/alerts", {messaging::checkPermissionManageAlertSubscriptions});
  alertsGroup.GET("/types", messaging::handleGetAlertTypes_HTTP);
  alertsGroup.GET("/types/:typeID/subscriptions/preview", messaging::handleGetAlertSubscriptionPreview_HTTP);
  alertsGroup.GET("/subscriptions", messaging::handleGetAlertSubscriptions_HTTP);
  alertsGroup.POST("/subscription", messaging::handleCreateAlertSubscription_HTTP);
  alertsGroup.DELETE("/subscription/:subID", messaging::handleDeleteAlertSubscription_HTTP);
  http::RouterGroup alertsMeGroup = requiresFoodbankSelection.Group("/alerts/me");
  alertsMeGroup.GET("/categories", messaging::GetNotificationCategoryPreferences_HTTP);
  alertsMeGroup.PUT("/categories/:categoryID", messaging::UpdateNotificationCategoryPreference_HTTP);
  // End of e-mail, alerts and web push.

  // Household sign-up codes for online ordering.
  familyGroup.GET("/:famID/client/token", families::checkPermissionLookupFamily,
                  families::VerifyFamilyBelongsToFoodbank_HTTP, families::VerifyOnlineOrdersFeatureEnabled_HTTP,
                  families::VerifyFamilyCanOrderOnline, clients::GetFamilyToken_HTTP);
  // End of household sign-up codes.

  // The event stream carries its whole chain itself. Membership alone opens a stream; each event
  // is then filtered by the permission it needs at this food bank.
  core::StreamServer& hub = core::ServerSentEventsServer();
  e.server->GET(
      "/api/:fbID/notificationStream", core::addSecurityHeaders, core::NoCache(), accounts::requiresVolunteerLogin_HTTP,
      foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX, core::AddStreamHeaders,
      hub.SubscribeToNotificationStreamFunc([](http::Context& c, int64_t fbID) -> std::optional<core::StreamVolunteer> {
        auto v = accounts::getVolunteerObjectForRequst(c);
        if (!v) return std::nullopt;
        const int64_t volID = v->ID;
        return core::StreamVolunteer{.VolID = volID, .holdsPermission = [volID, fbID](int permission) {
                                       return accounts::CheckVolunteerPermission(volID, fbID, permission);
                                     }};
      }),
      [&hub](http::Context& c) { hub.HandleNotifications_HTTP(c); });

  return e;
}

void addInternalRoutes(http::Engine& internalServer) {
  internalServer.GET("/healthCheck", core::checkHealth);
  internalServer.POST("/upload/:softwareKey/:os/:arch/:version", [](http::Context& c) {
    logging::Warn(c.Ctx(), "Attempt to access removed software upload endpoint", "remote_ip", c.ClientIP());
    c.AbortWithStatus(410);
  });
}

std::shared_ptr<http::Engine> setupInternalAPI() {
  auto api = http::Engine::New();
  api->EnableH2C();
  api->Use(tracing::Middleware("foodbank-server-internal"));
  api->Use(middleware::StructuredAccessLogWith(middleware::AccessLogOptions{.RedactQuery = true}));
  api->Use(middleware::StructuredRecovery());

  http::RouterGroup partner = api->Group("/internal/partner", {partners::requiresInternalPartnerSecret()});
  partner.POST("/invites", accounts::issuePartnerStaffInvitesInternal_HTTP);

  http::RouterGroup reports = api->Group("/internal/reports", {AdvancedReportsV2::requiresReportInternalSecret()});
  AdvancedReportsV2::RegisterInternalRoutes(reports);

  http::RouterGroup slides =
      api->Group("/internal/slides", {slideshows::requiresSlideConverterInternalSecret()});
  slideshows::RegisterSlideConverterInternalRoutes(slides);

  // The ordering and appointment groups share one guard, and so one secret.
  http::RouterGroup order = api->Group("/internal/order", {orders::requiresClientOrderInternalSecret()});
  (void)order;
  http::RouterGroup appointments =
      api->Group("/internal/appointments", {orders::requiresClientOrderInternalSecret()});
  (void)appointments;

  return api;
}

}  // namespace server
