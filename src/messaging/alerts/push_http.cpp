// The push routes: the public VAPID key, and the signed-in volunteer's subscribe and unsubscribe.
#include "accounts/permission_check.h"
#include "accounts/volunteer.h"
#include "http/http.h"
#include "messaging/alerts/routes.h"
#include "messaging/push.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

// Every field present and a non-empty text; nothing else is looked at.
bool readFields(http::Context& c, std::initializer_list<const char*> names, std::map<std::string, std::string>& out,
                std::string& why) {
  auto body = c.Body();
  if (!body) {
    why = body.error().message;
    return false;
  }
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(*body);
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  if (!j.is_object()) {
    why = "body is not a JSON object";
    return false;
  }
  for (const char* n : names) {
    auto it = j.find(n);
    if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
      why = std::string("missing field ") + n;
      return false;
    }
    out[n] = it->get<std::string>();
  }
  return true;
}

}  // namespace

void HandleGetVAPIDPublicKey_HTTP(http::Context& c) {
  if (!pushConfigured()) {
    c.AbortWithStatus(503);
    return;
  }
  c.JSON(200, {{"public_key", vapidPublicKey()}});
}

void HandleSubscribePush_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  std::map<std::string, std::string> f;
  std::string why;
  if (!readFields(c, {"endpoint", "p256dh", "auth"}, f, why)) {
    logging::Warn(c.Ctx(), "HandleSubscribePush: invalid request body", "error", why);
    c.AbortWithStatus(400);
    return;
  }
  if (auto st = validatePushEndpoint(f["endpoint"]); !st) {
    logging::Warn(c.Ctx(), "HandleSubscribePush: invalid request body", "error", st.error());
    c.AbortWithStatus(400);
    return;
  }
  if (auto st = upsertPushSubscription(v->ID, f["endpoint"], f["p256dh"], f["auth"]); !st) {
    logging::Error(c.Ctx(), "HandleSubscribePush: failed to upsert subscription", "volunteer_id", v->ID, "error",
                   st.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(204);
}

void HandleUnsubscribePush_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  std::map<std::string, std::string> f;
  std::string why;
  if (!readFields(c, {"endpoint"}, f, why)) {
    logging::Warn(c.Ctx(), "HandleUnsubscribePush: invalid request body", "error", why);
    c.AbortWithStatus(400);
    return;
  }
  if (auto st = deletePushSubscription(v->ID, f["endpoint"]); !st) {
    logging::Error(c.Ctx(), "HandleUnsubscribePush: failed to delete subscription", "volunteer_id", v->ID, "error",
                   st.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(204);
}

}  // namespace messaging
