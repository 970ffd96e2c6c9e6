#pragma once
// The account e-mails: activation link, password-reset link, user-name reminder and the
// second-factor code. Until the e-mail transport arrives, each send is recorded in the outbox
// (an in-process list and the Redis list "foodbank:emailOutbox") instead of being delivered.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace accounts {
struct Volunteer;
struct MFADetails;
}  // namespace accounts
namespace foodbanks {
struct FoodBank;
}

namespace messaging {

base::Status sendVerificationEmailForVolunteer(accounts::Volunteer& v);
void sendForgotPasswordEmail(accounts::Volunteer& v);
void sendForgetUsernameEmail(const accounts::Volunteer& v);
void SendMFACode(const accounts::Volunteer& v, const accounts::MFADetails& details);
// The welcome mail of a new food bank, to the volunteer who created it.
base::Status sendFoodbankCreatedEmail(const foodbanks::FoodBank& fb, const accounts::Volunteer& admin);

// One templated e-mail (a stored SES template) to one recipient, with the data as the template's
// JSON values. An encoding failure or the send failure is returned.
base::Status SendEmailTemplateJSON(const std::string& recipientName, const std::string& recipientAddress,
                                   const std::string& templateName, const nlohmann::json& data);

// Issues the e-mail link token of a volunteer and gives its value. The accounts layer, which owns
// the tokens, installs it; this directory cannot reach the accounts layer directly.
using EmailTokenIssuer = std::function<base::Result<std::string>(accounts::Volunteer&, base::TimePoint expire)>;
void SetEmailTokenIssuer(EmailTokenIssuer issuer);

// One e-mail as it would have been sent.
struct OutboxEmail {
  std::string recipient;  // the address
  std::string kind;       // "activation", "forgotPassword", "forgotUsername", "mfaCode", "foodbankCreated"
  nlohmann::json data;    // the template data
};
void to_json(nlohmann::json& j, const OutboxEmail& e);
void from_json(const nlohmann::json& j, OutboxEmail& e);

inline constexpr std::string_view kEmailOutboxKey = "foodbank:emailOutbox";
// Newest first.
std::vector<OutboxEmail> RecordedEmailsForTest();
void ClearRecordedEmailsForTest();

}  // namespace messaging
