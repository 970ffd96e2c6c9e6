#pragma once
#include <string_view>

namespace appointments {

// Sends the due appointment reminders of every food bank that uses appointments.
void SendAllAppointmentReminders(std::string_view reason);

}  // namespace appointments
