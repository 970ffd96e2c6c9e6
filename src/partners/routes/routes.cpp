// Registration of the partner routes, one line per route with its own steps.
#include "partners/routes/routes.h"

#include "core/route_groups.h"
#include "http/http.h"
#include "inventory/routes/route_steps.h"
#include "partners/routes/pickup_routes.h"
#include "partners/routes/route_steps.h"

namespace partners {

// Binds method and path pairs to handlers on the route groups held by core::RouteGroups, and on
// one separate group for the internal door. A request runs the steps of its line from left to
// right, so a permission or item check has to stand before the handler that depends on it. Lines
// that name only a handler leave any further check to their group or to the handler itself. Both
// functions end by passing their argument on to the pickup registration, which works on the same
// object.
void RegisterRoutes(core::RouteGroups& g) {
  g.partners.GET("/requesters", listRequesterDonorLinks_HTTP);
  g.partners.POST("/requesters/:id/approve", approveRequesterDonorLink_HTTP);
  g.partners.POST("/requesters/:id/reject", rejectRequesterDonorLink_HTTP);
  g.partners.POST("/requesters/:id/suspend", suspendRequesterDonorLink_HTTP);
  g.partners.POST("/requesters/:id/reinstate", reinstateRequesterDonorLink_HTTP);
  g.partners.POST("/signup-tokens", createSignupToken_HTTP);
  g.partners.GET("/signup-tokens", listSignupTokens_HTTP);
  g.partners.DELETE("/signup-tokens/:id", revokeSignupToken_HTTP);
  g.partners.GET("/requests", listPartnerRequests_HTTP);
  g.partners.GET("/requests/:id", getPartnerRequestDetail_HTTP);
  g.partners.POST("/requests/:id/approve", approvePartnerRequest_HTTP);
  g.partners.POST("/requests/:id/reject", rejectPartnerRequest_HTTP);
  g.partners.POST("/requests/:id/cancel", cancelPartnerRequest_HTTP);
  g.partners.POST("/reservations/:id/release", releasePartnerReservation_HTTP);
  g.partners.GET("/shortedHolds", listShortedHolds_HTTP);
  g.partners.GET("/allocation/prompt", getPartnerAllocationPrompt_HTTP);
  g.partners.POST("/allocation/apply", applyPartnerAllocation_HTTP);
  g.partners.POST("/reservations/:id/shortfallFollowUp", sendShortedHoldFollowUp_HTTP);

  g.partnerRequests.POST("/apply", applyAsFoodbankRequester_HTTP);
  g.partnerRequests.GET("", listMyFoodbankRequesterApplications_HTTP);
  g.partnerRequests.GET("/:id/catalog", getPartnerCatalog_HTTP);
  g.partnerRequests.POST("/:id/submit", submitFoodbankRequest_HTTP);
  g.partnerRequests.GET("/orders", listFoodbankOrderHistory_HTTP);
  g.partnerRequests.GET("/orders/:orderID", getFoodbankOrderHistoryDetail_HTTP);

  // Listings: the gate first, then the route's permission and the item check.
  using inventory::checkPermissionGetAllItems;
  using inventory::verifyItemBelongsToFB_HTTP;
  g.listings.GET("", checkPermissionGetAllItems, verifyItemBelongsToFB_HTTP, getListingsForItem_HTTP);
  // GET /availability and GET /:listingID have the same shape, so the literal word has to win the
  // match: taken as a listing id, "availability" would end up in getListingByID_HTTP.
  g.listings.GET("/availability", checkPermissionGetAllItems, verifyItemBelongsToFB_HTTP,
                 getListingAvailabilityBreakdown_HTTP);
  g.listings.GET("/:listingID", checkPermissionGetAllItems, verifyItemBelongsToFB_HTTP, getListingByID_HTTP);
  // Writes ask for checkPermissionManageListings where the reads above ask for
  // checkPermissionGetAllItems; the item check is the same for both.
  g.listings.POST("", checkPermissionManageListings, verifyItemBelongsToFB_HTTP, createListing_HTTP);
  g.listings.PUT("/:listingID", checkPermissionManageListings, verifyItemBelongsToFB_HTTP, updateListing_HTTP);

  auto& t = g.requiresFoodbankSelection;
  // Routes on t name their permission and this gate one by one, permission first. A new route here
  // must list both, or it would answer regardless of the flag step.
  const auto gate = requiresCommunityPartnerPortalRequesterFlag;
  t.GET("/visibility/defaultGlobal", checkPermissionGetAllItems, gate, getDefaultListingVisibility_HTTP);
  t.PUT("/visibility/defaultGlobal", checkPermissionManageVisibility, gate, setDefaultListingVisibility_HTTP);

  g.visibility.GET("/listings/:listingID", getListingVisibility_HTTP);
  g.visibility.PUT("/listings/:listingID/global", setListingGlobalVisibility_HTTP);
  // The path itself names an override by listing, requester type and requester id, so PUT and
  // DELETE reach the same one without an override id of its own.
  g.visibility.PUT("/listings/:listingID/overrides/:requesterType/:requesterID", setVisibilityOverride_HTTP);
  g.visibility.DELETE("/listings/:listingID/overrides/:requesterType/:requesterID", removeVisibilityOverride_HTTP);
  // A POST even for a dry run: the dryRun query value, not the method, decides whether the handler
  // counts or writes.
  g.visibility.POST("/backfillGlobal", backfillGlobalVisibility_HTTP);

  g.priceRules.GET("", listPriceRules_HTTP);
  g.priceRules.GET("/preview", previewPrice_HTTP);
  g.priceRules.GET("/:id", getPriceRule_HTTP);
  g.priceRules.POST("", createPriceRule_HTTP);
  g.priceRules.PUT("/:id", updatePriceRule_HTTP);
  g.priceRules.DELETE("/:id", deletePriceRule_HTTP);

  g.keepFloorNameDefaults.GET("", listKeepFloorNameDefaults_HTTP);
  g.keepFloorNameDefaults.POST("", createKeepFloorNameDefault_HTTP);
  g.keepFloorNameDefaults.PUT("/:id", updateKeepFloorNameDefault_HTTP);
  g.keepFloorNameDefaults.DELETE("/:id", deleteKeepFloorNameDefault_HTTP);
  g.keepFloorOverrides.GET("", listKeepFloorOverridesForItem_HTTP);
  g.keepFloorOverrides.POST("", createKeepFloorOverride_HTTP);
  g.keepFloorOverrides.PUT("/:id", updateKeepFloorOverride_HTTP);
  g.keepFloorOverrides.DELETE("/:id", deleteKeepFloorOverride_HTTP);
  t.GET("/keepFloor/autoListEnabled", checkPermissionGetAllItems, gate, getAutoListEnabled_HTTP);
  t.PUT("/keepFloor/autoListEnabled", checkPermissionManageKeepFloorRules, gate, setAutoListEnabled_HTTP);
  t.GET("/nearExpiredWindow", checkPermissionGetAllItems, gate, getNearExpiredWindow_HTTP);
  t.PUT("/nearExpiredWindow", checkPermissionManageListings, gate, setNearExpiredWindow_HTTP);
  // Reading the deadline needs the same permission as changing it, unlike the other settings on t,
  // whose GET takes checkPermissionGetAllItems.
  t.GET("/pickupDeadline", checkPermissionManagePartnerRequesters, gate, getPickupDeadline_HTTP);
  t.PUT("/pickupDeadline", checkPermissionManagePartnerRequesters, gate, setPickupDeadline_HTTP);

  RegisterPickupRoutes(g);
}

// No line here names a permission step, so whatever must hold for these routes has to come from
// the group passed in or from the handler.
void RegisterInternalRoutes(http::RouterGroup& g) {
  g.POST("/redeem", redeemSignupTokenInternal_HTTP);
  g.GET("/requesters/statuses", getRequesterStatusesInternal_HTTP);
  g.POST("/items/lookup", lookupPartnerItemNamesInternal_HTTP);
  g.POST("/migrate", migrateAgencyToFoodbankInternal_HTTP);
  g.GET("/catalog", getPartnerCatalogInternal_HTTP);
  g.POST("/requests", submitRequestInternal_HTTP);
  g.GET("/orders", listOrderHistoryInternal_HTTP);
  g.GET("/orders/:orderID", getOrderHistoryDetailInternal_HTTP);

  RegisterPickupInternalRoutes(g);
}

}  // namespace partners
