// The account e-mails and the welcome mail of a new food bank, each by SES when SES is on and holds
// its template, else by SMTP with its body file.
#include "messaging/emails.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "AWSHelpers/sigv4.h"
#include "accounts/login.h"
#include "accounts/volunteer.h"
#include "core/production.h"
#include "core/redis.h"
#include "core/server_url.h"
#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kOutboxLimit = 200;
constexpr std::string_view kSMTPFromName = "Pellimore No-Reply";
constexpr std::string_view kDefaultSalesEmail = "sales@pellimore.app";

struct Outbox {
  std::mutex mu;
  std::vector<OutboxEmail> sent;  // newest first
  EmailTokenIssuer issuer;
};

Outbox& outbox() {
  static Outbox o;
  return o;
}

}  // namespace

// The record holds codes and link tokens in the clear: a production instance never puts it in
// Redis, where it would outlive the process and be readable by every instance.
void RecordEmail(const std::string& recipient, std::string kind, nlohmann::json data) {
  const bool production = core::ec2RunningInProd();
  OutboxEmail e{recipient, std::move(kind), std::move(data)};
  {
    std::lock_guard lock(outbox().mu);
    outbox().sent.insert(outbox().sent.begin(), e);
    if (outbox().sent.size() > static_cast<size_t>(kOutboxLimit)) outbox().sent.resize(kOutboxLimit);
  }
  if (production) return;
  if (auto st = core::RedisAddElementToList(kEmailOutboxKey, e, /*front=*/true, kOutboxLimit); !st) {
    logging::Warn(logging::Context::Background(), "could not record an e-mail in the outbox", "error", st.error());
  }
}

namespace {

base::Result<std::string> issueToken(accounts::Volunteer& v, base::TimePoint expire) {
  EmailTokenIssuer issuer;
  {
    std::lock_guard lock(outbox().mu);
    issuer = outbox().issuer;
  }
  if (!issuer) return base::Fail("no e-mail token issuer installed");
  return issuer(v, expire);
}

std::string fullName(const accounts::Volunteer& v) { return v.FirstName + " " + v.LastName; }

// The volunteer's JSON form, written here from its fields (this directory sits below the accounts
// layer); it never carries a password.
nlohmann::json volunteerJSON(const accounts::Volunteer& v) {
  return nlohmann::json{{"id", v.ID},
                        {"first_name", v.FirstName},
                        {"last_name", v.LastName},
                        {"user_name", v.UserName},
                        {"email", v.Email},
                        {"isActive", v.IsActive},
                        {"email_alerts", v.EmailAlerts},
                        {"permission_group", v.PermissionGroup},
                        {"is_quorvale_employee", v.IsQuorvaleEmployee}};
}

// The same record by field names, as the SMTP body files see it.
nlohmann::json volunteerFields(const accounts::Volunteer& v) {
  return nlohmann::json{{"ID", v.ID},           {"FirstName", v.FirstName}, {"LastName", v.LastName},
                        {"UserName", v.UserName}, {"Email", v.Email},       {"IsActive", v.IsActive},
                        {"EmailAlerts", v.EmailAlerts}};
}

// The SES form is used exactly when SES is on and holds the template.
bool useSES(const std::string& templateName) { return IsUsingAmazonSES() && IsTemplateInSES(templateName); }

struct SMTPFailure {
  enum Stage { NoDialer, Parse, Render, Send } stage;
  base::Error err;
};

// Renders the body file and sends one message by the dialer.
std::expected<void, SMTPFailure> sendSMTP(const std::string& bodyFile, const nlohmann::json& data,
                                          const std::string& subject, std::vector<std::string> to,
                                          std::string replyTo = {}, std::vector<std::string> bcc = {}) {
  auto dialer = GetEmailDialer();
  if (!dialer) return std::unexpected(SMTPFailure{SMTPFailure::NoDialer, base::Error("no email dialer")});
  auto body = RenderBodyTemplate(bodyFile, data);
  if (!body) {
    auto stage = body.error().kind == "template.parse" ? SMTPFailure::Parse : SMTPFailure::Render;
    return std::unexpected(SMTPFailure{stage, body.error()});
  }
  SMTPMessage m{.from = smtpMailbox(kSMTPFromName, senderAddr()),
                .to = std::move(to),
                .bcc = std::move(bcc),
                .replyTo = std::move(replyTo),
                .subject = subject,
                .html = std::move(*body)};
  if (auto st = DialAndSend(*dialer, m); !st) return std::unexpected(SMTPFailure{SMTPFailure::Send, st.error()});
  return {};
}

// The links of the account mails: https, the public host and the path segments joined with single
// slashes, the token as the query value "emailToken".
std::string linkWithToken(std::initializer_list<std::string_view> segments, const std::string& token) {
  std::string host = core::ServerURL();
  if (auto p = host.find("://"); p != std::string::npos) host.erase(0, p + 3);
  std::string path = host;
  for (auto s : segments) path += "/" + std::string(s);
  std::string collapsed;
  for (char c : path) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  return "https://" + collapsed + "?emailToken=" + AWSHelpers::URIEncode(token, true);
}

}  // namespace

