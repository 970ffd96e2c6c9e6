// The push routes: the public VAPID key, and the signed-in volunteer's subscribe and unsubscribe.
#include "accounts/permission_check.h"
#include "accounts/volunteer.h"
#include "core/abort.h"
#include "http/http.h"
#include "messaging/alerts/routes.h"
#include "messaging/push.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

// Every field present and a non-empty text; nothing else is looked at.
bool readFields(http::Context& c, std::initializer_list<const char*> names, std::map<std::string, std::string>& out,
                std::string& why) {
  // An unreadable body, bad JSON and a missing field all return false with the reason in why; the
  // handlers answer 400 and log that text.
  auto body = c.Body();
  if (!body) {
    why = body.error().message;
    return false;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  if (!j.is_object()) {
    why = "body is not a JSON object";
    return false;
  }
  // Names are checked in the order given and the first bad one stops the loop, so out may be
  // partly filled on failure. For {"endpoint":"x","p256dh":""} why is "missing field p256dh" and
  // out already holds endpoint.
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
    return core::AbortLogged(c, 400, logging::Level::Warn, "HandleSubscribePush: invalid request body", "error", why);
  }
  // The endpoint is checked before anything is stored. A rejected one is the client's error, 400,
  // while a failed write below is 500.
  if (auto st = validatePushEndpoint(f["endpoint"]); !st) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "HandleSubscribePush: invalid request body", "error",
                             st.error());
  }
  // The owner is the volunteer resolved from the request, not a body field, so a caller can only
  // write under their own ID.
  if (auto st = upsertPushSubscription(v->ID, f["endpoint"], f["p256dh"], f["auth"]); !st) {
    return core::AbortLogged(c, 500, "HandleSubscribePush: failed to upsert subscription", "volunteer_id", v->ID,
                             "error", st.error());
  }
  c.Status(204);
}

void HandleUnsubscribePush_HTTP(http::Context& c) {
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  std::map<std::string, std::string> f;
  std::string why;
  if (!readFields(c, {"endpoint"}, f, why)) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "HandleUnsubscribePush: invalid request body", "error", why);
  }
  // Deletion needs both the volunteer's ID and the endpoint, which keeps one volunteer from
  // removing another's subscription by its endpoint alone. The endpoint is only required to be
  // non-empty here.
  if (auto st = deletePushSubscription(v->ID, f["endpoint"]); !st) {
    return core::AbortLogged(c, 500, "HandleUnsubscribePush: failed to delete subscription", "volunteer_id", v->ID,
                             "error", st.error());
  }
  c.Status(204);
}

}  // namespace messaging
