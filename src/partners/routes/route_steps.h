#pragma once
// The steps this subsystem's route groups put before their handlers.
#include <optional>
#include <string_view>

#include "partners/partners.h"

namespace http {
class Context;
}

namespace partners {

// Passes only when the food bank has "communityPartnerPortalRequesterEnabled" at 1; else 403.
void requiresCommunityPartnerPortalRequesterFlag(http::Context& c);
// The requester of an internal call, from the query's requester_type and requester_id (a decimal
// id above 0); on failure it has answered 400 with the reason.
std::optional<RequesterIdentity> parseRequesterIdentityQuery(http::Context& c);
// A query parameter that is a base-10 64-bit integer above 0; none otherwise.
std::optional<int64_t> positiveDecimalQuery(const http::Context& c, std::string_view name);
void checkPermissionManageListings(http::Context& c);
void checkPermissionManageKeepFloorRules(http::Context& c);
void checkPermissionManagePricingRules(http::Context& c);
void checkPermissionManagePartnerRequesters(http::Context& c);
void checkPermissionManageVisibility(http::Context& c);
void checkPermissionRequestSurplus(http::Context& c);
void checkPermissionManageComplianceMetrics(http::Context& c);
void checkPermissionManagePickupSchedule(http::Context& c);
void checkPermissionViewReimbursement(http::Context& c);
void checkPermissionViewStatsPartners(http::Context& c);

}  // namespace partners
