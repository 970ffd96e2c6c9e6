// The login check that every signed-in route passes, the request's volunteer, and the session
// cookie that the check extends and the login handlers set.
#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/membership_steps.h"
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/production.h"
#include "core/request_params.h"
#include "core/redis.h"
#include "core/server_url.h"
#include "database/database.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "observability/tracing/span.h"

namespace accounts {
namespace {

constexpr int kExtendedCookieMaxAge = 2700;

}  // namespace

// Builds the cookie without sending it, so the login check, the login handlers and
// clearSessionCookie agree on its attributes. Browsers identify a cookie by name, domain and path,
// so a change to the last two would leave old cookies beside the new ones.
http::Cookie sessionCookie(std::string name, std::string value, int maxAge) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.maxAge = maxAge;
  c.path = "/";
  c.domain = core::ServerCookieDomain();
  // Secure is tied to production because browsers may drop such a cookie on a plain http
  // development host.
  c.secure = core::ec2RunningInProd();
  c.httpOnly = true;
  c.sameSite = "Lax";
  return c;
}

void clearSessionCookie(http::Context& c) {
  http::Cookie cookie = sessionCookie("vAuth", "", 0);
  cookie.secure = false;
  c.SetCookie(cookie);
}

// ---- The login check ---------------------------------------------------------------------------

void requiresVolunteerLogin_HTTP(http::Context& c) {
  // The header wins over the cookie. The cookie is looked at just when the header is absent or
  // empty.
  std::string value = c.GetHeader("auth");
  if (value.empty()) {
    auto cookie = c.Cookie("vAuth");
    if (!cookie || cookie->empty()) {
      return core::AbortLogged(c, 401, logging::Level::Info, "auth failed. Header is missing and cookie returned error",
                               "header", "auth", "cookie", "vAuth", "error", "http: named cookie not present");
    }
    value = *cookie;
  }
  // On a route whose chain reads the volunteer's membership of the path's food bank next, the
  // token's statement reads it too.
  MembershipAhead ahead;
  // Stays null unless the route reads the membership next and fbID parses. A path value that
  // doesn't parse is not refused here: the login check goes on without the extra read.
  MembershipAhead* wanted = nullptr;
  if (readsMembershipAhead(c)) {
    if (auto fbID = core::getPathParamAsInt(c, "fbID")) {
      ahead.fbID = *fbID;
      wanted = &ahead;
    }
  }
  auto verified = VerifyTokenAndExtend(value, tokenKindSession, kSessionIdleWindow, kSessionAbsoluteCap, wanted);
  if (!verified) {
    const base::Error& err = verified.error();
    // Expired and unknown tokens both give 401 and clear the cookie, but just the expired one adds
    // the re-auth header. Other errors give 500 and keep the cookie, so a database failure doesn't
    // sign people out.
    if (err.Is(errTokenExpired.kind)) {
      logging::Info(c.Ctx(), "Volunteer Token is expired. Returning Unauthorized with re-auth header");
      c.Header("XXX_Reauth", "true");
      clearSessionCookie(c);
      c.AbortWithStatus(401);
    } else if (err.Is(database::ErrNoRows.kind)) {
      logging::Info(c.Ctx(), "Volunteer token not found");
      clearSessionCookie(c);
      c.AbortWithStatus(401);
    } else {
      core::AbortLogged(c, 500, "Error getting volunteer via token", "error", err);
    }
    return;
  }
  auto& [owner, extended] = *verified;
  // The token can be verified while its extension failed. That error travels beside the owner and
  // has to be checked separately.
  if (extended.err) {
    return core::AbortLogged(c, 500, "Error getting volunteer via token", "error", *extended.err);
  }
  // A deactivated account is signed out, whatever its session row says.
  if (!owner.IsActive) {
    logging::Info(c.Ctx(), "Volunteer account is not active", "volunteer_id", owner.ID);
    clearSessionCookie(c);
    c.AbortWithStatus(401);
    return;
  }
  // owner is moved from here on, so later code has to use v. The shared pointer keeps the
  // volunteer alive for the handlers that fetch it from the request.
  auto v = std::make_shared<Volunteer>(std::move(owner));
  if (auto st = v->loadSessionTokenFromDB(); !st) {
    return core::AbortLogged(c, 500, "Error getting session token from DB", "error", st.error());
  }
  // The cookie is renewed when the extension was written to the database, and not on other
  // requests, so the browser's copy doesn't outlast a session row that was left as it was.
  if (extended.written) c.SetCookie(sessionCookie("vAuth", value, kExtendedCookieMaxAge));
  const std::string ip = c.ClientIP();
  const std::string oldIP = v->SessionToken->RemoteIP.value_or("");
  // A changed address is logged and the request goes on. A session row with no stored address
  // compares as empty, so it logs the warning too.
  if (ip != oldIP) {
    logging::Warn(c.Ctx(), "Warning, ip address of volunteer changed", "volunteer_id", v->ID, "old_ip", oldIP,
                  "new_ip", ip);
  }
  const int64_t id = v->ID;
  if (ahead.read) leaveMembershipAhead(c, std::move(ahead));
  core::SetRequestVolunteer(c, v, id);
  c.SetCtx(logging::ContextWithVolunteerID(c.Ctx(), id));
  tracing::SetAttributes(c.Ctx(), {otlp::KeyValue("volunteer.id", otlp::Value(id))});
}

