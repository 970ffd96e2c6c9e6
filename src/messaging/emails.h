#pragma once
// The account e-mails: activation link, password-reset link, user-name reminder and the
// second-factor code, and the welcome mail of a new food bank. Each goes out by SES or SMTP
// (email_transport.h). Each send is also recorded in the outbox for tests: an in-process list of the
// last 200, and, outside production only, the Redis list "foodbank:emailOutbox".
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

// Keeps a copy of an e-mail as sent, for tests and local development (in process, and in Redis
// outside production). Every sender records before it sends.
void RecordEmail(const std::string& recipient, std::string kind, nlohmann::json data);

// A checkout receipt (filled by the checkout): Items are the cart's lines in their JSON form.
struct EmailReceipt {
  std::string FirstName;
  std::string LastName;
  base::TimePoint Date;
  double PointsBefore = 0;
  double PointsAfter = 0;
  double PointsSpent = 0;
  nlohmann::json Items = nlohmann::json::array();
};
nlohmann::json receiptJSON(const EmailReceipt& r);
base::Status sendEmailReceipt(const EmailReceipt& receipt, const std::string& email);

// One shift reminder as the reminder queue fills it.
struct ShiftReminderEmailDetails {
  std::string Name;
  std::string ShiftName;
  std::string Date;
  std::string FoodBank;
  std::string VolunteerEmail;
  std::string EmailSendKey;
};
void to_json(nlohmann::json& j, const ShiftReminderEmailDetails& d);
// One bulk SES send of the batch (the caller chose SES and the batch size).
base::Status SendShiftReminderEmailSES(const std::vector<ShiftReminderEmailDetails>& reminderBatch);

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
