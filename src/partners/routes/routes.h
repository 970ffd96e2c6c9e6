#pragma once
// The partner routes and their handlers.
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace core {
struct RouteGroups;
}
namespace http {
class Context;
class RouterGroup;
}  // namespace http

namespace partners {

struct SubmitOutcome;
struct BelowFloorWarning;
struct PartnerCatalogEntry;
struct RequestLineItemInput;

void RegisterRoutes(core::RouteGroups& g);
// The routes of the /internal/partner group (the accounts subsystem adds its invitations).
void RegisterInternalRoutes(http::RouterGroup& g);

// Links, signup codes and food banks as requesters.
void listRequesterDonorLinks_HTTP(http::Context& c);
void approveRequesterDonorLink_HTTP(http::Context& c);
void rejectRequesterDonorLink_HTTP(http::Context& c);
void suspendRequesterDonorLink_HTTP(http::Context& c);
void reinstateRequesterDonorLink_HTTP(http::Context& c);
void getRequesterStatusesInternal_HTTP(http::Context& c);
void createSignupToken_HTTP(http::Context& c);
void listSignupTokens_HTTP(http::Context& c);
void revokeSignupToken_HTTP(http::Context& c);
void redeemSignupTokenInternal_HTTP(http::Context& c);
void applyAsFoodbankRequester_HTTP(http::Context& c);
void listMyFoodbankRequesterApplications_HTTP(http::Context& c);

// Listing visibility.
void getListingVisibility_HTTP(http::Context& c);
void setListingGlobalVisibility_HTTP(http::Context& c);
void setVisibilityOverride_HTTP(http::Context& c);
void removeVisibilityOverride_HTTP(http::Context& c);
void backfillGlobalVisibility_HTTP(http::Context& c);

// Price rules and the price preview.
void listPriceRules_HTTP(http::Context& c);
void getPriceRule_HTTP(http::Context& c);
void createPriceRule_HTTP(http::Context& c);
void updatePriceRule_HTTP(http::Context& c);
void deletePriceRule_HTTP(http::Context& c);
void previewPrice_HTTP(http::Context& c);

// The item-name lookup and the agency migration of the portal.
void lookupPartnerItemNamesInternal_HTTP(http::Context& c);
void migrateAgencyToFoodbankInternal_HTTP(http::Context& c);

// Listings, the default listing visibility, keep floors and the auto-list switch.
void getListingsForItem_HTTP(http::Context& c);
void getListingByID_HTTP(http::Context& c);
void createListing_HTTP(http::Context& c);
void updateListing_HTTP(http::Context& c);
void getListingAvailabilityBreakdown_HTTP(http::Context& c);
void getDefaultListingVisibility_HTTP(http::Context& c);
void setDefaultListingVisibility_HTTP(http::Context& c);
void listKeepFloorNameDefaults_HTTP(http::Context& c);
void createKeepFloorNameDefault_HTTP(http::Context& c);
void updateKeepFloorNameDefault_HTTP(http::Context& c);
void deleteKeepFloorNameDefault_HTTP(http::Context& c);
void listKeepFloorOverridesForItem_HTTP(http::Context& c);
void createKeepFloorOverride_HTTP(http::Context& c);
void updateKeepFloorOverride_HTTP(http::Context& c);
void deleteKeepFloorOverride_HTTP(http::Context& c);
void getAutoListEnabled_HTTP(http::Context& c);
void setAutoListEnabled_HTTP(http::Context& c);

// The catalogue and submission, for a food bank acting as requester and for the portal.
void getPartnerCatalog_HTTP(http::Context& c);
void getPartnerCatalogInternal_HTTP(http::Context& c);
void submitFoodbankRequest_HTTP(http::Context& c);
void submitRequestInternal_HTTP(http::Context& c);
// Shared by both submission bodies: "accept_partial" and a non-empty "line_items".
void readSubmitBody(const nlohmann::ordered_json& j, bool& acceptPartial, std::vector<RequestLineItemInput>& lines);
void catalogJSON(http::Context& c, const std::vector<PartnerCatalogEntry>& entries);
// The answer of both submission doors; logFailure logs an unexpected error with the door's fields.
void writeSubmitRequestResult(http::Context& c, const SubmitOutcome& o,
                              const std::function<void(const base::Error&)>& logFailure);

// A request's life at the donor: approval, rejection, cancellation and manual release.
void getPartnerRequestDetail_HTTP(http::Context& c);
void approvePartnerRequest_HTTP(http::Context& c);
void rejectPartnerRequest_HTTP(http::Context& c);
void cancelPartnerRequest_HTTP(http::Context& c);
void releasePartnerReservation_HTTP(http::Context& c);
// The answers shared by approval, rejection and cancellation; false leaves the error to the caller.
bool abortForApprovalError(http::Context& c, const base::Error& err, const BelowFloorWarning* warning);
bool abortForReservationError(http::Context& c, const base::Error& err);
// Short holds on items with active-pool stock, and the follow-up mail for one of them.
void listShortedHolds_HTTP(http::Context& c);
void sendShortedHoldFollowUp_HTTP(http::Context& c);
// Back-order allocation: the prompt or full queue of an item unit, and applying selections.
void getPartnerAllocationPrompt_HTTP(http::Context& c);
void applyPartnerAllocation_HTTP(http::Context& c);
// The staff request list, and a requester's order history and order detail on both doors.
void listPartnerRequests_HTTP(http::Context& c);
void listFoodbankOrderHistory_HTTP(http::Context& c);
void getFoodbankOrderHistoryDetail_HTTP(http::Context& c);
void listOrderHistoryInternal_HTTP(http::Context& c);
void getOrderHistoryDetailInternal_HTTP(http::Context& c);
// The answer of both detail doors; logFailure logs an unexpected error with the door's fields.
struct PartnerRequestHistoryDetail;
void writeRequestHistoryDetailResult(http::Context& c, const base::Result<PartnerRequestHistoryDetail>& detail,
                                     const std::function<void(const base::Error&)>& logFailure);
// The near-expired window and the pickup deadline.
void getNearExpiredWindow_HTTP(http::Context& c);
void setNearExpiredWindow_HTTP(http::Context& c);
void getPickupDeadline_HTTP(http::Context& c);
void setPickupDeadline_HTTP(http::Context& c);

}  // namespace partners
