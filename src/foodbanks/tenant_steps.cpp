// The food-bank steps of the tenant chain and the read of the request's food bank.
#include <fmt/format.h>

#include "base/rfc3339.h"
#include "core/abort.h"
#include "core/rate_limiter.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/read_ahead.h"
#include "http/http.h"
#include "observability/tracing/span.h"

namespace foodbanks {

void to_json(nlohmann::ordered_json& j, const FoodbankError& e) {
  j = nlohmann::ordered_json{{"error_message", e.ErrorMessage}, {"time", base::FormatRFC3339Nano(e.Time)}};
}

// Keeps the message and drops the error's kind. The time is the moment of this call, not of the
// failure itself.
FoodbankError NewFoodbankError(const base::Error& err) { return FoodbankError{err.message, base::Now()}; }

base::Result<FoodBank> getRequestFoodbank(const http::Context& c, int64_t fbID) {
  // Reuses the record an earlier step stored, but only if it is the one asked for: with food bank
  // 5 on the request, a call for 9 goes on to the lookup below. The caller gets its own copy.
  if (auto fb = core::RequestFoodbank(c); fb && fb->ID == fbID) return *fb;
  return getFoodbankFromDBByID(c.Ctx(), fbID);
}

void VerifyFBIDExists_HTTP(http::Context& c) {
  auto fbID = core::getPathParamAsInt(c, "fbID");
  if (!fbID) {
    return core::AbortLogged(c, 400, "Error verifying FB ID exists", "error", fbID.error());
  }
  // The rate limiter has usually read the cached record already (foodbankReadAhead).
  auto fb = getFoodbankFromDBByID(c.Ctx(), *fbID, core::RequestReadAhead(c, foodbankCacheGet(*fbID)));
  if (!fb) {
    // Every failed lookup is answered with a 404, whatever its cause.
    return core::AbortLogged(c, 404, "Error getting foodbank from DB", "error", fb.error());
  }
  // The record is moved out of fb, so the lines below take the id from fbID. Later steps share
  // this one const record.
  core::SetRequestFoodbank(c, std::make_shared<const FoodBank>(std::move(*fb)));
  core::SetRequestFoodbankID(c, *fbID);
  // Replaces the request's context, so log lines written by later steps carry the food bank's id.
  c.SetCtx(logging::ContextWithFoodbankID(c.Ctx(), *fbID));
  tracing::SetAttributes(c.Ctx(), {tracing::KeyValue("foodbank.id", *fbID)});
}

void VerifyTargetVolunteerBelongsToFB_HTTP(http::Context& c) {
  auto target = core::getPathParamAsInt64(c, "volunteerID");
  if (!target) {
    return core::AbortLogged(c, 400, "Error verifying target volunteer belongs to FB", "error", target.error());
  }
  // Relies on the request's food-bank id, so a step that sets it has to run earlier in the chain.
  auto member = isApprovedMember_DB(*target, core::RequestFoodbankID(c));
  if (!member) {
    return core::AbortLogged(c, 500, "Error verifying target belongs to foodbank", "error", member.error());
  }
  if (!*member) {
    // A target outside the food bank is an ordinary refusal and not a fault, so it is logged at
    // Info level.
    core::AbortLogged(c, 400, logging::Level::Info, "Target does not belong to foodbank", "target_volunteer_id",
                      *target);
  }
}

}  // namespace foodbanks
