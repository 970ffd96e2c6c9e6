#pragma once
// Post-pack fulfilment: for online and reorder carts, status 4 means delivery and 5 pickup. The
// choice is set on the cart before it is written; the durable order, the order row and a linked
// appointment whose kind contradicts it are corrected after the write.
#include <cstdint>
#include <optional>
#include <string>

#include "appointments/appointment.h"
#include "base/error.h"
#include "observability/logging/logging.h"

namespace carts {

struct Cart;

// What the status change still has to do once the cart is written.
struct postPackFulfillment {
  bool write = false;  // the fulfilment changed or an appointment was released
  std::string fulfillment;
  std::optional<int64_t> appointmentID;          // the cart's link after the change
  std::optional<appointments::Appointment> release;  // the contradicted appointment to cancel
};

// Sets the cart's fulfilment for status 4 or 5 and unlinks a contradicted open appointment; the
// database and the appointment are left to finishPostPackFulfillment. Nothing for carts that are
// neither online nor reorders.
postPackFulfillment applyPostPackFulfillment(const logging::Context& ctx, int64_t fbID, Cart& cart, int64_t newStatus);
// The cart's open appointment whose kind contradicts the new fulfilment, unlinked from the cart;
// none (cart unchanged) when there is no such appointment or it cannot be read.
std::optional<appointments::Appointment> releaseContradictedAppointment(const logging::Context& ctx, int64_t fbID,
                                                                        Cart& cart, const std::string& fulfillment);
// After the cart was written: cancels the released appointment and records the fulfilment on the
// durable order and the order row; failures are logged.
void finishPostPackFulfillment(const logging::Context& ctx, int64_t fbID, const std::string& guid, int64_t volunteerID,
                               const postPackFulfillment& plan);

// Kind "delivery" with fulfilment "pickup", or "order_pickup" with "delivery".
bool fulfillmentContradictsKind(std::string_view kind, std::string_view fulfillment);

// The durable online order's fulfilment and appointment (main pool); a missing row is no error.
base::Status SetOnlineOrderFulfillment(int64_t fbID, const std::string& guid, const std::string& fulfillment,
                                       std::optional<int64_t> appointmentID);
// The fulfilment of the order the cart became: the durable order's order row, else the newest row
// with the cart's GUID (main pool).
base::Status UpdatePointHistoryFulfillment(int64_t fbID, const std::string& guid, const std::string& fulfillment);

}  // namespace carts
