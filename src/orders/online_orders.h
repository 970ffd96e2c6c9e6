#pragma once
// What appointment scheduling asks of online ordering when an appointment is cancelled.
#include <optional>
#include <string>

namespace appointments {
struct Appointment;
}

namespace orders {

// The link with which the client chooses a new pickup time for the appointment's open online order.
std::optional<std::string> onlineOrderRebookLink(const appointments::Appointment& appt);
// With deleteCart: soft-deletes the cancelled appointment's online cart while it is still open.
void DeleteCartForCancelledAppointment(const appointments::Appointment& appt, const std::string& reason,
                                       bool deleteCart);

}  // namespace orders
