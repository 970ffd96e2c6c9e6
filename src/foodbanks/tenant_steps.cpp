// The food-bank steps of the tenant chain and the read of the request's food bank.
#include <ctime>

#include <fmt/format.h>

#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "observability/tracing/span.h"

namespace foodbanks {

void to_json(nlohmann::ordered_json& j, const FoodbankError& e) {
  // RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.Time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  j = nlohmann::ordered_json{{"error_message", e.ErrorMessage}, {"time", text + "Z"}};
}

FoodbankError NewFoodbankError(const base::Error& err) { return FoodbankError{err.message, base::Now()}; }

int64_t getFBIDFromRequest(const http::Context& c) { return core::foodbankIDForRequest(c); }

namespace {
constexpr std::string_view kRequestFoodbankKey = "foodbankRecord";
}  // namespace

base::Result<FoodBank> getRequestFoodbank(const http::Context& c, int64_t fbID) {
  if (const std::any* stored = c.Get(kRequestFoodbankKey)) {
    if (const auto* fb = std::any_cast<std::shared_ptr<const FoodBank>>(stored); fb && *fb && (*fb)->ID == fbID) {
      return **fb;
    }
  }
  return getFoodbankFromDBByID(c.Ctx(), fbID);
}

void VerifyFBIDExists_HTTP(http::Context& c) {
  auto fbID = core::getPathParamAsInt(c, "fbID");
  if (!fbID) {
    logging::Error(c.Ctx(), "Error verifying FB ID exists", "error", fbID.error());
    c.AbortWithStatus(400);
    return;
  }
  auto fb = getFoodbankFromDBByID(c.Ctx(), *fbID);
  if (!fb) {
    logging::Error(c.Ctx(), "Error getting foodbank from DB", "error", fb.error());
    c.AbortWithStatus(404);
    return;
  }
  c.Set(std::string(kRequestFoodbankKey), std::make_shared<const FoodBank>(std::move(*fb)));
  c.Set("foodbankID", *fbID);
  c.SetCtx(logging::ContextWithFoodbankID(c.Ctx(), *fbID));
  tracing::SetAttributes(c.Ctx(), {tracing::KeyValue("foodbank.id", *fbID)});
}

void VerifyTargetVolunteerBelongsToFB_HTTP(http::Context& c) {
  auto target = core::getPathParamAsInt64(c, "volunteerID");
  if (!target) {
    logging::Error(c.Ctx(), "Error verifying target volunteer belongs to FB", "error", target.error());
    c.AbortWithStatus(400);
    return;
  }
  auto member = isApprovedMember_DB(*target, getFBIDFromRequest(c));
  if (!member) {
    logging::Error(c.Ctx(), "Error verifying target belongs to foodbank", "error", member.error());
    c.AbortWithStatus(500);
    return;
  }
  if (!*member) {
    logging::Info(c.Ctx(), "Target does not belong to foodbank", "target_volunteer_id", *target);
    c.AbortWithStatus(400);
  }
}

}  // namespace foodbanks
