#pragma once
// The routes of e-mail, alerts and web push that need the accounts layer (the signed-in volunteer,
// permission checks, account tokens). They sit above the accounts library.
namespace http {
class Context;
}

namespace core {
struct RouteGroups;
}

namespace messaging {

// Registers the subsystem's routes into the groups the route tree hands it.
void RegisterRoutes(core::RouteGroups& g);

void handleEmailActivation(http::Context& c);

void HandleGetVAPIDPublicKey_HTTP(http::Context& c);
void HandleSubscribePush_HTTP(http::Context& c);
void HandleUnsubscribePush_HTTP(http::Context& c);

void checkPermissionManageAlertSubscriptions(http::Context& c);
void handleGetAlertTypes_HTTP(http::Context& c);
void handleGetAlertSubscriptionPreview_HTTP(http::Context& c);
void handleGetAlertSubscriptions_HTTP(http::Context& c);
void handleCreateAlertSubscription_HTTP(http::Context& c);
void handleDeleteAlertSubscription_HTTP(http::Context& c);

void GetNotificationCategoryPreferences_HTTP(http::Context& c);
void UpdateNotificationCategoryPreference_HTTP(http::Context& c);

}  // namespace messaging
