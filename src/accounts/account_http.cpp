// The signed-in account routes and the membership step of the tenant chain.
#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "accounts/account_routes.h"
#include "accounts/permission_check.h"
#include "accounts/volunteer.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace accounts {
namespace {

constexpr double kDefaultSearchDistanceKm = 10;
constexpr double kMaxSearchDistanceKm = 50;

// Written by the tenant chain on every request, read here.
std::string defaultFoodbankKey(int64_t volunteerID) { return fmt::format("foodbank:defaultFoodbank:{}", volunteerID); }

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for non-ASCII text.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// "maxDistance": 10 when absent or unreadable, at most 50.
double searchDistanceKm(http::Context& c) {
  auto arg = core::getQueryStrAsFloat(c, "maxDistance");
  if (!arg) {
    logging::Warn(c.Ctx(), "Error parsing distance, using default", "error", arg.error());
    return kDefaultSearchDistanceKm;
  }
  if (!arg->present) return kDefaultSearchDistanceKm;
  // Caps the request: 80 becomes 50, while 12.5 stays 12.5.
  return arg->value > kMaxSearchDistanceKm ? kMaxSearchDistanceKm : arg->value;
}

}  // namespace

// Needs the food bank id to be set by an earlier step. Without a volunteer it returns at once and
// adds no answer of its own. A membership lookup that fails gives 500, kept apart from the 403 for
// a plain "no", which is logged at info level only.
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

void getCurrentVolunteer_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  c.JSON(200, *v);
}

void getVolunteersFoodbanks_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  auto banks = v->getAllFoodBanks();
  if (!banks) {
    return core::AbortLogged(c, 500, "Error getting volunteers foodbanks", "error", banks.error());
  }
  c.JSON(200, *banks);
}

void getVolunteersAdminFoodbanks_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  auto ids = v->getFoodbanksWhereIAmAdmin();
  if (!ids) {
    return core::AbortLogged(c, 500, "Error getting volunteers foodbanks", "error", ids.error());
  }
  std::vector<foodbanks::FoodBank> banks;
  banks.reserve(ids->size());
  // One lookup per id, in the order the ids came. The first failure answers 500 for the whole
  // request, so a partial list is never sent.
  for (int64_t id : *ids) {
    auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), id);
    if (!fb) {
      return core::AbortLogged(c, 500, "Error getting foodbank details", "foodbank_id", id, "error", fb.error());
    }
    banks.push_back(std::move(*fb));
  }
  c.JSON(200, banks);
}

// Starts from the food banks available to the volunteer and narrows them by at most one filter.
// Coordinates win over "city"; with neither, the full list is returned.
void getVolunteersAvailableFoodbanks_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  auto banks = v->GetAvailableFoodbanks();
  if (!banks) {
    return core::AbortLogged(c, 500, "Error getting volunteers available foodbanks", "error", banks.error());
  }

  auto lat = core::getQueryStrAsFloat(c, "lat");
  auto lng = core::getQueryStrAsFloat(c, "lng");
  // A failed read means the argument was there; both must be there for the distance search.
  const bool latGiven = !lat || lat->present;
  const bool lngGiven = !lng || lng->present;
  if (latGiven && lngGiven) {
    // Must come before the values are used: past this check both reads succeeded and both
    // arguments are present, so lat->value and lng->value can be read.
    if (!lat || !lng) {
      logging::Error(c.Ctx(), "Error parsing lat/lng", "lat_error", lat ? std::string{} : lat.error().message,
                     "lng_error", lng ? std::string{} : lng.error().message);
      c.AbortWithStatusJSON(400, foodbanks::FoodbankError{"Lat or Lng is not a number", base::Now()});
      return;
    }
    c.JSON(200, foodbanks::getFoodbanksWithinDistance(*banks, lat->value, lng->value, searchDistanceKm(c)));
    return;
  }

  if (auto city = c.Query("city")) {
    const std::string wanted = lowerCase(core::trimSpace(*city));
    std::vector<foodbanks::FoodBank> kept;
    for (const auto& fb : *banks) {
      const std::string have = lowerCase(fb.City);
      // Matches when either text contains the other, so "york" finds "New York" and "New York
      // City" finds "New York". An empty "city" keeps every bank, since an empty string is found
      // in any text.
      if (have.find(wanted) != std::string::npos || wanted.find(have) != std::string::npos) kept.push_back(fb);
    }
    c.JSON(200, kept);
    return;
  }
  c.JSON(200, *banks);
}

void deleteVolunteer_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  // The client's address is handed to the deactivation; 204 is sent only once that has succeeded.
  if (auto st = v->deactivate(c.ClientIP()); !st) {
    return core::AbortLogged(c, 500, "Error deactivating volunteer", "error", st.error());
  }
  c.Status(204);
}

// Tries the cached id first, then the database, and leaves the result in "foodbankID" for the
// steps that follow. Cache trouble is only a warning; the request ends in 404 when the database
// yields no default either.
void getUsersDefaultFoodbank_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;

  auto cached = core::RedisGetObject<int64_t>(defaultFoodbankKey(v->ID), c.Ctx(), core::GetRedis());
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
  // The lookup can succeed and still hold no food bank, so this must be checked before the
  // dereference below.
  if (!*fallback) {
    return core::AbortLogged(c, 404, "Error getting default foodbank from database, no foodbank returned");
  }
  c.Set("foodbankID", (*fallback)->ID);
}

// Fixes the permission so that the check fits the one-argument form of a route step.
void checkPermissionVolunteerGroups(http::Context& c) { CheckPermission(c, PERMISSION_MANAGE_VOLUNTEER_GROUPS); }

}  // namespace accounts
