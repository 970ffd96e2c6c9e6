// What appointment scheduling asks of an appointment's online order: a rebook link while the order
// is open, and dropping the open order when the cancellation asks for it. Both read the order's
// mirror; the portal address and the cart deletion live above, and are installed at start.
#include <mutex>

#include "appointments/appointment.h"
#include "observability/logging/logging.h"
#include "orders/online_order.h"
#include "orders/online_orders.h"

namespace orders {
namespace {

std::mutex stepsMu;
OnlineOrderAppointmentSteps& steps() {
  static OnlineOrderAppointmentSteps s;
  return s;
}

OnlineOrderAppointmentSteps currentSteps() {
  std::lock_guard lock(stepsMu);
  return steps();
}

// The appointment's cart GUID when its mirror row is an open online order.
std::optional<std::string> openOrderCart(const appointments::Appointment& appt) {
  if (!appt.CartUUID || appt.CartUUID->empty()) return std::nullopt;
  auto row = LoadOnlineOrder(appt.FoodbankID, *appt.CartUUID);
  if (!row || !*row || (*row)->DeletedAt || (*row)->Status > 5) return std::nullopt;
  return *appt.CartUUID;
}

}  // namespace

void SetOnlineOrderAppointmentSteps(OnlineOrderAppointmentSteps s) {
  std::lock_guard lock(stepsMu);
  steps() = std::move(s);
}

std::optional<std::string> onlineOrderRebookLink(const appointments::Appointment& appt) {
  auto guid = openOrderCart(appt);
  if (!guid) return std::nullopt;
  auto s = currentSteps();
  if (!s.manageBaseURL) return std::nullopt;
  return s.manageBaseURL() + "/home?tab=appointments&rebook=" + *guid;
}

void DeleteCartForCancelledAppointment(const appointments::Appointment& appt, const std::string&, bool deleteCart) {
  if (!deleteCart) return;
  auto guid = openOrderCart(appt);
  if (!guid) return;
  auto s = currentSteps();
  if (!s.softDeleteCart) return;
  if (auto st = s.softDeleteCart(appt.FoodbankID, *guid); !st) {
    logging::Warn(logging::Context::Background(), "Could not delete the cart for a cancelled appointment", "error",
                  st.error(), "foodbank_id", appt.FoodbankID, "cart_guid", *guid, "appointment_id", appt.ID);
  }
}

}  // namespace orders