void to_json(nlohmann::json& j, const OutboxEmail& e) {
  j = nlohmann::json{{"recipient", e.recipient}, {"kind", e.kind}, {"data", e.data}};
}
void from_json(const nlohmann::json& j, OutboxEmail& e) {
  e.recipient = j.value("recipient", std::string{});
  e.kind = j.value("kind", std::string{});
  e.data = j.value("data", nlohmann::json::object());
}

void SetEmailTokenIssuer(EmailTokenIssuer issuer) {
  std::lock_guard lock(outbox().mu);
  outbox().issuer = std::move(issuer);
}

base::Status sendVerificationEmailForVolunteer(accounts::Volunteer& v) {
  auto token = issueToken(v, base::Now() + 15min);
  if (!token) return base::Fail(token.error());
  const std::string url = linkWithToken({"api", "activate"}, *token);
  nlohmann::json data{{"Username", v.UserName}, {"URL", url}};
  RecordEmail(v.Email, "activation", {{"Username", v.UserName}, {"URL", url}, {"activationURL", url}});
  if (useSES("EmailVerification")) return SendEmailTemplateJSON(fullName(v), v.Email, "EmailVerification", data);
  auto sent = sendSMTP("templates/EmailVerification.html", data, "Verify volunteer account", {v.Email});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer");
    return base::Fail(sent.error().err);
  }
  return {};
}

void sendForgotPasswordEmail(accounts::Volunteer& v) {
  auto token = issueToken(v, base::Now() + 10min);
  if (!token) {
    FB_PLAIN("Error creating password reset token. Error {}", token.error().message);
    return;
  }
  const std::string url = linkWithToken({"fb", "new_password"}, *token);
  nlohmann::json data{{"Username", v.UserName}, {"URL", url}};
  RecordEmail(v.Email, "forgotPassword", {{"Username", v.UserName}, {"URL", url}, {"resetURL", url}});
  if (useSES("ForgotPasswordEmail")) {
    if (auto st = SendEmailTemplateJSON(fullName(v), v.Email, "ForgotPasswordEmail", data); !st) {
      FB_PLAIN("Amazon SES: Error sending email for forgot password. Error {}", st.error().message);
    }
    return;
  }
  auto sent = sendSMTP("templates/ForgotPasswordEmail.html", data, "Forgot Password", {v.Email});
  if (sent) return;
  switch (sent.error().stage) {
    case SMTPFailure::NoDialer: FB_PLAIN("Failed to get email dialer for forgot password"); break;
    case SMTPFailure::Parse: FB_PLAIN("Error parsing forgot password template. Error {}", sent.error().err.message); break;
    case SMTPFailure::Render:
      FB_PLAIN("Error populating template for forgot password. Error {}", sent.error().err.message);
      break;
    case SMTPFailure::Send: FB_PLAIN("Error sending forgot password email. Error {}", sent.error().err.message); break;
  }
}

void sendForgetUsernameEmail(const accounts::Volunteer& v) {
  nlohmann::json data = volunteerJSON(v);
  nlohmann::json recorded = data;
  recorded["username"] = v.UserName;
  RecordEmail(v.Email, "forgotUsername", std::move(recorded));
  if (useSES("ForgotUsernameEmail")) {
    if (auto st = SendEmailTemplateJSON(fullName(v), v.Email, "ForgotUsernameEmail", data); !st) {
      FB_PLAIN("Amazon SES: Error sending email for forgot username. Error {}", st.error().message);
    }
    return;
  }
  auto sent = sendSMTP("templates/ForgotUsernameEmail.html", volunteerFields(v), "Forgot Username", {v.Email});
  if (sent) return;
  switch (sent.error().stage) {
    case SMTPFailure::NoDialer: FB_PLAIN("Failed to get email dialer for forgot username"); break;
    case SMTPFailure::Parse: FB_PLAIN("Error parsing forgot username template. Error {}", sent.error().err.message); break;
    case SMTPFailure::Render:
      FB_PLAIN("Error populating template for forgot username. Error {}", sent.error().err.message);
      break;
    case SMTPFailure::Send: FB_PLAIN("Error sending forgot username email. Error {}", sent.error().err.message); break;
  }
}

