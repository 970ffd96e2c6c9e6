#pragma once
// The routes of partner pickups and compliance and their handlers.
#include "base/error.h"

namespace core {
struct RouteGroups;
}
namespace http {
class Context;
class RouterGroup;
}  // namespace http

namespace partners {

void RegisterPickupRoutes(core::RouteGroups& g);
void RegisterPickupInternalRoutes(http::RouterGroup& g);

// Pickup waves.
void previewPartnerRequestPickup_HTTP(http::Context& c);
void confirmPartnerRequestPickup_HTTP(http::Context& c);
void cancelPartnerRequestPickup_HTTP(http::Context& c);
void setMeasuredPickupWeight_HTTP(http::Context& c);
void getPartnerRequestPickupLots_HTTP(http::Context& c);
// The answer of every pickup route's own errors; false leaves the error to the caller.
bool abortForPickupError(http::Context& c, const base::Error& err);

// Compliance metrics, the values of a wave, and the reads across waves.
void getComplianceMetrics_HTTP(http::Context& c);
void createComplianceMetric_HTTP(http::Context& c);
void ensureComplianceMetricBelongsToFoodbank(http::Context& c);
void updateComplianceMetric_HTTP(http::Context& c);
void deleteComplianceMetric_HTTP(http::Context& c);
void getComplianceMetricValues_HTTP(http::Context& c);
void recordComplianceMetricValues_HTTP(http::Context& c);
void getRequestComplianceValues_HTTP(http::Context& c);
void getComplianceAggregates_HTTP(http::Context& c);

// Slots, the booking-required switch, availability, bookings, pickup cost and the roster.
void listPickupSlots_HTTP(http::Context& c);
void getPickupSlotByID_HTTP(http::Context& c);
void createPickupSlot_HTTP(http::Context& c);
void updatePickupSlot_HTTP(http::Context& c);
void deletePickupSlot_HTTP(http::Context& c);
void getPickupBookingRequired_HTTP(http::Context& c);
void setPickupBookingRequired_HTTP(http::Context& c);
void getPartnerPickupAvailability_HTTP(http::Context& c);
void getPickupAvailabilityInternal_HTTP(http::Context& c);
void bookOrderPickup_HTTP(http::Context& c);
void rescheduleOrderPickup_HTTP(http::Context& c);
void cancelOrderPickup_HTTP(http::Context& c);
void getOrderPickupBooking_HTTP(http::Context& c);
void bookOrderPickupInternal_HTTP(http::Context& c);
void rescheduleOrderPickupInternal_HTTP(http::Context& c);
void cancelOrderPickupInternal_HTTP(http::Context& c);
void getOrderPickupBookingInternal_HTTP(http::Context& c);
void setPartnerRequestPickupCost_HTTP(http::Context& c);
void getPickupBookingRoster_HTTP(http::Context& c);

// Reimbursement and statistics.
void exportReimbursement_HTTP(http::Context& c);
void getPartnerReimbursementBalance_HTTP(http::Context& c);
void getPartnerStats_HTTP(http::Context& c);

// The reminder pass over every active food bank (the scheduler runs it).
base::Status SendAllPickupBookingReminders();

}  // namespace partners
