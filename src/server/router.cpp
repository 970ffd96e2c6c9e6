// The road of every request: the global steps, the standard chains and the named route groups of
// the public engine, and the two smaller engines, all built here in the order a request passes
// them. Each subsystem registers its own routes into the groups, in its routes/routes.cpp.
#include "server/router.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AdvancedReports/routes/route_steps.h"
#include "AdvancedReports/routes/routes.h"
#include "Purchases/routes/route_steps.h"
#include "Purchases/routes/routes.h"
#include "forecasting/routes/routes.h"
#include "imports/routes/routes.h"
#include "AdvancedReports/v2/routes/internal_api.h"
#include "AdvancedReports/v2/routes/routes.h"
#include "accounts/login.h"
#include "accounts/membership_steps.h"
#include "accounts/permission_check.h"
#include "accounts/routes/permission_routes.h"
#include "accounts/routes/routes.h"
#include "appointments/routes/route_steps.h"
#include "appointments/routes/routes.h"
#include "auditLog/routes/routes.h"
#include "carts/routes/routes.h"
#include "clients/routes/routes.h"
#include "core/abort.h"
#include "core/cors.h"
#include "core/gzip.h"
#include "core/health.h"
#include "core/nocache.h"
#include "core/rate_limiter.h"
#include "core/route_groups.h"
#include "core/routes/routes.h"
#include "core/security_headers.h"
#include "documents/routes/route_steps.h"
#include "documents/routes/routes.h"
#include "donations/routes/routes.h"
#include "featureFlags/featureFlags.h"
#include "foodbanks/foodbank.h"
#include "families/routes/routes.h"
#include "householdOperations/routes/routes.h"
#include "foodbanks/read_ahead.h"
#include "foodbanks/routes/routes.h"
#include "frontDesk/routes/routes.h"
#include "groups/routes/routes.h"
#include "inventory/routes/route_steps.h"
#include "inventory/routes/routes.h"
#include "messaging/routes/routes.h"
#include "observability/logging/logging.h"
#include "observability/middleware/access_log.h"
#include "observability/middleware/recovery.h"
#include "observability/tracing/tracing.h"
#include "orders/routes/internal_api.h"
#include "orders/routes/internal_cart.h"
#include "orders/routes/submit/online_submit.h"
#include "orders/routes/routes.h"
#include "orders/routes/weight_stats_http.h"
#include "partners/routes/internal_api.h"
#include "partners/routes/route_steps.h"
#include "partners/routes/routes.h"
#include "reports/routes/routes.h"
#include "shiftPlanning/routes/routes.h"
#include "shifts/routes/route_steps.h"
#include "shifts/routes/routes.h"
#include "tags/routes/routes.h"
#include "slideshows/routes/internal_api.h"
#include "slideshows/routes/routes.h"

