/*
 * Binds the core handlers to the route groups, so that a request passes its group's steps before
 * it reaches the handler. Health, download and version routes sit on the bare engine and need no
 * sign-in; the lists need a volunteer, and the feature list a food bank as well. Retired report
 * paths share one handler that logs and answers 404.
 */
#include "core/routes/routes.h"

#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/membership_steps.h"
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/countries.h"
#include "core/downloads.h"
#include "core/health.h"
#include "core/nocache.h"
#include "core/route_groups.h"
#include "core/security_headers.h"
#include "core/server_sent_events.h"
#include "core/timezones.h"
#include "featureFlags/featureFlags.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace core {

// Reads the id straight from the context, so the handler also works where no login step ran: a
// missing value or one that is not an int64_t leaves the text "no volunteer found".
void removedEndpoint(http::Context& c) {
  std::string user = "no volunteer found";
  if (const std::any* v = c.Get("volunteerID"); v != nullptr) {
    if (const auto* id = std::any_cast<int64_t>(v)) user = fmt::format("volunteer found: {}", *id);
  }
  core::AbortLogged(c, 404, logging::Level::Warn, "Someone attempted to access a removed endpoint.", "user", user, "ip",
                    c.ClientIP(), "path", c.Path());
}

void RegisterRoutes(RouteGroups& g) {
  g.engine.GET("/healthCheck", checkHealth);
  g.engine.GET("/download/android", downloadAndroidApp_HTTP);
  g.engine.GET("/download/windows", downloadWindowsApp_HTTP);
  g.engine.GET("/download/client/windows", downloadWindowsClient_HTTP);
  g.engine.GET("/download/client/linux", downloadLinuxClient_HTTP);
  g.engine.GET("/latest/:software/:os/:arch", getLatestVersionNumber_HTTP);

  g.requiresVolunteerLogin.GET("/countries", getAllCountries_HTTP);
  g.requiresVolunteerLogin.GET("/timezones", getAvailbleTimeZones_HTTP);

  g.requiresFoodbankSelection.GET("/features", featureFlags::GetAllFeatures_HTTP);

  // The first report engine's retired routes.
  g.advancedReportsGroup.GET("/dataSources", removedEndpoint);
  g.advancedReportsGroup.GET("/dataSource/:id/sample", removedEndpoint);
  g.advancedReportsGroup.POST("/dataSources/binding", removedEndpoint);
  g.advancedReportsGroup.GET("/dataSources/binding", removedEndpoint);
  g.advancedReportsGroup.DELETE("/dataSources/binding/:id", removedEndpoint);
  g.advancedReportsGroup.GET("/templates", removedEndpoint);
  g.advancedReportsGroup.POST("/templates", removedEndpoint);
  g.advancedReportsGroup.POST("/templates/full", removedEndpoint);
  g.advancedReportsGroup.GET("/templates/:id/full", removedEndpoint);
  g.advancedReportsGroup.GET("/runs", removedEndpoint);

  // The event stream carries its whole chain itself. Membership alone opens a stream; each event
  // is then filtered by the permission it needs at this food bank.
  StreamServer& hub = ServerSentEventsServer();
  // The order matters: the callback below reads the volunteer that the login step stored, and the
  // membership check needs both a volunteer and a food bank. The last handler refers to the hub
  // itself, which therefore has to outlive the engine's routes.
  g.engine.GET(
      "/api/:fbID/notificationStream", addSecurityHeaders, NoCache(), accounts::requiresVolunteerLogin_HTTP,
      foodbanks::VerifyFBIDExists_HTTP, accounts::VerifyVolunteerBelongssToFBViaCTX, AddStreamHeaders,
      hub.SubscribeToNotificationStreamFunc([](http::Context& c, int64_t fbID) -> std::optional<StreamVolunteer> {
        auto v = accounts::getVolunteerObjectForRequst(c);
        if (!v) return std::nullopt;
        const int64_t volID = v->ID;
        // Captures the two ids by value and nothing of the request, so the check can be called
        // again for later events. It asks CheckVolunteerPermission each time instead of keeping an
        // answer from the moment of subscription.
        return StreamVolunteer{.VolID = volID, .holdsPermission = [volID, fbID](int permission) {
                                 return accounts::CheckVolunteerPermission(volID, fbID, permission);
                               }};
      }),
      [&hub](http::Context& c) { hub.HandleNotifications_HTTP(c); });
}

}  // namespace core
