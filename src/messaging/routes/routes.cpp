// The routes of e-mail activation, web push and alert subscriptions.
#include "messaging/routes/routes.h"

#include "core/nocache.h"
#include "core/route_groups.h"
#include "http/http.h"

namespace messaging {

// Binds each path to its handler on the route group it belongs to, with login-bound push routes,
// alert routes and per-user category preferences kept on separate groups.
void RegisterRoutes(core::RouteGroups& g) {
  g.apiServerBase.GET("/activate", core::NoCache(), handleEmailActivation);
  g.apiServerBase.GET("/push/vapid-public-key", HandleGetVAPIDPublicKey_HTTP);
  // Both push handlers also look up the volunteer themselves and stop without one, so they do not
  // rest on the group alone.
  g.requiresVolunteerLogin.POST("/push/subscribe", HandleSubscribePush_HTTP);
  g.requiresVolunteerLogin.DELETE("/push/unsubscribe", HandleUnsubscribePush_HTTP);
  g.alertsGroup.GET("/types", handleGetAlertTypes_HTTP);
  g.alertsGroup.GET("/types/:typeID/subscriptions/preview", handleGetAlertSubscriptionPreview_HTTP);
  g.alertsGroup.GET("/subscriptions", handleGetAlertSubscriptions_HTTP);
  g.alertsGroup.POST("/subscription", handleCreateAlertSubscription_HTTP);
  g.alertsGroup.DELETE("/subscription/:subID", handleDeleteAlertSubscription_HTTP);
  g.alertsMeGroup.GET("/categories", GetNotificationCategoryPreferences_HTTP);
  g.alertsMeGroup.PUT("/categories/:categoryID", UpdateNotificationCategoryPreference_HTTP);
}

}  // namespace messaging
