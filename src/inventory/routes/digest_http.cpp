// The low-stock digest's send hour through the routes.
#include <date/tz.h>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "donations/send_time.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"
#include "http/http.h"
#include "inventory/inventory.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/routes.h"
#include "observability/logging/logging.h"

namespace inventory {

namespace {

struct lowStockDigestSettingsRequest {
  int64_t LowStockDigestHour = 0;
};
// BindJSON reaches this through nlohmann's argument-dependent lookup, so it must stay in the same
// namespace as the struct. A body that is an array or a bare number is refused before a field is
// looked for.
void from_json(const nlohmann::ordered_json& j, lowStockDigestSettingsRequest& r) {
  if (!j.is_object()) http::refuseField("body", "must be an object");
  r.LowStockDigestHour = http::intField<int64_t>(j, "low_stock_digest_hour");
}

// Shared by the read and the update route, so both answer in the same shape. An unresolved
// timezone is only a warning: the zone falls back to UTC, and because the name and the example
// time use the same variable, the two still agree.
nlohmann::ordered_json buildLowStockDigestSettingsResponse(const http::Context& c, foodbanks::FoodBank& fb) {
  std::string zone = "UTC";
  if (auto z = fb.GetTimezone(); z) {
    zone = std::string((*z)->name());
  } else {
    logging::Warn(c.Ctx(), "Low stock digest settings: could not resolve timezone", "error", z.error(), "foodbank_id",
                  fb.ID);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["low_stock_digest_hour"] = fb.LowStockDigestHour;
  out["timezone"] = zone;
  out["send_time_example"] = donations::renderSendTimeExample(static_cast<int>(fb.LowStockDigestHour), zone);
  return out;
}

}  // namespace

void getLowStockDigestSettings_HTTP(http::Context& c) {
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error loading foodbank for low stock digest settings", "error", fb.error());
  answerJSON(c, 200, buildLowStockDigestSettingsResponse(c, *fb));
}

void updateLowStockDigestSettings_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Loaded before the write because its old hour is needed later, to see whether anything changed
  // and to word the audit entry.
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) return core::AbortLogged(c, 500, "Error loading foodbank for low stock digest settings", "error", fb.error());
  auto req = c.BindJSON<lowStockDigestSettingsRequest>();
  if (!req) {
    return core::AbortLogged(c, 400, logging::Level::Warn, "Error binding low stock digest settings json", "error",
                             req.error());
  }
  const int64_t hour = req->LowStockDigestHour;
  // Both ends are allowed: 0 and 23 pass, -1 and 24 are answered 400 before anything is written.
  if (hour < 0 || hour > 23) return abortWithError(c, 400, "low_stock_digest_hour must be between 0 and 23");
  if (auto st = updateLowStockDigestHour_DB(fbID, hour); !st) {
    return core::AbortLogged(c, 500, "Error saving low stock digest settings", "error", st.error());
  }
  // The cached foodbank is dropped after the write; dropped earlier, a reader in between could
  // cache the old hour again. If this fails the answer is 500 although the new hour is already
  // stored.
  if (auto r = core::GetRedis()->Del({foodbanks::foodbankCacheKey(fbID)}); !r) {
    return core::AbortLogged(c, 500, "Error saving low stock digest settings", "error", r.error());
  }
  // Saving the same hour again, say 8 over 8, leaves no audit entry.
  if (hour != fb->LowStockDigestHour) {
    auto v = accounts::getVolunteerObjectForRequst(c);  // always there behind the sign-in check
    // A failed audit entry is logged but does not fail the request, since the setting is already
    // saved.
    if (auto st = auditLog::RecordActionWithRefs(
            fmt::format("Low stock digest send hour changed from {} to {}", fb->LowStockDigestHour, hour), "UPDATE",
            v != nullptr ? v->ID : 0, fbID, c.ClientIP(), nullptr, {});
        !st) {
      logging::Error(c.Ctx(), "Could not record low stock digest settings audit entry", "error", st.error());
    }
  }
  // The copy in fb still holds the old hour, so the answer is built from a fresh read.
  auto again = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!again) {
    return core::AbortLogged(c, 500, "Saved low stock digest settings but could not re-read them", "error",
                             again.error());
  }
  answerJSON(c, 200, buildLowStockDigestSettingsResponse(c, *again));
}

}  // namespace inventory
