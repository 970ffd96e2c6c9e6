// Registration of the pickup and compliance routes, one line per route with its own steps.
#include "partners/routes/pickup_routes.h"

#include "core/route_groups.h"
#include "http/http.h"
#include "partners/routes/route_steps.h"

namespace partners {

// Binds the pickup, compliance, slot, booking, reimbursement and statistics paths to their
// handlers. One function fills several groups of core::RouteGroups, the other fills a single
// router group handed in by its caller. Paths are relative to the group they are added to, and the
// parameter names in them are a contract: handlers look them up by the same text, so renaming
// :orderID here breaks the booking handlers. Where a route lists more than one function, the
// handler comes last and the steps before it guard it.
void RegisterPickupRoutes(core::RouteGroups& g) {
  g.partners.GET("/requests/:id/pickup/preview", previewPartnerRequestPickup_HTTP);
  g.partners.GET("/requests/:id/pickup/lots", getPartnerRequestPickupLots_HTTP);
  g.partners.POST("/requests/:id/pickup", confirmPartnerRequestPickup_HTTP);
  g.partners.POST("/requests/:id/pickup/:transferID/cancel", cancelPartnerRequestPickup_HTTP);
  g.partners.PATCH("/requests/:id/pickup/:transferID/measuredWeight", setMeasuredPickupWeight_HTTP);
  g.partners.GET("/requests/:id/pickup/:transferID/complianceMetrics", getComplianceMetricValues_HTTP);
  g.partners.PUT("/requests/:id/pickup/:transferID/complianceMetrics", recordComplianceMetricValues_HTTP);
  g.partners.GET("/requests/:id/complianceValues", getRequestComplianceValues_HTTP);
  g.partners.GET("/complianceAggregates", getComplianceAggregates_HTTP);
  g.partners.PUT("/requests/:id/pickupCost", setPartnerRequestPickupCost_HTTP);
  g.partners.GET("/pickupBookings", getPickupBookingRoster_HTTP);

  // The :id of this route is a partner link, not a request: the handler passes it on as the link
  // ID.
  g.partnerRequests.GET("/:id/pickup-availability", getPartnerPickupAvailability_HTTP);
  g.partnerRequests.POST("/orders/:orderID/booking", bookOrderPickup_HTTP);
  g.partnerRequests.PUT("/orders/:orderID/booking", rescheduleOrderPickup_HTTP);
  g.partnerRequests.DELETE("/orders/:orderID/booking", cancelOrderPickup_HTTP);
  g.partnerRequests.GET("/orders/:orderID/booking", getOrderPickupBooking_HTTP);

  g.pickupSlots.GET("", listPickupSlots_HTTP);
  g.pickupSlots.GET("/:id", getPickupSlotByID_HTTP);
  g.pickupSlots.POST("", createPickupSlot_HTTP);
  g.pickupSlots.PUT("/:id", updatePickupSlot_HTTP);
  g.pickupSlots.DELETE("/:id", deletePickupSlot_HTTP);

  g.complianceMetricGroup.GET("", getComplianceMetrics_HTTP);
  g.complianceMetricGroup.POST("", createComplianceMetric_HTTP);
  // Only the routes that carry :metricID list the ownership step; listing and creating have no
  // metric to check yet.
  g.complianceMetricGroup.PUT("/:metricID", ensureComplianceMetricBelongsToFoodbank, updateComplianceMetric_HTTP);
  g.complianceMetricGroup.DELETE("/:metricID", ensureComplianceMetricBelongsToFoodbank, deleteComplianceMetric_HTTP);

  auto& t = g.requiresFoodbankSelection;
  // Shared by the five routes below, which each name a permission step, then this gate, then the
  // handler. A route added here without them would be registered without those steps.
  const auto gate = requiresCommunityPartnerPortalRequesterFlag;
  t.GET("/pickupBookingRequired", checkPermissionManagePickupSchedule, gate, getPickupBookingRequired_HTTP);
  t.PUT("/pickupBookingRequired", checkPermissionManagePickupSchedule, gate, setPickupBookingRequired_HTTP);
  t.GET("/reimbursement/export", checkPermissionViewReimbursement, gate, exportReimbursement_HTTP);
  t.GET("/reimbursement/balance", checkPermissionViewReimbursement, gate, getPartnerReimbursementBalance_HTTP);

  g.fbStats.GET("/partners", checkPermissionViewStatsPartners, gate, getPartnerStats_HTTP);
}

// The booking paths match those under partnerRequests, but these handlers take the requester from
// the query string instead of the request state. Availability has no :id here, because its link
// also comes from the query, as link_id.
void RegisterPickupInternalRoutes(http::RouterGroup& g) {
  g.POST("/orders/:orderID/booking", bookOrderPickupInternal_HTTP);
  g.PUT("/orders/:orderID/booking", rescheduleOrderPickupInternal_HTTP);
  g.DELETE("/orders/:orderID/booking", cancelOrderPickupInternal_HTTP);
  g.GET("/orders/:orderID/booking", getOrderPickupBookingInternal_HTTP);
  g.GET("/pickup-availability", getPickupAvailabilityInternal_HTTP);
}

}  // namespace partners
