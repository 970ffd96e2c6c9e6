// The signed-in account routes: who is signed in, the food-bank lists and deleting the account.
#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "accounts/routes/routes.h"
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace accounts {
namespace {

// Answers requests about the signed-in volunteer: the account itself, its food banks, those it
// administers, those it could still join, and its deactivation. Each of these handlers first gets
// the volunteer for the request and stops if there is none, then calls the volunteer's own queries
// and writes the result as JSON. A failed query is logged and ends the request with status 500.
// The search for available food banks also narrows its list in memory, by distance or by city.
constexpr double kDefaultSearchDistanceKm = 10;
constexpr double kMaxSearchDistanceKm = 50;

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// "maxDistance": 10 when absent or unreadable, at most 50.
double searchDistanceKm(http::Context& c) {
  auto arg = core::getQueryStrAsFloat(c, "maxDistance");
  // An unreadable value is logged and replaced by the default, while an absent one takes the
  // default silently.
  if (!arg) {
    logging::Warn(c.Ctx(), "Error parsing distance, using default", "error", arg.error());
    return kDefaultSearchDistanceKm;
  }
  if (!arg->present) return kDefaultSearchDistanceKm;
  // A request for 80 is cut to 50, and 25 is used as given.
  return arg->value > kMaxSearchDistanceKm ? kMaxSearchDistanceKm : arg->value;
}

}  // namespace

void getCurrentVolunteer_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  c.JSON(200, *v);
}

void getVolunteersFoodbanks_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  // Pending memberships are in this list as well, and each entry's status tells them from approved
  // ones.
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
  for (int64_t id : *ids) {
    auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), id);
    if (!fb) {
      // One food bank that cannot be loaded fails the whole request, so the client does not get a
      // shortened list that looks complete.
      return core::AbortLogged(c, 500, "Error getting foodbank details", "foodbank_id", id, "error", fb.error());
    }
    banks.push_back(std::move(*fb));
  }
  c.JSON(200, banks);
}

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
  // With lat=abc and no lng, latGiven is true and lngGiven false, so the request goes on to the
  // city filter and is not rejected.
  const bool lngGiven = !lng || lng->present;
  if (latGiven && lngGiven) {
    if (!lat || !lng) {
      logging::Error(c.Ctx(), "Error parsing lat/lng", "lat_error", lat ? std::string{} : lat.error().message,
                     "lng_error", lng ? std::string{} : lng.error().message);
      c.AbortWithStatusJSON(400, foodbanks::FoodbankError{"Lat or Lng is not a number", base::Now()});
      return;
    }
    // Both results hold a value here, since the branch above has already answered when either
    // failed to parse.
    c.JSON(200, foodbanks::getFoodbanksWithinDistance(*banks, lat->value, lng->value, searchDistanceKm(c)));
    return;
  }

  if (auto city = c.Query("city")) {
    const std::string wanted = lowerCase(core::trimSpace(*city));
    std::vector<foodbanks::FoodBank> kept;
    for (const auto& fb : *banks) {
      const std::string have = lowerCase(fb.City);
      // Containment counts in both directions: "york" finds "New York", and "leeds centre" finds
      // "Leeds". An empty text is found in any string, so a blank city parameter keeps every food
      // bank, and one with no city stored matches any search.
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
  // The account is switched off and not erased. On failure the transaction inside deactivate is
  // rolled back before the 500 is sent.
  if (auto st = v->deactivate(c.ClientIP()); !st) {
    return core::AbortLogged(c, 500, "Error deactivating volunteer", "error", st.error());
  }
  c.Status(204);
}

void checkPermissionVolunteerGroups(http::Context& c) { CheckPermission(c, PERMISSION_MANAGE_VOLUNTEER_GROUPS); }

}  // namespace accounts
