/*
 * Stops or passes a request before a partner handler does its work. The flag step and the
 * permission steps take just the context and return nothing, so they refuse a request by aborting
 * on the context itself. The query readers are called from inside handlers and return an optional
 * instead; parseRequesterIdentityQuery answers 400 on its own, while positiveDecimalQuery leaves
 * the answer to its caller.
 */
#include "partners/routes/route_steps.h"

#include <charconv>

#include "accounts/permission_check.h"
#include "featureFlags/featureFlags.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace partners {

namespace {
constexpr std::string_view kPartnerFlag = "communityPartnerPortalRequesterEnabled";

// Aborts as well as answers, with the text under the key "error".
void answerInvalid(http::Context& c, std::string_view text) {
  c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", text}});
}
}  // namespace

void requiresCommunityPartnerPortalRequesterFlag(http::Context& c) {
  auto flag = featureFlags::GetFeatureFlagValueForRequest(c, kPartnerFlag);
  // A flag that does not exist and one that is off give the client the same bare 403; the log line
  // tells them apart.
  if (!flag.found) {
    logging::Info(c.Ctx(), "Feature flag not found", "flag", kPartnerFlag);
    c.AbortWithStatus(403);
    return;
  }
  // Exactly 1 passes, so 0, 2 or a negative value counts as off.
  if (flag.value != 1) {
    logging::Info(c.Ctx(), "Feature flag is not enabled", "flag", kPartnerFlag);
    c.AbortWithStatus(403);
    return;
  }
}

std::optional<RequesterIdentity> parseRequesterIdentityQuery(http::Context& c) {
  const std::string type = c.Query("requester_type").value_or("");
  // The type is checked before the ID, so a query with both wrong reports the type.
  if (type != kRequesterTypeAgency && type != kRequesterTypeFoodbank) {
    answerInvalid(c, "invalid requester_type");
    return std::nullopt;
  }
  auto id = positiveDecimalQuery(c, "requester_id");
  if (!id) {
    answerInvalid(c, "invalid requester_id");
    return std::nullopt;
  }
  return RequesterIdentity{.Type = type, .ID = *id};
}

std::optional<int64_t> positiveDecimalQuery(const http::Context& c, std::string_view name) {
  const std::string raw = c.Query(name).value_or("");
  // Decimal only: the portal sends plain ids, so "0x10" or "010" style prefixes are refused.
  int64_t id = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, id, 10);
  // Each test stops a different input: "12abc" leaves ptr before the end, as does "0x10" at the x,
  // 9223372036854775808 sets ec to out of range, and "0" and "-5" parse but are not above 0.
  if (raw.empty() || ec != std::errc{} || ptr != end || id <= 0 || raw[0] == '+') return std::nullopt;
  return id;
}

// This and the wrappers below each fix one permission and share the one-argument shape of the flag
// step. They pass no result on, so the refusal has to come from CheckPermission through the
// context.
void checkPermissionManageListings(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_LISTINGS); }
void checkPermissionManageKeepFloorRules(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_KEEP_FLOOR_RULES);
}
void checkPermissionManagePricingRules(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_PRICING_RULES);
}
void checkPermissionManagePartnerRequesters(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_PARTNER_REQUESTERS);
}
void checkPermissionManageVisibility(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_VISIBILITY);
}
void checkPermissionRequestSurplus(http::Context& c) { accounts::CheckPermission(c, accounts::PERMISSION_REQUEST_SURPLUS); }
void checkPermissionManageComplianceMetrics(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_COMPLIANCE_METRICS);
}
void checkPermissionManagePickupSchedule(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_MANAGE_PICKUP_SCHEDULE);
}
void checkPermissionViewReimbursement(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_REIMBURSEMENT);
}
void checkPermissionViewStatsPartners(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_VIEW_STATS_PARTNERS);
}

}  // namespace partners
