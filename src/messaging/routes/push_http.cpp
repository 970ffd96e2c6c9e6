// The push routes: the public VAPID key, and the signed-in volunteer's subscribe and unsubscribe.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "http/http.h"
#include "messaging/routes/routes.h"
#include "messaging/push.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

// Checks the JSON bodies of push subscription calls and hands their fields to the storage
// functions, tied to the volunteer resolved from the request. Handlers that need a volunteer
// resolve it first and return at once when there is none. They then read their fields through one
// shared reader, which stops at the first bad field and gives the reason. A body fault ends in
// 400, a storage fault in 500 and success in an empty 204.
struct PushField {
  const char* name;
  http::TextLimit limit;  // of its column in push_subscriptions
};
constexpr PushField kEndpoint{"endpoint", http::varchar(1024)};
constexpr PushField kP256DH{"p256dh", http::varchar(255)};
constexpr PushField kAuth{"auth", http::varchar(255)};
// Unsubscribing only looks the endpoint up.
constexpr PushField kEndpointLookup{"endpoint", http::kUnstored};

// Every field present and a non-empty text within its column; nothing else is looked at.
bool readFields(http::Context& c, std::initializer_list<PushField> fields, std::map<std::string, std::string>& out,
                std::string& why) {
  auto j = c.BindJSON<nlohmann::ordered_json>();
  if (!j) {
    why = j.error().message;
    return false;
  }
  if (!j->is_object()) {
    why = "body is not a JSON object";
    return false;
  }
  for (const PushField& f : fields) {
    auto it = j->find(f.name);
    // The order of the tests matters: get_ref throws on a value that is not a string, so is_string
    // comes first. A null, a number and "" get the same message as an absent key.
    if (it == j->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      why = std::string("missing field ") + f.name;
      return false;
    }
    if (auto st = http::checkTextLimit(f.name, it->get_ref<const std::string&>(), f.limit); !st) {
      why = st.error().message;
      return false;
    }
    // Fields ahead of a failing one are already in out when false is returned, so use the map only
    // after true.
    out[f.name] = it->get<std::string>();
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
  if (!readFields(c, {kEndpoint, kP256DH, kAuth}, f, why)) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "HandleSubscribePush: invalid request body", "error", why);
  }
  // Runs before the upsert, so a rejected endpoint is not stored and answers 400.
  if (auto st = validatePushEndpoint(f["endpoint"]); !st) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "HandleSubscribePush: invalid request body", "error",
                             st.error());
  }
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
  if (!readFields(c, {kEndpointLookup}, f, why)) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "HandleUnsubscribePush: invalid request body", "error", why);
  }
  // The volunteer's ID goes along with the endpoint, so the endpoint alone does not choose what is
  // deleted.
  if (auto st = deletePushSubscription(v->ID, f["endpoint"]); !st) {
    return core::AbortLogged(c, 500, "HandleUnsubscribePush: failed to delete subscription", "volunteer_id", v->ID,
                             "error", st.error());
  }
  c.Status(204);
}

}  // namespace messaging
