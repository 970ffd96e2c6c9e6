// The signed-in volunteer's steps of the tenant chain: membership of the request's food bank, and
// the default food bank of the routes that name none.
#include "accounts/membership_steps.h"

#include "accounts/login.h"
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace accounts {

void VerifyVolunteerBelongssToFBViaCTX(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  int64_t fbID = foodbanks::getFBIDFromRequest(c);
  auto member = v->BelongsToFB(fbID);
  if (!member) {
    return core::AbortLogged(c, 500, "Error checking volunteer foodbank membership", "error", member.error());
  }
  if (!*member) {
    core::AbortLogged(c, 403, logging::Level::Info, "Volunteer does not belong to FB", "volunteer_id", v->ID,
                      "foodbank_id", fbID);
  }
}

void getUsersDefaultFoodbank_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;

  auto cached = core::RedisGetObject<int64_t>(defaultFoodbankCacheKey(v->ID), c.Ctx(), core::GetRedis());
  if (!cached.ok()) {
    logging::Warn(c.Ctx(), "Error getting redis cached default foodbank. Falling back to database lookup", "error",
                  *cached.err);
  } else if (auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), cached.value); !fb) {
    logging::Warn(c.Ctx(), "Cached foodbank does not exist, falling back to database lookup", "error", fb.error());
  } else {
    // A default the volunteer has since left is still used: the membership step refuses it.
    c.Set("foodbankID", cached.value);
    return;
  }

  auto fallback = v->getDefaultFoodbankFromDB();
  if (!fallback) {
    return core::AbortLogged(c, 404, "Error getting default foodbank from database", "error", fallback.error());
  }
  if (!*fallback) {
    return core::AbortLogged(c, 404, "Error getting default foodbank from database, no foodbank returned");
  }
  c.Set("foodbankID", (*fallback)->ID);
}

}  // namespace accounts