void SendMFACode(const accounts::Volunteer& v, const accounts::MFADetails& details) {
  nlohmann::json data{{"mfaToken", details.MFAToken}, {"emailCode", details.EmailMFACode},
                      {"volunteerID", details.VolunteerID}};
  RecordEmail(v.Email, "mfaCode", data);
  if (useSES("MFAEmail_v2")) {
    if (auto st = SendEmailTemplateJSON(fullName(v), v.Email, "MFAEmail_v2", data); !st) {
      FB_PLAIN("Amazon SES: Error sending email for MFA. Error {}", st.error().message);
    }
    return;
  }
  nlohmann::json fields{{"MFAToken", details.MFAToken}, {"EmailMFACode", details.EmailMFACode},
                        {"VolunteerID", details.VolunteerID}};
  auto sent = sendSMTP("templates/MFAEmail.html", fields, "Multi Factor Authentication Code", {v.Email});
  if (sent) return;
  switch (sent.error().stage) {
    case SMTPFailure::NoDialer: FB_PLAIN("Failed to get email dialer for MFA"); break;
    case SMTPFailure::Parse: FB_PLAIN("Error parsing mfa email template. Error {}", sent.error().err.message); break;
    case SMTPFailure::Render: FB_PLAIN("Error populating template for mfa email. Error {}", sent.error().err.message); break;
    case SMTPFailure::Send: FB_PLAIN("Error sending mfa email. Error {}", sent.error().err.message); break;
  }
}

base::Status sendFoodbankCreatedEmail(const foodbanks::FoodBank& fb, const accounts::Volunteer& admin) {
  nlohmann::json data{{"FoodbankName", fb.Name}, {"AdminName", fullName(admin)}};
  RecordEmail(admin.Email, "foodbankCreated", data);
  if (useSES("FoodbankCreated")) return SendEmailTemplateJSON(fullName(admin), admin.Email, "FoodbankCreated", data);
  const char* sales = std::getenv("FB_SALES_EMAIL");
  const std::string salesBox = smtpMailbox("Quorvale Sales", sales != nullptr && *sales != 0 ? sales : kDefaultSalesEmail);
  auto sent = sendSMTP("templates/FoodbankCreated.html", data, fmt::format("Finish setting up {}", fb.Name),
                       {admin.Email}, salesBox, {salesBox});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer");
    return base::Fail(sent.error().err);
  }
  return {};
}

namespace {
std::string rfc3339(base::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
// 05/Mar/2024 in the server's local zone.
std::string localDayForm(base::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%b/%Y", &tm);
  return buf;
}
}  // namespace

nlohmann::json receiptJSON(const EmailReceipt& r) {
  return nlohmann::json{{"FirstName", r.FirstName},     {"LastName", r.LastName},       {"Date", rfc3339(r.Date)},
                        {"PointsBefore", r.PointsBefore}, {"PointsAfter", r.PointsAfter}, {"PointsSpent", r.PointsSpent},
                        {"Items", r.Items}};
}

base::Status sendEmailReceipt(const EmailReceipt& receipt, const std::string& email) {
  const nlohmann::json data = receiptJSON(receipt);
  if (useSES("Receipt")) return MultiSendEmailTemplateJSON({email}, "Receipt", data, {});
  auto sent = sendSMTP("templates/Receipt.html", data, fmt::format("Foodbank Receipt {}", localDayForm(receipt.Date)),
                       {email});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer for receipt");
    return base::Fail(sent.error().err);
  }
  return {};
}

void to_json(nlohmann::json& j, const ShiftReminderEmailDetails& d) {
  j = nlohmann::json{{"name", d.Name},         {"shift_name", d.ShiftName},           {"date", d.Date},
                     {"foodbank", d.FoodBank}, {"volunteer_email", d.VolunteerEmail}, {"email_send_key", d.EmailSendKey}};
}

base::Status SendShiftReminderEmailSES(const std::vector<ShiftReminderEmailDetails>& reminderBatch) {
  if (reminderBatch.empty()) return {};
  FB_PLAIN("Shift-Reminders: Amazon SES: Sending {} shift reminder emails in a batch", reminderBatch.size());
  std::vector<BulkEmailDestination> dests;
  for (const auto& r : reminderBatch) {
    std::string data;
    try {
      data = nlohmann::json(r).dump();
    } catch (const std::exception& e) {
      FB_PLAIN("Amazon SES: Error marshalling shift reminder email. Error {}", e.what());
      return base::Fail(e.what(), "json");
    }
    dests.push_back({.ToAddresses = {mailbox(r.Name, r.VolunteerEmail)}, .ReplacementTemplateData = std::move(data)});
  }
  return BulkSendEmailTemplateJSON("ShiftStartingSoon", std::nullopt, dests);
}

std::vector<OutboxEmail> RecordedEmailsForTest() {
  std::lock_guard lock(outbox().mu);
  return outbox().sent;
}

void ClearRecordedEmailsForTest() {
  std::lock_guard lock(outbox().mu);
  outbox().sent.clear();
}

}  // namespace messaging