// Returns null after it has already aborted the request with 400, so a caller just has to return.
// It depends on requiresVolunteerLogin_HTTP having run earlier in the chain.
std::shared_ptr<Volunteer> getVolunteerObjectForRequst(http::Context& c) {
  auto stored = core::RequestVolunteer(c);
  if (stored && *stored) return *stored;
  if (!stored && stored.error().Is(core::kContextMissing)) {
    logging::Info(c.Ctx(), "Volunteer object not found");
  } else {
    logging::Error(c.Ctx(), "Unable to convert saved volunteer obj to *Volunteer");
  }
  c.AbortWithStatus(400);
  return nullptr;
}

std::string defaultFoodbankCacheKey(int64_t volunteerID) {
  return fmt::format("foodbank:defaultFoodbank:{}", volunteerID);
}

namespace {

// One week: 168 hours, sent to Redis as 604800 seconds.
constexpr std::chrono::hours kDefaultFoodbankTTL{24 * 7};

// The SET of the default food bank with the HGET of the route's first permission check in one
// round trip. The SET is sent as RedisInsertObject sends it and judged as it judges it.
base::Status setDefaultFoodbankReadingAhead(http::Context& c, core::RedisClient& client, const Volunteer& v,
                                            int64_t fbID, PERMISSION_ID permission, std::string permissionKey) {
  auto text = core::redis_detail::EncodeJSON(fbID);
  if (!text) return base::Fail(text.error());
  auto replies = client.ExecPipeline(
      {{"SET", defaultFoodbankCacheKey(v.ID), *text, "EX",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDefaultFoodbankTTL).count())},
       {"HGET", permissionKey, std::to_string(permission)}});
  std::optional<core::Reply> ahead;
  base::Status st;
  if (!replies) {
    st = base::Fail(replies.error());
  } else if (replies->size() != 2) {
    st = base::Fail("redis: short pipeline reply", "redis");
  } else {
    // The SET's reply alone decides the status. The HGET's reply is handed on as it came, an error
    // included, for the permission check to judge.
    if (auto err = replies->front().Err()) st = base::Fail(*err);
    ahead = std::move(replies->back());
  }
  // Runs after a failed pipeline too, with an empty reply. The key was copied into the command
  // above, so it can be moved now.
  leavePermissionReadAhead(c, std::move(permissionKey), permission, std::move(ahead));
  return st;
}

}  // namespace

// Remembers the food bank of this request as the volunteer's default. A missing Redis client or a
// failed write is logged and doesn't stop the request.
void updateDefaultFoodbankCache_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto client = core::GetRedis();
  base::Status st;
  if (!client) {
    st = base::Fail("redis: no client (redis address not set)", "redis");
  } else if (auto permission = firstCheckedPermission(c)) {
    st = setDefaultFoodbankReadingAhead(c, *client, *v, fbID, *permission, permissionCacheKey(fbID, v->ID));
  } else {
    st = core::RedisInsertObject(defaultFoodbankCacheKey(v->ID), c.Ctx(), client, fbID, kDefaultFoodbankTTL);
    // With no permission known in advance, just the key is left and no reply goes with it.
    leavePermissionReadAhead(c, permissionCacheKey(fbID, v->ID), std::nullopt, std::nullopt);
  }
  if (!st) logging::Error(c.Ctx(), "Error setting default foodbank cache", "error", st.error());
}

}  // namespace accounts
