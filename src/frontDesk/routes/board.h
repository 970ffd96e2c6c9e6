#pragma once
// The day's board: the day and unresolved lists, check-in with cart linking, serving, complete and
// no-show, the lookup from a cart to its appointment, walk-ins and the waiting count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace frontDesk {

void registerBoardRoutes(http::RouterGroup& appointmentsGroup);

void getAppointmentDay_HTTP(http::Context& c);
void getUnresolvedAppointments_HTTP(http::Context& c);
void getAppointmentForCart_HTTP(http::Context& c);
void checkInAppointment_HTTP(http::Context& c);
void setAppointmentServing_HTTP(http::Context& c);
void completeAppointment_HTTP(http::Context& c);
void noShowAppointment_HTTP(http::Context& c);
void transitionQueueAppointment_HTTP(http::Context& c, const std::string& status, bool allowTimeOverride);
void createWalkIn_HTTP(http::Context& c);
void getAppointmentWaitingCount_HTTP(http::Context& c);

// The request's food bank; none after logging and answering 500.
std::optional<foodbanks::FoodBank> loadFoodbankForQueue(http::Context& c);
// The queue permission, or 43 when the appointment records a cart; false once answered (403, or
// 500 when the permission cannot be read).
bool requireCartPermOrQueuePerm(http::Context& c, int64_t queuePermission, const appointments::Appointment* appt);

// The text without surrounding white space.
std::string trimmed(std::string_view s);

struct cartLinkResult {
  std::string CartGUID;
  std::vector<std::string> Warnings;  // at most one; the GUID is empty when there is one
};
// Links the member's online order awaiting pickup (order pickup and delivery kinds) or the
// member's active or a new in-person cart (other kinds) to an appointment of a type that uses
// carts; sets the appointment's CartUUID when the link is recorded. Never fails: its failures are
// logged and become the warning.
cartLinkResult linkCartForCheckIn(const logging::Context& ctx, foodbanks::FoodBank& fb,
                                  appointments::Appointment& appt, const appointments::AppointmentType* type,
                                  std::optional<int64_t> volunteerID);

}  // namespace frontDesk
