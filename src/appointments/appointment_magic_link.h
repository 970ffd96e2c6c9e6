#pragma once
// Manage links: a random token that lets a client manage up to 25 appointments for an hour. Redis
// keeps the token's record and each appointment's set of links under the token's SHA-256 digest, so
// that only the e-mailed link carries the token itself.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appointments/appointment.h"
#include "base/error.h"

namespace appointments {

inline const base::Error ErrMagicLinkInvalid{"invalid_link", "appointments.invalid_link"};

struct appointmentMagicToken {
  std::string EmailHash;
  std::vector<int64_t> AppointmentIDs;
  int64_t IssuedAt = 0;
};
void to_json(nlohmann::ordered_json& j, const appointmentMagicToken& t);
void from_json(const nlohmann::ordered_json& j, appointmentMagicToken& t);

// APPOINTMENT_MANAGE_BASE_URL trimmed of white space and trailing "/", or the default portal address.
std::string appointmentManageBaseURL();
base::Result<std::string> newAppointmentMagicTokenValue();
// The link for the first 25 ids, or empty when none could be made.
std::string IssueMagicLinkForAppointments(const std::vector<int64_t>& appointmentIDs, const std::string& emailHash);
base::Result<appointmentMagicToken> loadAppointmentMagicToken(const std::string& token);
base::Result<std::vector<Appointment>> resolveMagicLinkAppointments(const std::string& token);
// Removes the appointment from every link that covers it.
void RevokeMagicLinksForAppointment(int64_t appointmentID);
base::Result<std::vector<Appointment>> getAppointmentsByIDsAcrossFoodbanks_DB(const std::vector<int64_t>& ids);
base::Result<std::vector<Appointment>> openAppointmentsForRecipient(const std::string& address);

}  // namespace appointments
