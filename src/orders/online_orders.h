#pragma once
// What appointment scheduling asks of online ordering when an appointment is cancelled.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace appointments {
struct Appointment;
}

namespace orders {

// Steps from above this library, installed at start: the client portal's address (no trailing
// slash) and the soft deletion of a cart by the internal holder.
struct OnlineOrderAppointmentSteps {
  std::function<std::string()> manageBaseURL;
  std::function<base::Status(int64_t fbID, const std::string& guid)> softDeleteCart;
};
void SetOnlineOrderAppointmentSteps(OnlineOrderAppointmentSteps s);

// The link with which the client chooses a new pickup time for the appointment's open online order
// (mirror row live, status 5 or lower); none otherwise.
std::optional<std::string> onlineOrderRebookLink(const appointments::Appointment& appt);
// With deleteCart: soft-deletes the cancelled appointment's online cart while it is still open.
void DeleteCartForCancelledAppointment(const appointments::Appointment& appt, const std::string& reason,
                                       bool deleteCart);

// The household's scheduled appointments of types of the kind that have no cart yet and start now
// or later, earliest first (read pool): those an online order could still take.
base::Result<std::vector<appointments::Appointment>> PickupCandidates(int64_t fbID, int64_t familyID,
                                                                       const std::string& kind);

}  // namespace orders
