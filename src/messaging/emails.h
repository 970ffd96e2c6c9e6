#pragma once
// The transactional e-mails: the account mails (activation link, password-reset link, user-name
// reminder, second-factor code), the welcome mail of a new food bank, checkout receipts, cart status
// news, the shift mails (sign-up, removal by staff, cancellation, reminders), policy-review requests
// and online-ordering invitations. Each goes out by SES or SMTP (email_transport.h). Each send is also recorded in the outbox for tests: an in-process list of the
// last 200, and, outside production only, the Redis list "foodbank:emailOutbox".
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "shifts/shift.h"

namespace accounts {
struct Volunteer;
struct MFADetails;
}  // namespace accounts
namespace foodbanks {
struct FoodBank;
}
namespace carts {
struct Cart;
}
namespace documents {
struct DocumentReviewEmailRequest;
}
namespace families {
struct Family;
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
void RecordEmail(const std::string& recipient, std::string kind, nlohmann::ordered_json data);

// A checkout receipt (filled by the checkout): Items are the cart's lines in their JSON form.
struct EmailReceipt {
  std::string FirstName;
  std::string LastName;
  base::TimePoint Date;
  double PointsBefore = 0;
  double PointsAfter = 0;
  double PointsSpent = 0;
  nlohmann::ordered_json Items = nlohmann::ordered_json::array();
};
nlohmann::ordered_json receiptJSON(const EmailReceipt& r);
base::Status sendEmailReceipt(const EmailReceipt& receipt, const std::string& email);

// ---- Shift mails ----
// The reminder queue fills these (shifts/shift.h).
using ShiftReminderEmailDetails = shifts::ShiftReminderEmailDetails;
class SMTPConnection;

// The sign-up confirmation, with the shift (its time stamps filled here) as data.
base::Status sendVolunteerShiftSignupAlert(const accounts::Volunteer& vol, shifts::Shift& shift);
// To the staff member and the removed volunteer, each when their e-mail alerts are on. The caller
// loads the shift's food bank into the shift. Failures are logged.
void sendShiftRemovedByAdminAlert(const accounts::Volunteer& vol, const accounts::Volunteer& admin, shifts::Shift& shift);
// The cancellation confirmation; the caller fills the shift's time stamps.
base::Status sendVolunteerCancelConfirmation(const accounts::Volunteer& vol, const shifts::Shift& shift);
// One reminder over the caller's open SMTP connection (the caller chose SMTP and dialed).
base::Status SendShiftReminder(const ShiftReminderEmailDetails& reminder, SMTPConnection& closer);
// One bulk SES send of the batch (the caller chose SES and the batch size).
base::Status SendShiftReminderEmailSES(const std::vector<ShiftReminderEmailDetails>& reminderBatch);

// ---- Cart, policy and online-ordering mails ----
// SMTP only, to the cart's member when their e-mail alerts are on; loads the cart's food bank when
// missing. Failures are logged.
void SendCartStatusUpdateEmail(carts::Cart& cart);
// The documents a volunteer is asked to review at a food bank.
base::Status sendDocumentReviewRequests(const documents::DocumentReviewEmailRequest& request,
                                        const accounts::Volunteer& vol, const foodbanks::FoodBank& fb);
// The documents whose repeating review lapsed and was renewed: SES "PolicyReviewExpired" when SES
// holds it, else SMTP with templates/PolicyReviewExpired.html.
base::Status sendPolicyReviewExpiredAlert(const documents::DocumentReviewEmailRequest& request,
                                          const accounts::Volunteer& vol, const foodbanks::FoodBank& fb);
// SES only: one destination per member with a valid address, copy to the food bank, in bulk sends of
// 10 with a pause of a second after each full one. Failures are logged.
void BulkSendOnlineOrderInvites(const std::vector<families::Family>& families, foodbanks::FoodBank& fb);

// The online-ordering invitation data.
struct EmailOnlineOrderSignupDefaultData {
  std::string FoodBankName;
};
void to_json(nlohmann::ordered_json& j, const EmailOnlineOrderSignupDefaultData& d);
struct EmailOnlineOrderSignupUserDetails {
  std::string Token;
  std::string ValidUntil;  // 05/Mar/2024 02:30 PM EST in the food bank's zone
};
void to_json(nlohmann::ordered_json& j, const EmailOnlineOrderSignupUserDetails& d);

// One e-mail as it would have been sent.
struct OutboxEmail {
  std::string recipient;  // the address
  std::string kind;       // "activation", "forgotPassword", "forgotUsername", "mfaCode", "foodbankCreated",
                          // "shiftSignup", "shiftRemovedByAdmin", "shiftCancel", "shiftReminder",
                          // "cartStatus", "policyReview", "policyReviewExpired",
                          // "onlineOrderInvite"
  nlohmann::ordered_json data;    // the template data
};
void to_json(nlohmann::ordered_json& j, const OutboxEmail& e);
void from_json(const nlohmann::ordered_json& j, OutboxEmail& e);

inline constexpr std::string_view kEmailOutboxKey = "foodbank:emailOutbox";
// Newest first.
std::vector<OutboxEmail> RecordedEmailsForTest();
void ClearRecordedEmailsForTest();

}  // namespace messaging
