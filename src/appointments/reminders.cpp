#include "appointments/reminders.h"

namespace appointments {

// Reminders arrive with the appointments subsystem.
void SendAllAppointmentReminders(std::string_view) {}

}  // namespace appointments
