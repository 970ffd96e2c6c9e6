// The six-month outlook for food banks that did not opt in: computed on demand, cached until the
// end of the food bank's local day, with an invitation to opt in.
#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/rfc3339.h"
#include "core/redis.h"
#include "core/request_state.h"
#include "foodbanks/foodbank.h"
#include "forecasting/routes/routes.h"

namespace forecasting {

namespace {

constexpr std::string_view kOptInMessage =
    "You're seeing a limited 6-month strategic forecast. Opt into ML to unlock the full 14-day operational and "
    "24-month item-level forecasts.";

// Read from the environment on each call. The null check comes first because a std::string must
// not be built from a null pointer; unset and empty both give the default address.
std::string forecastContactEmail() {
  const char* v = std::getenv("ML_FORECAST_CONTACT_EMAIL");
  std::string s = v ? v : "";
  return s.empty() ? std::string(kDefaultForecastContactEmail) : s;
}

// The zero initialisers matter: operator[] on the month maps creates an entry that is added to
// straight away.
struct pointSums {
  double demand = 0, supply = 0, gap = 0;
};

J sortMonthlyPoints(const std::map<std::string, pointSums>& points) {
  J out = J::array();
  for (const auto& [month, p] : points) {  // std::map: ascending byte order
    out.push_back(J{{"target_month", month}, {"demand", p.demand}, {"supply", p.supply}, {"hunger_gap", p.gap}});
  }
  return out;
}

}  // namespace

// Gives the zone's calendar date and the time left until 23:59:59 of that date. At 18:00:00 local
// on a day without a clock change the ttl is 5 h 59 min 59 s, or 21,599,000 ms.
cacheParams optedOutCacheParamsAt(const date::time_zone* zone, base::TimePoint now) {
  if (zone == nullptr) zone = date::locate_zone("UTC");
  const auto local = zone->to_local(now);
  const auto day = date::floor<date::days>(local);
  const auto endLocal = day + std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59);
  // A clock change can make the end of the day occur twice or not at all. Passing a choice keeps
  // to_sys from throwing in both cases, and latest takes the second occurrence.
  const auto endSys = zone->to_sys(date::local_seconds(endLocal), date::choose::latest);
  auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(endSys - now);
  // Within the day's last second the remainder is zero or negative, for example -0.5 s at
  // 23:59:59.5, and becomes 60 s so that the expiry stays positive.
  if (ttl <= std::chrono::milliseconds::zero()) ttl = std::chrono::seconds(60);
  // A 25-hour day leaves 24 h 59 min 59 s at its first midnight, which is cut to 24 h.
  if (ttl > std::chrono::hours(24)) ttl = std::chrono::hours(24);
  return {date::format("%Y-%m-%d", day), ttl};
}

cacheParams optedOutCacheParams(foodbanks::FoodBank& fb) {
  auto zone = fb.GetTimezone();
  // A food bank whose zone cannot be obtained passes null and so gets UTC days rather than an
  // error.
  return optedOutCacheParamsAt(zone ? *zone : nullptr, base::Now());
}

// Adds every item month twice, once to the overall total and once to the item's category, so the
// categories add up to the total apart from rounding. Demands of 10 and 5 in one category and 3 in
// an item without one give a total of 18, split 15 and 3.
J buildStrategicResponse(int64_t fbID, const Forecast2BResponse& res, const std::map<int64_t, std::string>& categories) {
  std::map<std::string, pointSums> total;
  std::map<std::string, std::map<std::string, pointSums>> byCategory;
  for (const auto& item : res.items) {
    std::string category = "Uncategorized";
    if (auto it = categories.find(item.itemID); it != categories.end() && !it->second.empty()) category = it->second;
    // Creates the category even when the item has no months, in which case it is listed with an
    // empty series. The reference stays valid because std::map does not move its elements on
    // insertion.
    auto& series = byCategory[category];
    for (const auto& m : item.months) {
      for (auto* p : {&total[m.month], &series[m.month]}) {
        p->demand += m.unconstrainedDemand;
        p->supply += m.projectedSupply;
        p->gap += m.hungerGap;
      }
    }
  }
  J cats = J::array();
  for (const auto& [name, points] : byCategory) cats.push_back(J{{"category", name}, {"months", sortMonthlyPoints(points)}});
  return J{{"foodbank_id", fbID},
           {"opted_out", true},
           {"horizon_months", mlForecastStrategicMonths},
           {"model_version_2b", res.modelVersion2B},
           {"generated_at", base::FormatRFC3339Nano(base::Now())},
           {"total", sortMonthlyPoints(total)},
           {"categories", cats},
           {"opt_in_cta", J{{"message", kOptInMessage}, {"contact_email", forecastContactEmail()}}}};
}

void GetForecastStrategic_HTTP(http::Context& c) {
  auto tier = requireForecastAccess(c);
  if (!tier) return;
  if (*tier == ForecastTierOptedIn) {
    c.AbortWithStatusJSON(409, J{{"error", "This foodbank is opted into ML; use the full forecast endpoint."},
                                 {"use_endpoint", "forecasts/longTerm"}});
    return;
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!readOr500(c, fb, "Error loading foodbank for strategic forecast", fbID)) return;
  // Date and ttl are taken once, from the same instant, before any cache access. The date in the
  // key makes a new local day miss the old entry even if that entry has not yet expired.
  const auto params = optedOutCacheParams(*fb);
  const std::string key = fmt::format("ml:forecast:opted_out:{}:{}", fbID, params.localDate);
  auto client = core::GetRedis();
  if (client) {
    auto cached = core::RedisGetObject<J>(key, c.Ctx(), client);
    // A failed read or a cached value that is not an object is treated as a miss, and the forecast
    // is computed again.
    if (cached.ok() && cached.value.is_object()) return c.JSON(200, cached.value);
  }
  const Ctx ctx{c.Ctx(), base::Deadline()};
  auto req = gather2BItemLevelRequest(ctx, fbID, mlForecastStrategicMonths);
  if (!readOr500(c, req, "Error gathering 2B features for strategic forecast", fbID)) return;
  auto res = getMLInferenceClient().Forecast2B(ctx, *req);
  if (!res) {
    // Unavailability is told apart from other failures: it is logged as a warning and answered
    // 503, the rest as an error and 500. Neither outcome reaches the cache.
    if (IsForecastUnavailable(res.error())) {
      logging::Warn(c.Ctx(), "Strategic forecast temporarily unavailable", "foodbank_id", fbID, "error", res.error());
      return c.AbortWithStatus(503);
    }
    logging::Error(c.Ctx(), "Error computing strategic forecast", "foodbank_id", fbID, "error", res.error());
    return c.AbortWithStatus(500);
  }
  auto categories = getItemCategoryMap_DB(fbID);
  if (!readOr500(c, categories, "Error loading item categories for strategic forecast", fbID)) return;
  J body = buildStrategicResponse(fbID, *res, *categories);
  // Starting as a failure lets a missing client and a failed insert share the warning below.
  // Neither stops the answer, since the body is already complete.
  base::Status stored = base::Fail("no redis client", "redis");
  if (client) stored = core::RedisInsertObject(key, c.Ctx(), client, body, params.ttl);
  if (!stored) {
    logging::Warn(c.Ctx(), "Could not cache strategic forecast", "foodbank_id", fbID, "error", stored.error());
  }
  c.JSON(200, body);
}

}  // namespace forecasting
