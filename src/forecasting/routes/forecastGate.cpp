// Who may read which forecasts: permission 87 and the food bank's opt-in give the tier.
#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "core/request_state.h"
#include "foodbanks/foodbank.h"
#include "forecasting/routes/routes.h"

namespace forecasting {

// Checks the permission first, so the food bank is read only for users who hold it. An error means
// the tier is unknown, which both callers answer with 500 instead of treating it as no access.
base::Result<ForecastTier> resolveForecastTier(http::Context& c) {
  auto held = accounts::HasPermission(c, accounts::PERMISSION_VIEW_FORECASTS);
  if (!held) return std::unexpected(held.error());
  if (!*held) return ForecastTierNone;
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return std::unexpected(fb.error());
  return fb->MLOptIn ? ForecastTierOptedIn : ForecastTierOptedOut;
}

// Lets both opted-in and opted-out food banks through and returns which it is. An empty result
// means the response status is already set, so the handler must return without writing.
std::optional<ForecastTier> requireForecastAccess(http::Context& c) {
  auto tier = resolveForecastTier(c);
  if (!tier) {
    logging::Error(c.Ctx(), "Error resolving forecast tier", "error", tier.error());
    c.AbortWithStatus(500);
    return std::nullopt;
  }
  if (*tier == ForecastTierNone) {
    c.AbortWithStatus(403);
    return std::nullopt;
  }
  return *tier;
}

// Stricter than requireForecastAccess: an opted-out food bank gets 403 too. On false the response
// is already decided.
bool requireOptedInForecast(http::Context& c) {
  auto tier = resolveForecastTier(c);
  if (!tier) {
    logging::Error(c.Ctx(), "Error resolving forecast tier", "error", tier.error());
    c.AbortWithStatus(500);
    return false;
  }
  if (*tier != ForecastTierOptedIn) {
    c.AbortWithStatus(403);
    return false;
  }
  return true;
}

}  // namespace forecasting
