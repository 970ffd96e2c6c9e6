// Online orders are not stored yet, so no appointment has an open order to rebook or delete.
#include "orders/online_orders.h"

namespace orders {

std::optional<std::string> onlineOrderRebookLink(const appointments::Appointment&) { return std::nullopt; }

void DeleteCartForCancelledAppointment(const appointments::Appointment&, const std::string&, bool) {}

}  // namespace orders