namespace server {
namespace {

// Turns a comma-separated list into trimmed entries: "a, ,b" gives "a" and "b". An unset variable
// gives an empty list. Entries are not checked here; SetTrustedProxies judges them in setupRouter,
// where an error stops the start.
std::vector<std::string> trustedProxiesFromEnv() {
  std::vector<std::string> out;
  const char* v = std::getenv("OstrevanTrustedProxies");
  if (v == nullptr) return out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    // A blank entry, as between two commas, has no first character to find; without this skip
    // substr would get npos as its start and throw.
    if (b == std::string::npos) continue;
    out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

// The standard chains and the named groups of the public engine, outermost first.
core::RouteGroups buildRouteGroups(http::Engine& engine) {
  // A group made from another adds its path to the parent's and runs the parent's steps before its
  // own, so whatever is made from this one lives under /api and starts with the security headers
  // step.
  http::RouterGroup apiServerBase = engine.Group("/api", {core::addSecurityHeaders});
  // The empty path adds steps without changing the route. NoCache stands before the login check,
  // so it also runs for requests the check turns away.
  http::RouterGroup requiresVolunteerLogin =
      apiServerBase.Group("", {core::NoCache(), accounts::requiresVolunteerLogin_HTTP});
  // The food bank named in the path must exist before membership in it is checked. The default
  // food bank step comes last, so it is reached only by a volunteer who passed both. Permission
  // steps of the groups below run after all three.
  http::RouterGroup requiresFoodbankSelection = requiresVolunteerLogin.Group(
      "/:fbID", {foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongsToFBAndLoadFeatureFlags,
                 accounts::updateDefaultFoodbankCache_HTTP});
  http::RouterGroup& tenant = requiresFoodbankSelection;
  // Kept in a variable because two entries need it: advancedReportsGroup is this group itself, and
  // v2Reports extends it to /reports/v2 with both checks still in front.
  http::RouterGroup advancedReports = tenant.Group(
      "/reports", {AdvancedReports::checkPermissionCreateOrRunReport, AdvancedReports::VerifyAdvancedReportsEnabled});
  // Several entries share a path and differ only in their checks: reports, advancedReportsGroup
  // and advancedReportsReadGroup all sit on /reports, homepageRead and homepageWrite on /homepage.
  // The entry a route is registered on therefore decides who may call it. publicFoodbankGroup has
  // the tenant path without the login. shiftsGroup has the food bank id after /shifts, so it
  // cannot extend tenant and brings its own existence and membership checks. Designated
  // initialisers must follow the order of the struct's fields.
  return core::RouteGroups{
      .engine = engine,
      .apiServerBase = apiServerBase,
      .publicFoodbankGroup = apiServerBase.Group("/:fbID", {foodbanks::VerifyFBIDExists_HTTP}),
      .requiresVolunteerLogin = requiresVolunteerLogin,
      .globalPermissions = requiresVolunteerLogin.Group("/permissions"),
      .employeeTemplates = requiresVolunteerLogin.Group("/employee/permission-templates", {accounts::CheckEmployeeAccess}),
      .employeeNavPages = requiresVolunteerLogin.Group("/employee/nav-pages", {accounts::CheckEmployeeAccess}),
      .mlDashboard = requiresVolunteerLogin.Group("/mlDashboard", {accounts::CheckEmployeeAccess}),
      .tours = requiresVolunteerLogin.Group("/tours"),
      .navRoutes = requiresVolunteerLogin.Group("/nav"),
      .requiresFoodbankSelection = requiresFoodbankSelection,
      .fbPermissions = tenant.Group("/permissions"),
      .fbPermissionsGroupOperations = tenant.Group("/permissions/groups/:groupID"),
      .fbPermissionsOnUserOperation = tenant.Group("/permissions/:userID", {groups::VerifyUserBelongsToFB_HTTP}),
      .volunteerGroups = tenant.Group("/groups/volunteer", {accounts::checkPermissionVolunteerGroups}),
      .homepageWrite = tenant.Group("/homepage", {foodbanks::CheckPermissionEditFoodbankHomepage_HTTP}),
      .homepageRead = tenant.Group("/homepage"),
      .referralCodes = tenant.Group("/referralCodes", {foodbanks::checkPermissionManageReferralCodes}),
      .prefrences = tenant.Group("/prefrences"),
      .alertsGroup = tenant.Group("/alerts", {messaging::checkPermissionManageAlertSubscriptions}),
      .alertsMeGroup = tenant.Group("/alerts/me"),
      .familyGroup = tenant.Group("/family"),
      .cartGroup = tenant.Group("/cart"),
      .itemGroups = tenant.Group("/groups/items", {inventory::checkPermissionManageItemGroups}),
      .packs = tenant.Group("/item/:itmID/packs"),
      .scales = tenant.Group("/scales", {inventory::checkPermissionViewScales}),
      .scaleByID = tenant.Group("/scales/:id", {inventory::checkPermissionViewScales,
                                                inventory::verifyScaleBelongsToFoodbank_HTTP}),
      .keepFloorOverrides = tenant.Group("/item/:itmID/keepFloorOverrides",
                                         {partners::checkPermissionManageKeepFloorRules,
                                          partners::requiresCommunityPartnerPortalRequesterFlag,
                                          inventory::verifyItemBelongsToFB_HTTP}),
      .partners = tenant.Group("/partners", {partners::checkPermissionManagePartnerRequesters,
                                             partners::requiresCommunityPartnerPortalRequesterFlag}),
      .partnerRequests = tenant.Group("/partner-requests", {partners::checkPermissionRequestSurplus,
                                                            partners::requiresCommunityPartnerPortalRequesterFlag}),
      .visibility = tenant.Group("/visibility", {partners::checkPermissionManageVisibility,
                                                 partners::requiresCommunityPartnerPortalRequesterFlag}),
      .listings = tenant.Group("/item/:itmID/listings", {partners::requiresCommunityPartnerPortalRequesterFlag}),
      .keepFloorNameDefaults = tenant.Group("/keepFloor/nameDefaults",
                                            {partners::checkPermissionManageKeepFloorRules,
                                             partners::requiresCommunityPartnerPortalRequesterFlag}),
      .priceRules = tenant.Group("/priceRules", {partners::checkPermissionManagePricingRules,
                                                 partners::requiresCommunityPartnerPortalRequesterFlag}),
      .reports = tenant.Group("/reports", {AdvancedReports::checkPermissionCreateOrRunReport}),
      .pickupSlots = tenant.Group("/pickupSlots", {partners::checkPermissionManagePickupSchedule,
                                                   partners::requiresCommunityPartnerPortalRequesterFlag}),
      .complianceMetricGroup = tenant.Group("/complianceMetrics",
                                            {partners::checkPermissionManageComplianceMetrics,
                                             partners::requiresCommunityPartnerPortalRequesterFlag}),
      .advancedReportsGroup = advancedReports,
      .advancedReportsReadGroup = tenant.Group("/reports", {AdvancedReports::checkPermissionReadReport}),
      .v2Reports = advancedReports.Group("/v2"),
      .v2ReportsCronGroup = tenant.Group("/reports/v2", {AdvancedReports::VerifyAdvancedReportsEnabled,
                                                         AdvancedReports::checkPermissionScheduleReport}),
      .advancedReportsCronGroup = tenant.Group("/reports/cron", {AdvancedReports::checkPermissionScheduleReport}),
      .fbShifts = tenant.Group("/shifts"),
      .fbStats = tenant.Group("/stats"),
      .anonymousVolunteers = tenant.Group("/anonymous-volunteers", {shifts::checkPermissionManageAnonymousVolunteers}),
      .appointments = tenant.Group("/appointments", {appointments::VerifyAppointmentsFeatureEnabled_HTTP}),
      .policyGroup = tenant.Group("/policies/:documentID", {documents::LoadDocumentPermissions_HTTP}),
      .purchasingGroup = tenant.Group("/purchases", {Purchases::VerifyPurchaseModuleEnabled}),
      .shiftsGroup = requiresVolunteerLogin.Group(
          "/shifts/:fbID", {foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX}),
      .requiresSlideshowToken = engine.Group("/slideshow", {slideshows::HandleSlideshowTokenAuth}),
  };
}

}  // namespace

// Builds in a fixed order: global steps first, then groups, then routes, so the order of the Use
// calls is the order in which a request meets the steps. A failure returns the error alone, and
// the half-built engines are released with e. The internal engine leaves here without routes.
base::Result<Engines> setupRouter() {
  Engines e;

  // 1-2. The public engine, bare, with its trusted proxies and the first four global steps.
  e.server = http::Engine::New();
  if (auto st = e.server->SetTrustedProxies(trustedProxiesFromEnv()); !st) {
    return base::Fail(st.error().Wrap("OstrevanTrustedProxies: "));
  }
  e.server->Use(tracing::Middleware("foodbank-server"));
  e.server->Use(middleware::StructuredAccessLog());
  // Recovery sits inside tracing and the access log: a failure further in is caught here, so those
  // two still see the request through to its end.
  e.server->Use(middleware::StructuredRecovery());
  // The limiter runs before cross-origin handling, compression and the groups' checks, so a
  // request it refuses costs none of that work. As it comes after recovery, a failure in the
  // limiter itself is caught too.
  e.server->Use(core::GlobalRateLimiterMiddleware());
  // The limiter's round trip also carries the health check's PING, or fetches the cached record of
  // the food bank a path names.
  core::SetRequestReadAhead([](const http::Context& c) {
    // One request carries at most one read-ahead. The health check is asked first, and the food
    // bank lookup is tried only when it gives nothing; if that has nothing either, its empty
    // result is returned.
    if (auto ping = core::healthCheckReadAhead(c)) return ping;
    return foodbanks::foodbankReadAhead(c);
  });

  // 3-5. The internal engine carries the framework's own logger and recovery.
  e.internalServer = http::Engine::Default();
  e.server->EnableH2C();
  e.internalServer->EnableH2C();

  // 6-7. Cross-origin handling, then compression.
  auto cors = core::loadCORSSettings();
  if (!cors) return std::unexpected(cors.error());
  // The cross-origin step outlives this function, so it shares the settings by pointer instead of
  // referring to a local. Being const, they can be read by concurrent requests without a lock.
  // cors is moved from here and must not be read again.
  auto corsSettings = std::make_shared<const core::CORSSettings>(std::move(*cors));
  e.server->Use(core::CORS(corsSettings));
  e.server->Use(core::Gzip());

  // 8. Pages rendered by name.
  if (auto st = e.server->LoadHTMLGlob("templates/*.html"); !st) return std::unexpected(st.error());

  // 9. The route groups, then every subsystem's routes in them.
  core::RouteGroups tree = buildRouteGroups(*e.server);
  // Each subsystem gets the whole tree and picks the groups it needs. The tree is a local that
  // ends with this function, so code that runs later, such as a handler, must not keep a reference
  // to it.
  core::RegisterRoutes(tree);
  accounts::RegisterRoutes(tree);
  auditLog::RegisterRoutes(tree);
  groups::RegisterRoutes(tree);
  foodbanks::RegisterRoutes(tree);
  messaging::RegisterRoutes(tree);
  clients::RegisterRoutes(tree);
  families::RegisterRoutes(tree);
  carts::RegisterRoutes(tree);
  inventory::RegisterRoutes(tree);
  shifts::RegisterRoutes(tree);
  shiftPlanning::RegisterRoutes(tree);
  appointments::RegisterRoutes(tree);
  frontDesk::RegisterRoutes(tree);
  donations::RegisterRoutes(tree);
  orders::RegisterRoutes(tree);
  orders::RegisterWeightStatsRoutes(tree);
  tags::RegisterRoutes(tree);
  householdOperations::RegisterRoutes(tree);
  partners::RegisterRoutes(tree);
  reports::RegisterRoutes(tree);
  AdvancedReports::RegisterRoutes(tree);
  AdvancedReportsV2::RegisterRoutes(tree);
  documents::RegisterRoutes(tree);
  Purchases::RegisterRoutes(tree);
  imports::RegisterRoutes(tree);
  slideshows::RegisterRoutes(tree);
  forecasting::RegisterRoutes(tree);

  return e;
}

// Kept apart from setupRouter, which returns this engine without routes; the caller must add them
// before serving.
void addInternalRoutes(http::Engine& internalServer) {
  internalServer.GET("/healthCheck", core::checkHealth);
  // Answers 410, the HTTP status for something gone for good, and logs a warning with the caller's
  // address. The path's parameters are matched but not read, so any upload path of this shape gets
  // the same answer.
  internalServer.POST("/upload/:softwareKey/:os/:arch/:version", [](http::Context& c) {
    core::AbortLogged(c, 410, logging::Level::Warn, "Attempt to access removed software upload endpoint", "remote_ip",
                      c.ClientIP());
  });
}

// A third engine, separate from the two in Engines: it has tracing, access log and recovery in the
// public engine's order, but no rate limiter, cross-origin handling or compression. Its groups
// admit callers by a shared secret instead of a volunteer login.
std::shared_ptr<http::Engine> setupInternalAPI() {
  auto api = http::Engine::New();
  api->EnableH2C();
  api->Use(tracing::Middleware("foodbank-server-internal"));
  api->Use(middleware::StructuredAccessLogWith(middleware::AccessLogOptions{.RedactQuery = true}));
  api->Use(middleware::StructuredRecovery());

  // Each guard function is called here, once at start, and the step it returns is what the group
  // keeps; the public groups are given their steps by name instead. The group a route joins
  // decides which secret its caller must hold.
  core::InternalRouteGroups internal{
      .partner = api->Group("/internal/partner", {partners::requiresInternalPartnerSecret()}),
      .reports = api->Group("/internal/reports", {AdvancedReportsV2::requiresReportInternalSecret()}),
      .slides = api->Group("/internal/slides", {slideshows::requiresSlideConverterInternalSecret()}),
      .appointments = api->Group("/internal/appointments", {orders::requiresClientOrderInternalSecret()}),
  };
  // The partner, report and slide routes get just their own group. accounts and frontDesk receive
  // the whole set and choose the group themselves.
  partners::RegisterInternalRoutes(internal.partner);
  accounts::RegisterInternalRoutes(internal);
  AdvancedReportsV2::RegisterInternalRoutes(internal.reports);
  slideshows::RegisterSlideConverterInternalRoutes(internal.slides);
  frontDesk::RegisterInternalRoutes(internal);
  // The client ordering site's carts, behind the same secret as its appointments.
  auto order = api->Group("/internal/order", {orders::requiresClientOrderInternalSecret()});
  orders::RegisterInternalOrderRoutes(order);
  orders::RegisterInternalSubmitRoute(order);

  return api;
}

}  // namespace server
