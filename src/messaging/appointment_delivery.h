#pragma once
// The delivery of appointment e-mails, which start-up installs as appointment scheduling's sender.
#include <string>

#include "appointments/appointment_email.h"
#include "base/error.h"

namespace messaging {

// SES stored template with the record as JSON when SES is on and holds the template; else the SMTP
// file templates/<name>.html rendered from the record's field names; else "no email dialer configured".
base::Status deliverAppointmentEmail(const std::string& templateName, const std::string& address,
                                     const foodbanks::FoodBank& fb, const std::string& subject,
                                     const appointments::AppointmentEmailData& data);

}  // namespace messaging
