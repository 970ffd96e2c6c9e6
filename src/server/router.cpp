// The road of every request: the global steps, the standard chains and the route groups of the
// public engine, and the two smaller engines, all built here in the order a request passes them.
#include "server/router.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AdvancedReports/v2/engine.h"
#include "accounts/account_routes.h"
#include "accounts/login.h"
#include "accounts/permission_check.h"
#include "accounts/volunteer.h"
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
#include "featureFlags/featureFlags.h"
#include "messaging/alerts/routes.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"
#include "observability/middleware/access_log.h"
#include "observability/middleware/recovery.h"
#include "observability/tracing/tracing.h"
#include "orders/internal_api.h"
#include "partners/internal_api.h"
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
  apiServerBase.GET("/login", core::checkForMultipleLoginAttemptsFromIPAddr, core::NoCache(),
                    accounts::handleVolunteerLogin_HTTP);
  apiServerBase.GET("/login/mfa", accounts::handleMFALogin_HTTP);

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

  // tenant (prefix /api/:fbID): signed in, then the food bank exists and the volunteer belongs to
  // it, its feature flags, and the food bank remembered as the volunteer's default.
  http::RouterGroup requiresFoodbankSelection = requiresVolunteerLogin.Group(
      "/:fbID", {foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX,
                 featureFlags::LoadFeatureFlags_HTTP, accounts::updateDefaultFoodbankCache_HTTP});
  requiresFoodbankSelection.GET("/features", featureFlags::GetAllFeatures_HTTP);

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
  (void)partner;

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
