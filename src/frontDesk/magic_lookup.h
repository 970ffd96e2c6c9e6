#pragma once
// The e-mail lookup: one fresh manage link to an address's open appointments, at most five times
// per address an hour.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "appointments/appointment.h"

namespace frontDesk {

inline constexpr int64_t appointmentLookupMax = 5;
inline constexpr std::chrono::seconds appointmentLookupWindow{3600};

bool matchesAppointmentLookupEmail(const std::string& normalised);
std::string appointmentLookupKey(const std::string& address);
bool overAppointmentLookupLimit(const std::string& address);
void noteAppointmentLookup(const std::string& address);
std::vector<appointments::Appointment> stillOpenAppointments(const std::vector<appointments::Appointment>& appts);
// The background work; gives up between steps once the deadline has passed.
void deliverAppointmentLookupLink(std::chrono::steady_clock::time_point deadline, const std::string& address);
// Starts deliverAppointmentLookupLink in a background task with its own 30-second deadline.
void startAppointmentLookup(const std::string& normalisedAddress);

}  // namespace frontDesk
