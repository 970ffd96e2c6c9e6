#pragma once
// Every e-mail to anonymous volunteers: the consent request, and the shift e-mails (put on a shift,
// reminder, taken off), which pass one gate that sends only to confirmed, active, unlinked records,
// adds the one-click unsubscribe headers and records each decision as an alert event. Shift change
// planning sends its digests through the same gate.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"
#include "shifts/anonymousVolunteer.h"

namespace foodbanks {
struct FoodBank;
}

namespace shifts {

struct Shift;

struct AnonConsentEmailDetails {
  std::string Name;
  std::string FoodBank;
  std::string ConfirmURL;
  std::string ExpiresOn;  // 05 Mar 2026
};
void to_json(nlohmann::ordered_json& j, const AnonConsentEmailDetails& d);

struct AnonShiftEmailDetails {
  std::string Name;
  std::string ShiftName;
  std::string Date;  // Tue 05 Mar 2024 2:30 PM EST
  std::string FoodBank;
  std::string OldDate;  // left out when empty
  std::string UnsubscribeURL;
};
void to_json(nlohmann::ordered_json& j, const AnonShiftEmailDetails& d);

// "https://" + the public host + path.
std::string publicLink(std::string_view path);

base::Status sendAnonymousVolunteerConsentEmail(const AnonymousVolunteer& a, const foodbanks::FoodBank& fb,
                                                const std::string& consentToken);

// Sends one e-mail to the loaded record, with the unsubscribe page link and the header pair.
using AnonSendFunc = std::function<base::Status(const AnonymousVolunteer& a, const std::string& unsubscribeURL,
                                                const std::vector<messaging::EmailHeader>& headers)>;
// Not sent without an error when the record may not receive mail; every decision is recorded.
base::Result<bool> sendGatedAnonymousEmail(const logging::Context& ctx, int64_t anonID, const std::string& alertType,
                                           const Shift* shift, const AnonSendFunc& send);
base::Result<bool> sendAnonymousAlertEmail(const logging::Context& ctx, int64_t anonID, const std::string& alertType,
                                           const std::string& sesTemplate, const std::string& subject,
                                           const std::string& smtpFile, const Shift& shift,
                                           AnonShiftEmailDetails details);
base::Result<bool> SendAnonShiftAssignedAlert(const logging::Context& ctx, int64_t anonID, Shift& shift);
base::Result<bool> SendAnonShiftReminderAlert(const logging::Context& ctx, int64_t anonID, Shift& shift);
base::Result<bool> SendAnonShiftCancelledAlert(const logging::Context& ctx, int64_t anonID, Shift& shift);

// Fills the shift's stamps and food bank (written into the shift given).
base::Result<AnonShiftEmailDetails> buildAnonShiftDetails(Shift& shift, const std::string& oldDate);
base::Status sendAnonSMTPFallback(const std::string& address, const std::string& name, const std::string& subject,
                                  const std::string& file, const nlohmann::ordered_json& data,
                                  const std::vector<messaging::EmailHeader>& headers);
void recordAnonAlertEvent(const logging::Context& ctx, const AnonymousVolunteer& a, const std::string& alertType,
                          const Shift* shift, const std::string& status, const std::string& detail);

}  // namespace shifts
