#pragma once
// Appointments as the client ordering site sees them: the type summary and the appointment record
// of the internal appointments API, shared by its member, guest and manage-link routes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "appointments/appointment_config.h"

namespace foodbanks {
struct FoodBank;
}

namespace frontDesk {

nlohmann::ordered_json internalTypeSummary(const appointments::AppointmentType& t);

// Member id to first name for the appointments that have a member (one read, any food bank,
// deleted members included); a failed read gives what was read.
std::map<int64_t, std::string> loadFirstNamesForAppointments(const std::vector<appointments::Appointment>& appts);

nlohmann::ordered_json renderInternalAppointment(
    foodbanks::FoodBank& fb, const appointments::Appointment& a,
    const std::map<int64_t, std::optional<appointments::AppointmentType>>& types,
    const std::map<int64_t, std::string>& firstNames, appointments::Time now);
// One appointment, its type and member name loaded; never fails.
nlohmann::ordered_json renderOneInternalAppointment(foodbanks::FoodBank& fb, const appointments::Appointment& a);

}  // namespace frontDesk
