// The transactional e-mails, each by SES when SES is on and holds
// its template, else by SMTP with its body file.
#include "messaging/emails.h"

#include <ctime>
#include <mutex>
#include <thread>

#include <date/date.h>
#include <date/tz.h>

#include <fmt/format.h>

#include "AWSHelpers/sigv4.h"
#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "base/local_time.h"
#include "base/rfc3339.h"
#include "carts/cart.h"
#include "clients/clients.h"
#include "core/email_address.h"
#include "core/production.h"
#include "core/redis.h"
#include "core/server_url.h"
#include "documents/reviews.h"
#include "families/family.h"
#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"
#include "shifts/shift.h"

namespace messaging {
namespace {

using namespace std::chrono_literals;

// Caps both the in-process list and the Redis list, so the two keep the same number of entries at
// most.
constexpr int64_t kOutboxLimit = 200;
constexpr std::string_view kSMTPFromName = "Pellimore No-Reply";
constexpr std::string_view kDefaultSalesEmail = "sales@pellimore.app";

// The in-process record of outgoing mail. Hold mu for every access to sent, since mails may be
// recorded from several threads.
struct Outbox {
  std::mutex mu;
  std::vector<OutboxEmail> sent;  // newest first
};

// A function-local static is built at the first call, and the language makes that construction
// thread-safe, so recording does not depend on the start-up order of other globals.
Outbox& outbox() {
  static Outbox o;
  return o;
}

}  // namespace

// The record holds codes and link tokens in the clear: a production instance never puts it in
// Redis, where it would outlive the process and be readable by every instance.
void RecordEmail(const std::string& recipient, std::string kind, nlohmann::ordered_json data) {
  const bool production = core::ec2RunningInProd();
  // The entry is used twice, copied into the list and then passed to Redis, so it must not be
  // moved into the list.
  OutboxEmail e{recipient, std::move(kind), std::move(data)};
  {
    // The lock covers the list alone and is released before the Redis call, so a slow Redis does
    // not hold up other threads that record mail.
    std::lock_guard lock(outbox().mu);
    // Inserting at the front keeps the newest first, so the cut on the next line drops from the
    // old end: a 201st entry pushes out the oldest one.
    outbox().sent.insert(outbox().sent.begin(), e);
    if (outbox().sent.size() > static_cast<size_t>(kOutboxLimit)) outbox().sent.resize(kOutboxLimit);
  }
  // The in-process list has been filled by now in production too; only the Redis copy is skipped.
  if (production) return;
  // A failed write is logged and swallowed, because a broken outbox must not stop the mail itself
  // from going out.
  if (auto st = core::RedisAddElementToList(kEmailOutboxKey, e, /*front=*/true, kOutboxLimit); !st) {
    logging::Warn(logging::Context::Background(), "could not record an e-mail in the outbox", "error", st.error());
  }
}

namespace {

// Creates a verification token for the volunteer that is valid until the absolute time expire, and
// returns its text. Both the activation and the password mail draw their tokens from here and
// differ only in lifetime.
base::Result<std::string> issueToken(accounts::Volunteer& v, base::TimePoint expire) {
  auto [token, st] = accounts::CreateEmailVerificationToken(v, expire);
  if (!st) return base::Fail(st.error());
  return token.Token.value_or("");
}

std::string fullName(const accounts::Volunteer& v) { return v.FirstName + " " + v.LastName; }

// The volunteer's JSON form, written here from its fields (this directory sits below the accounts
// layer); it never carries a password.
nlohmann::ordered_json volunteerJSON(const accounts::Volunteer& v) {
  // These snake_case keys go to the stored SES template and to the outbox. Two of them, isActive
  // and is_quorvale_employee, do not share one style, so copy the keys exactly.
  return nlohmann::ordered_json{{"id", v.ID},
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
nlohmann::ordered_json volunteerFields(const accounts::Volunteer& v) {
  // A shorter view than volunteerJSON: the permission group and the employee flag are left out, so
  // a body file cannot print them.
  return nlohmann::ordered_json{{"ID", v.ID},           {"FirstName", v.FirstName}, {"LastName", v.LastName},
                        {"UserName", v.UserName}, {"Email", v.Email},       {"IsActive", v.IsActive},
                        {"EmailAlerts", v.EmailAlerts}};
}

// The SES form is used exactly when SES is on and holds the template.
bool useSES(const std::string& templateName) { return IsUsingAmazonSES() && IsTemplateInSES(templateName); }

// Tells how far an SMTP send got. Callers use the stage to pick their log line or error text, and
// err holds the underlying cause.
struct SMTPFailure {
  enum Stage { NoDialer, Parse, Render, Send } stage;
  base::Error err;
};

// Renders the body file and sends one message by the dialer.
std::expected<void, SMTPFailure> sendSMTP(const std::string& bodyFile, const nlohmann::ordered_json& data,
                                          const std::string& subject, std::vector<std::string> to,
                                          std::string replyTo = {}, std::vector<std::string> bcc = {}) {
  // This comes first for two reasons: without a dialer there is no point in rendering, and
  // senderAddr() below is set only once a dialer has been answered.
  auto dialer = GetEmailDialer();
  if (!dialer) return std::unexpected(SMTPFailure{SMTPFailure::NoDialer, base::Error("no email dialer")});
  auto body = RenderBodyTemplate(bodyFile, data);
  if (!body) {
    // RenderBodyTemplate also uses the kind "template.parse" for a file it cannot open, so a
    // missing body file is reported as Parse. Every other kind counts as Render.
    auto stage = body.error().Is("template.parse") ? SMTPFailure::Parse : SMTPFailure::Render;
    return std::unexpected(SMTPFailure{stage, body.error()});
  }
  SMTPMessage m{.from = smtpMailbox(kSMTPFromName, senderAddr()),
                .to = std::move(to),
                .bcc = std::move(bcc),
                .replyTo = std::move(replyTo),
                .subject = subject,
                .html = std::move(*body)};
  // Each call opens and closes its own connection. Senders of many messages in a row should share
  // an SMTPConnection instead, as SendShiftReminder does.
  if (auto st = DialAndSend(*dialer, m); !st) return std::unexpected(SMTPFailure{SMTPFailure::Send, st.error()});
  return {};
}

// The links of the account mails: https, the public host and the path segments joined with single
// slashes, the token as the query value "emailToken".
std::string linkWithToken(std::initializer_list<std::string_view> segments, const std::string& token) {
  // Each segment gets one leading slash, so {"api", "activate"} becomes "/api/activate"; segments
  // must therefore be passed without slashes. The token is URI-encoded so that characters such as
  // & or + in it cannot break the query.
  std::string path;
  for (auto s : segments) path += "/" + std::string(s);
  return core::PublicLink(path) + "?emailToken=" + AWSHelpers::URIEncode(token, true);
}

}  // namespace

// The keys written here must match those read by from_json below, since the Redis outbox stores
// this form.
void to_json(nlohmann::ordered_json& j, const OutboxEmail& e) {
  j = nlohmann::ordered_json{{"recipient", e.recipient}, {"kind", e.kind}, {"data", e.data}};
}
void from_json(const nlohmann::ordered_json& j, OutboxEmail& e) {
  // A missing key falls back to an empty value instead of failing, so incomplete entries can still
  // be read. A key with a value of the wrong type still throws.
  e.recipient = j.value("recipient", std::string{});
  e.kind = j.value("kind", std::string{});
  e.data = j.value("data", nlohmann::ordered_json::object());
}

base::Status sendVerificationEmailForVolunteer(accounts::Volunteer& v) {
  // The token comes first because the link needs it. When it cannot be created, nothing is
  // recorded or sent.
  auto token = issueToken(v, base::Now() + 15min);
  if (!token) return base::Fail(token.error());
  const std::string url = linkWithToken({"api", "activate"}, *token);
  nlohmann::ordered_json data{{"Username", v.UserName}, {"URL", url}};
  // Recorded before the route is chosen, so an outbox entry shows that a send was attempted, not
  // that it arrived. The recorded form repeats the link as activationURL, which the templates do
  // not receive.
  RecordEmail(v.Email, "activation", {{"Username", v.UserName}, {"URL", url}, {"activationURL", url}});
  // Once SES is chosen its result is final: an SES error goes to the caller and SMTP is not tried
  // afterwards.
  if (useSES("EmailVerification")) return SendEmailTemplateJSON(fullName(v), v.Email, "EmailVerification", data);
  auto sent = sendSMTP("templates/EmailVerification.html", data, "Verify volunteer account", {v.Email});
  if (!sent) {
    // Only the missing dialer gets its own text; parse, render and send errors pass through
    // unchanged.
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer");
    return base::Fail(sent.error().err);
  }
  return {};
}

void sendForgotPasswordEmail(accounts::Volunteer& v) {
  // The reset link lives 10 minutes, against 15 for the activation link. This function returns
  // nothing, so the caller cannot tell a token failure from a sent mail; the log is the only
  // trace.
  auto token = issueToken(v, base::Now() + 10min);
  if (!token) {
    FB_PLAIN("Error creating password reset token. Error {}", token.error().message);
    return;
  }
  const std::string url = linkWithToken({"fb", "new_password"}, *token);
  nlohmann::ordered_json data{{"Username", v.UserName}, {"URL", url}};
  // As with activation, the outbox copy carries the link a second time, here as resetURL.
  RecordEmail(v.Email, "forgotPassword", {{"Username", v.UserName}, {"URL", url}, {"resetURL", url}});
  if (useSES("ForgotPasswordEmail")) {
    if (auto st = SendEmailTemplateJSON(fullName(v), v.Email, "ForgotPasswordEmail", data); !st) {
      FB_PLAIN("Amazon SES: Error sending email for forgot password. Error {}", st.error().message);
    }
    // Returns whether or not SES accepted the mail, so a failed SES send does not lead to a second
    // attempt by SMTP.
    return;
  }
  auto sent = sendSMTP("templates/ForgotPasswordEmail.html", data, "Forgot Password", {v.Email});
  if (sent) return;
  // Each stage has its own log text so that a log reader can tell a missing setting from a broken
  // template or a refused send.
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
  nlohmann::ordered_json data = volunteerJSON(v);
  // The outbox copy gets an extra "username" key next to "user_name". It is added to a copy so
  // that the data sent to SES stays as volunteerJSON built it.
  nlohmann::ordered_json recorded = data;
  recorded["username"] = v.UserName;
  RecordEmail(v.Email, "forgotUsername", std::move(recorded));
  if (useSES("ForgotUsernameEmail")) {
    if (auto st = SendEmailTemplateJSON(fullName(v), v.Email, "ForgotUsernameEmail", data); !st) {
      FB_PLAIN("Amazon SES: Error sending email for forgot username. Error {}", st.error().message);
    }
    return;
  }
  // The body file reads names such as FirstName, so it gets volunteerFields and not the snake_case
  // data used for SES.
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
  // The same three values exist under two spellings: these keys serve SES and the outbox, while
  // the fields object further down serves the SMTP body file. A new value must be added to both.
  nlohmann::ordered_json data{{"mfaToken", details.MFAToken}, {"emailCode", details.EmailMFACode},
                      {"volunteerID", details.VolunteerID}};
  // The entry contains the code itself, so anyone who can read the outbox can complete the sign-in
  // step.
  RecordEmail(v.Email, "mfaCode", data);
  if (useSES("MFAEmail_v2")) {
    if (auto st = SendEmailTemplateJSON(fullName(v), v.Email, "MFAEmail_v2", data); !st) {
      FB_PLAIN("Amazon SES: Error sending email for MFA. Error {}", st.error().message);
    }
    return;
  }
  nlohmann::ordered_json fields{{"MFAToken", details.MFAToken}, {"EmailMFACode", details.EmailMFACode},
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
  nlohmann::ordered_json data{{"FoodbankName", fb.Name}, {"AdminName", fullName(admin)}};
  RecordEmail(admin.Email, "foodbankCreated", data);
  if (useSES("FoodbankCreated")) return SendEmailTemplateJSON(fullName(admin), admin.Email, "FoodbankCreated", data);
  // Both an unset and an empty FB_SALES_EMAIL fall back to the default address, so the mailbox
  // built next is never without one.
  const char* sales = std::getenv("FB_SALES_EMAIL");
  const std::string salesBox = smtpMailbox("Quorvale Sales", sales != nullptr && *sales != 0 ? sales : kDefaultSalesEmail);
  // The sales mailbox is both the reply-to and a blind copy: the administrator's answer goes to
  // sales, and sales also sees the mail. The SES route above passes neither.
  auto sent = sendSMTP("templates/FoodbankCreated.html", data, fmt::format("Finish setting up {}", fb.Name),
                       {admin.Email}, salesBox, {salesBox});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer");
    return base::Fail(sent.error().err);
  }
  return {};
}

namespace {
// 05/Mar/2024 in the server's local zone.
std::string localDayForm(base::TimePoint t) {
  return base::FormatServerLocalTime(static_cast<int64_t>(std::chrono::system_clock::to_time_t(t)), "%d/%b/%Y");
}
}  // namespace

// One form serves both routes, so the SES template and the SMTP body file read the same keys. The
// date is floored to whole seconds before it is formatted, so 12:00:00.750 is written as 12:00:00.
nlohmann::ordered_json receiptJSON(const EmailReceipt& r) {
  return nlohmann::ordered_json{{"FirstName", r.FirstName},
                                {"LastName", r.LastName},
                                {"Date", base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(r.Date))},
                                {"PointsBefore", r.PointsBefore},
                                {"PointsAfter", r.PointsAfter},
                                {"PointsSpent", r.PointsSpent},
                                {"Items", r.Items}};
}

// The recipient is the email argument, because the receipt itself holds only names. Unlike most
// senders here, this one puts nothing in the outbox.
base::Status sendEmailReceipt(const EmailReceipt& receipt, const std::string& email) {
  const nlohmann::ordered_json data = receiptJSON(receipt);
  // The multi-recipient call is used with a single address because it takes no display name, and
  // the copy list stays empty.
  if (useSES("Receipt")) return MultiSendEmailTemplateJSON({email}, "Receipt", data, {});
  auto sent = sendSMTP("templates/Receipt.html", data, fmt::format("Foodbank Receipt {}", localDayForm(receipt.Date)),
                       {email});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer for receipt");
    return base::Fail(sent.error().err);
  }
  return {};
}

base::Status SendShiftReminderEmailSES(const std::vector<ShiftReminderEmailDetails>& reminderBatch) {
  // An empty batch is a success and makes no SES call.
  if (reminderBatch.empty()) return {};
  FB_PLAIN("Shift-Reminders: Amazon SES: Sending {} shift reminder emails in a batch", reminderBatch.size());
  std::vector<BulkEmailDestination> dests;
  // Each reminder becomes one destination with its own data. The batch is not split here, so the
  // caller must keep it within what SES accepts in one bulk call.
  for (const auto& r : reminderBatch) {
    std::string data;
    try {
      // dump() throws on text that is not valid UTF-8. The function then returns before the bulk
      // call, so one bad reminder keeps the whole batch from being sent.
      data = nlohmann::ordered_json(r).dump();
    } catch (const std::exception& e) {
      FB_PLAIN("Amazon SES: Error marshalling shift reminder email. Error {}", e.what());
      return base::Fail(e.what(), "json");
    }
    dests.push_back({.ToAddresses = {mailbox(r.Name, r.VolunteerEmail)}, .ReplacementTemplateData = std::move(data)});
  }
  // No default data is needed, since every destination carries its full set of values.
  return BulkSendEmailTemplateJSON("ShiftStartingSoon", std::nullopt, dests);
}

// ---- Field views for the SMTP body files, which read records by field names ---------------
namespace {

// A missing phone is written as an explicit null, so the key is there in both cases and a Mustache
// section on it is simply skipped.
nlohmann::ordered_json foodbankFields(const foodbanks::FoodBank& fb) {
  return nlohmann::ordered_json{{"ID", fb.ID},       {"Name", fb.Name},   {"Address", fb.Address},
                        {"City", fb.City},   {"PostalCode", fb.PostalCode}, {"Email", fb.Email},
                        {"Phone", fb.Phone ? nlohmann::ordered_json(*fb.Phone) : nlohmann::ordered_json(nullptr)},
                        {"TimeZone", fb.TimeZone}};
}

nlohmann::ordered_json memberFields(const families::Member& m) {
  nlohmann::ordered_json j{{"ID", m.ID},
                   {"FirstName", m.FirstName},
                   {"LastName", families::ResolvedLastName(m)},
                   {"FamilyID", m.FamilyID},
                   {"EmailAlerts", m.EmailAlerts},
                   {"Email", m.Email},
                   {"Username", m.Username}};
  // The nested family appears only when it was loaded with the member; otherwise the key is
  // absent.
  if (m.Family) j["Family"] = nlohmann::ordered_json{{"ID", m.Family->ID}, {"LastName", m.Family->LastName}, {"FBID", m.Family->FBID}};
  return j;
}

nlohmann::ordered_json cartFields(const carts::Cart& c) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // Items that were not loaded give an empty array and not a missing key, so a body file can loop
  // over Items in either case.
  if (c.Items) {
    for (const auto& i : *c.Items) {
      items.push_back({{"ItemID", i.ItemID},
                       {"Item", i.Item ? nlohmann::ordered_json(*i.Item) : nlohmann::ordered_json(nullptr)},
                       {"Qty", i.Qty},
                       {"PointHistoryID", i.PointHistoryID}});
    }
  }
  nlohmann::ordered_json j{{"CartGUID", c.CartGUID},
                   {"MemberID", c.MemberID},
                   {"Items", std::move(items)},
                   {"Bags", c.Bags},
                   {"Created", base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(c.Created))},
                   {"OnlineOrder", c.OnlineOrder},
                   {"FoodbankInitiatedReorder", c.FoodbankInitiatedReorder},
                   {"Fulfillment", c.Fulfillment},
                   {"Status", c.Status}};
  // Member and FoodBank are written only when loaded. SendCartStatusUpdateEmail makes sure of both
  // before it calls this function.
  if (c.Member) j["Member"] = memberFields(*c.Member);
  if (c.FoodBank) j["FoodBank"] = foodbankFields(*c.FoodBank);
  return j;
}

nlohmann::ordered_json shiftFields(const shifts::Shift& s) {
  // StartTimeStamp is picked out of the shift's own JSON form, so both routes show the time in the
  // same format. The caller should have run createTimestamps first.
  nlohmann::ordered_json j{{"ShiftID", s.ShiftID},
                   {"MaxVolunteers", s.MaxVolunteers},
                   {"MinVolunteers", s.MinVolunteers},
                   {"StartUnix", s.StartUnix},
                   {"EndUnix", s.EndUnix},
                   {"FoodbankID", s.FoodbankID},
                   {"Role", s.Role},
                   {"StartTimeStamp", nlohmann::ordered_json(s)["StartTimeStamp"]},
                   {"StartTimeString", s.StartTimeString},
                   {"MinutesVolunteered", s.MinutesVolunteered}};
  if (s.Foodbank) j["Foodbank"] = foodbankFields(*s.Foodbank);
  return j;
}

// The review request as the policy body file reads it; the volunteer and the food bank of the
// request, or the ones the caller passed when the request carries none.
nlohmann::ordered_json reviewRequestFields(const documents::DocumentReviewEmailRequest& r, const accounts::Volunteer& vol,
                                   const foodbanks::FoodBank& fb) {
  // One entry per requested review; a review without its loaded document gets a null Document and
  // stays in the list.
  nlohmann::ordered_json reviews = nlohmann::ordered_json::array();
  for (const auto& rr : r.ReviewRequests) {
    reviews.push_back({{"ID", rr.ID},
                       {"DocumentID", rr.DocumentID},
                       {"VolunteerID", rr.VolunteerID},
                       {"ReviewBy", rr.ReviewBy},
                       {"ExpireFrequency", rr.ExpireFrequency},
                       {"Document", rr.Document ? *rr.Document : nlohmann::ordered_json(nullptr)}});
  }
  // The Volunteer block is built from vol alone. For the food bank, the request's own record wins
  // when it is set and fb is the fallback.
  return nlohmann::ordered_json{{"VolunteerID", r.VolunteerID},
                        {"Volunteer", volunteerFields(vol)},
                        {"FoodbankID", r.FoodbankID},
                        {"Foodbank", foodbankFields(r.Foodbank ? *r.Foodbank : fb)},
                        {"ReviewRequests", std::move(reviews)}};
}

// 05/Mar/2024 of the instant in the zone.
std::string dayFormIn(std::chrono::sys_seconds t, const date::time_zone* zone) {
  // The day is taken in the given zone, which can differ from the UTC day: 2024-03-06 02:30 UTC in
  // America/New_York is 21:30 the evening before, so the result is 05/Mar/2024. The zone must not
  // be null.
  return date::format("%d/%b/%Y", date::make_zoned(zone, t));
}

// 05/Mar/2024 02:30 PM EST of the instant in the zone.
std::string expiryFormIn(base::TimePoint t, const date::time_zone* zone) {
  // The instant is cut to whole seconds before it is put in the zone. For America/New_York, 19:30
  // UTC on 5 March 2024 gives the form shown above.
  return date::format("%d/%b/%Y %I:%M %p %Z",
                      date::make_zoned(zone, std::chrono::time_point_cast<std::chrono::seconds>(t)));
}

std::string trimBlanks(const std::string& s) {
  // A string of blanks alone finds no first character and returns empty. For " Ana  " the first
  // kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain.
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const EmailOnlineOrderSignupDefaultData& d) {
  // Shared by every destination of an invitation batch and sent once as the default data; the
  // per-recipient values come from the form below.
  j = nlohmann::ordered_json{{"foodBankName", d.FoodBankName}};
}
void to_json(nlohmann::ordered_json& j, const EmailOnlineOrderSignupUserDetails& d) {
  // Sent for each destination on its own. validUntil is ready-made text, already converted to the
  // food bank's zone, so the template prints it as it is.
  j = nlohmann::ordered_json{{"token", d.Token}, {"validUntil", d.ValidUntil}};
}

// ---- Shift mails ---------------------------------------------------------------------------

base::Status sendVolunteerShiftSignupAlert(const accounts::Volunteer& vol, shifts::Shift& shift) {
  // Must run before the shift is turned into JSON, as both the SES data and shiftFields read the
  // timestamps. This is why the shift is taken by non-const reference, and on failure nothing is
  // recorded or sent.
  if (auto st = shift.createTimestamps(); !st) return st;
  const nlohmann::ordered_json data = shift;
  RecordEmail(vol.Email, "shiftSignup", data);
  // SES gets the shift's own JSON form, while the SMTP body file below gets shiftFields with its
  // field names.
  if (useSES("ShiftSignupUser")) return SendEmailTemplateJSON(fullName(vol), vol.Email, "ShiftSignupUser", data);
  auto sent = sendSMTP("templates/ShiftSignupUser.html", shiftFields(shift), "New Volunteer Shift Signup", {vol.Email});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer for volunteer conformation");
    return base::Fail(sent.error().err);
  }
  return {};
}

void sendShiftRemovedByAdminAlert(const accounts::Volunteer& vol, const accounts::Volunteer& admin, shifts::Shift& shift) {
  // The Date value below dereferences StartTimeStamp, so a shift whose timestamps cannot be made
  // ends here with a log line.
  if (auto st = shift.createTimestamps(); !st) {
    FB_PLAIN("Error loading timestamps for shift where volunteer was removed by admin. Error {}", st.error().message);
    return;
  }
  // Both routes use this one object, so these keys serve the SES template and the body file alike.
  // A shift without a loaded food bank gives an empty FoodBank text.
  const nlohmann::ordered_json data{{"Name", fullName(vol)},
                            {"ShiftName", shift.Role},
                            {"AdminName", fullName(admin)},
                            {"Date", dayFormIn(*shift.StartTimeStamp, shift.Loc)},
                            {"FoodBank", shift.Foodbank ? shift.Foodbank->Name : std::string{}}};
  std::vector<std::string> to;
  // The administrator and the volunteer are each included only if their own alerts are switched
  // on. Both then receive the same message, which lists both addresses, while the outbox gets one
  // entry per recipient.
  if (admin.EmailAlerts) to.push_back(admin.Email);
  if (vol.EmailAlerts) to.push_back(vol.Email);
  for (const auto& r : to) RecordEmail(r, "shiftRemovedByAdmin", data);
  if (useSES("VolunteerRemovedFromShiftByAdmin")) {
    if (auto st = MultiSendEmailTemplateJSON(to, "VolunteerRemovedFromShiftByAdmin", data, {}); !st) {
      FB_PLAIN("Amazon SES: Error sending email for volunteer removed from shift by admin. Error {}", st.error().message);
    }
    return;
  }
  auto sent = sendSMTP("templates/VolunteerRemovedFromShiftByAdmin.html", data, "Volunteer Removed from Shift By Admin",
                       to);
  if (sent) return;
  const std::string& msg = sent.error().err.message;
  switch (sent.error().stage) {
    case SMTPFailure::NoDialer: FB_PLAIN("Failed to get email dialer for shift removed by admin"); break;
    case SMTPFailure::Parse:
      FB_PLAIN("Error parsing template for volunteer removed from shift by admin. Error {}", msg);
      break;
    case SMTPFailure::Render:
      FB_PLAIN("Error executing template for volunteer removed from shift by admin. Error {}", msg);
      break;
    case SMTPFailure::Send: FB_PLAIN("Error sending email for volunteer removed from shift by admin. Error {}", msg); break;
  }
}

base::Status sendVolunteerCancelConfirmation(const accounts::Volunteer& vol, const shifts::Shift& shift) {
  // The time text is used as it stands in the shift. The shift is const here and createTimestamps
  // is not called, so the caller must have filled StartTimeString.
  const nlohmann::ordered_json data{{"Name", fullName(vol)}, {"ShiftName", shift.Role}, {"TimeString", shift.StartTimeString}};
  RecordEmail(vol.Email, "shiftCancel", data);
  if (useSES("VolunteerShiftCancel")) return SendEmailTemplateJSON(fullName(vol), vol.Email, "VolunteerShiftCancel", data);
  auto sent = sendSMTP("templates/VolunteerShiftCancel.html", data,
                       fmt::format("{} is no longer available for {}", vol.FirstName, shift.Role), {vol.Email});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) {
      return base::Fail("failed to get email dialer for volunteer shift cancel confirmation");
    }
    return base::Fail(sent.error().err);
  }
  return {};
}

base::Status SendShiftReminder(const ShiftReminderEmailDetails& reminder, SMTPConnection& closer) {
  // The body file reads these field names, while the outbox entry uses the reminder's own JSON
  // form. This function is the SMTP counterpart of SendShiftReminderEmailSES and does not check
  // for SES, so the caller picks the route.
  const nlohmann::ordered_json fields{{"Name", reminder.Name},         {"ShiftName", reminder.ShiftName},
                              {"Date", reminder.Date},         {"FoodBank", reminder.FoodBank},
                              {"VolunteerEmail", reminder.VolunteerEmail}, {"EmailSendKey", reminder.EmailSendKey}};
  RecordEmail(reminder.VolunteerEmail, "shiftReminder", nlohmann::ordered_json(reminder));
  auto body = RenderBodyTemplate("templates/ShiftStartingSoon.html", fields);
  // A template failure returns before the connection is touched, so the caller can go on to the
  // next reminder with the same connection.
  if (!body) {
    FB_PLAIN("Error parsing shift start reminder template. Error {}", body.error().message);
    return base::Fail(body.error());
  }
  // senderAddr() is set only once GetEmailDialer has answered a dialer. That call is not made
  // here, so the caller must have made it before.
  SMTPMessage m{.from = smtpMailbox(kSMTPFromName, senderAddr()),
                .to = {smtpMailbox(reminder.Name, reminder.VolunteerEmail)},
                .subject = fmt::format("Shift Reminder: {} at {}", reminder.ShiftName, reminder.FoodBank),
                .html = std::move(*body)};
  // The connection belongs to the caller and stays open after the send, so a run of reminders logs
  // in once. It is not for concurrent use, so reminders that share it must go one after the other.
  return closer.Send(m);
}

// ---- Cart status news ----------------------------------------------------------------------

void SendCartStatusUpdateEmail(carts::Cart& cart) {
  if (!cart.Member || !cart.Member->EmailAlerts || cart.Member->Email.size() < 5) return;
  // The food bank must be loaded before cartFields runs, or the body would lack its FoodBank
  // block. Loading fills the caller's cart, which is why it is not const.
  if (!cart.FoodBank) {
    if (auto st = cart.LoadFoodBank(); !st) {
      FB_PLAIN("Failed to load food bank for cart status update. Error {}", st.error().message);
      return;
    }
  }
  const nlohmann::ordered_json data = cartFields(cart);
  // Only the status and the cart's GUID are recorded, not the full cart with its member and items.
  RecordEmail(cart.Member->Email, "cartStatus", {{"status", cart.GetStatusString()}, {"cartGUID", cart.CartGUID}});
  // This mail has no SES form; it goes by SMTP even when SES is switched on.
  auto sent = sendSMTP("templates/CartStatusUpdate.html", data,
                       fmt::format("Cart Status Update: {}", cart.GetStatusString()), {cart.Member->Email});
  if (sent) return;
  const std::string& msg = sent.error().err.message;
  switch (sent.error().stage) {
    case SMTPFailure::NoDialer: FB_PLAIN("Failed to get email dialer for status Update"); break;
    case SMTPFailure::Parse: FB_PLAIN("Error parsing cart status update template. Error {}", msg); break;
    case SMTPFailure::Render: FB_PLAIN("Error populating template for cart status update. Error {}", msg); break;
    case SMTPFailure::Send: FB_PLAIN("Error sending cart status update. Error {}", msg); break;
  }
}

// ---- Policy review requests ----------------------------------------------------------------

base::Status sendDocumentReviewRequests(const documents::DocumentReviewEmailRequest& request,
                                        const accounts::Volunteer& vol, const foodbanks::FoodBank& fb) {
  RecordEmail(vol.Email, "policyReview", nlohmann::ordered_json(request));
  // The stored template carries no per-request values.
  if (useSES("PolicyReviewRequest")) return SendEmailTemplate(fullName(vol), vol.Email, "PolicyReviewRequest", "{}");
  // The review count goes into the subject: three requests from a food bank named Northside give
  // "3 Policies From Northside Require Review".
  auto sent = sendSMTP("templates/PolicyReviewRequest.html", reviewRequestFields(request, vol, fb),
                       fmt::format("{} Policies From {} Require Review", request.ReviewRequests.size(), fb.Name),
                       {vol.Email});
  if (!sent) {
    if (sent.error().stage == SMTPFailure::NoDialer) return base::Fail("failed to get email dialer");
    return base::Fail(sent.error().err);
  }
  return {};
}

// The documents whose repeating review lapsed, renewed by the review renewal.
base::Status sendPolicyReviewExpiredAlert(const documents::DocumentReviewEmailRequest& request,
                                          const accounts::Volunteer& vol, const foodbanks::FoodBank& fb) {
  const auto bg = logging::Context::Background();
  logging::Info(bg, "Sending policy review expired email", "module", "policies", "volunteer_id", vol.ID,
                "foodbank_id", fb.ID, "policy_count", static_cast<int64_t>(request.ReviewRequests.size()));
  RecordEmail(vol.Email, "policyReviewExpired", nlohmann::ordered_json(request));
  if (useSES("PolicyReviewExpired")) {
    // The status is kept so that a failure can be logged with the volunteer's ID and still be
    // returned to the caller. The template gets an empty object, so it cannot name the policies.
    auto st = SendEmailTemplate(fullName(vol), vol.Email, "PolicyReviewExpired", "{}");
    if (!st) {
      logging::Error(bg, "Failed to send policy review expired email via SES", "module", "policies", "volunteer_id",
                     vol.ID, "error", st.error());
    }
    return st;
  }
  auto sent = sendSMTP("templates/PolicyReviewExpired.html", reviewRequestFields(request, vol, fb),
                       fmt::format("{} Policies From {} Have Expired and Require Re-Review",
                                   request.ReviewRequests.size(), fb.Name),
                       {vol.Email});
  if (sent) return {};
  // Template failures are logged here as well as returned, because they point to a broken file and
  // not to one recipient. A missing dialer or a failed send is only returned, and logging it is
  // left to the caller.
  switch (sent.error().stage) {
    case SMTPFailure::NoDialer: return base::Fail("failed to get email dialer");
    case SMTPFailure::Parse:
      logging::Error(bg, "Failed to parse PolicyReviewExpired template", "module", "policies", "error",
                     sent.error().err);
      break;
    case SMTPFailure::Render:
      logging::Error(bg, "Failed to execute PolicyReviewExpired template", "module", "policies", "error",
                     sent.error().err);
      break;
    case SMTPFailure::Send: break;
  }
  return base::Fail(sent.error().err);
}

// ---- Online-ordering invitations -----------------------------------------------------------

namespace {
// Batch size and pause together hold the invitations to about ten a second at most.
constexpr size_t kInviteBatchSize = 10;
constexpr auto kInviteBatchPause = std::chrono::seconds(1);
}  // namespace

void BulkSendOnlineOrderInvites(const std::vector<families::Family>& families, foodbanks::FoodBank& fb) {
  // The zone is needed for every expiry text below, so a food bank without a usable one ends the
  // run before any token is created.
  auto zone = fb.GetTimezone();
  if (!zone) {
    FB_PLAIN("Error getting timezone for foodbank {}. Error {}", fb.ID, zone.error().message);
    return;
  }
  // A food bank without an address gets no copy: an empty mailbox would make SES refuse the batch.
  std::vector<std::string> cc;
  if (!trimBlanks(fb.Email).empty()) cc.push_back(mailbox(fb.Name, fb.Email));

  std::vector<BulkEmailDestination> dests;
  for (const auto& family : families) {
    // Each member with a usable address becomes a destination of their own, so one family can
    // receive several invitations. The token is looked up by family, not by member.
    for (const auto& m : family.Members) {
      const std::string name = trimBlanks(m.FirstName + " " + families::ResolvedLastName(m, &family));
      auto address = core::ParseEmailAddress(m.Email);
      // A member without a valid address is skipped without a log line. The check comes before the
      // token lookup, so a family with no usable address does not get a token created here.
      if (!address) continue;
      auto token = clients::GetOrCreateTokenForFamily(family.ID);
      if (!token) {
        FB_PLAIN("Error getting token for family {}. Error {}", family.ID, token.error().message);
        // A token or expiry failure costs only this member's invitation; the loop goes on with the
        // others.
        continue;
      }
      auto expires = clients::GetOnlineOrderTokenExpireDate(*token);
      if (!expires) {
        FB_PLAIN("Error getting token expire date for family {}. Error {}", family.ID, expires.error().message);
        continue;
      }
      std::string data;
      try {
        // dump() throws on text that is not valid UTF-8; here that skips one member, unlike the
        // reminder batch, which gives up as a whole.
        data = nlohmann::ordered_json(EmailOnlineOrderSignupUserDetails{*token, expiryFormIn(*expires, *zone)}).dump();
      } catch (const std::exception& e) {
        FB_PLAIN("Error marshalling online order signup details. Error {}", e.what());
        continue;
      }
      // The food bank's address, when it has one, is copied on each destination, so it receives
      // one copy per invited member and not one per batch.
      dests.push_back({.ToAddresses = {mailbox(name, *address)}, .CcAddresses = cc, .ReplacementTemplateData = data});
    }
  }

  FB_PLAIN("Amazon SES: Sending {} online order invites in batches", dests.size());
  const nlohmann::ordered_json defaults = EmailOnlineOrderSignupDefaultData{fb.Name};
  // With 25 destinations the ranges are 0 to 10, 10 to 20 and 20 to 25; std::min keeps the last
  // one inside the vector. With no destinations the loop does not run and no call is made.
  for (size_t start = 0; start < dests.size(); start += kInviteBatchSize) {
    const size_t end = std::min(start + kInviteBatchSize, dests.size());
    std::vector<BulkEmailDestination> batch(dests.begin() + static_cast<std::ptrdiff_t>(start),
                                            dests.begin() + static_cast<std::ptrdiff_t>(end));
    // The recipient is stored as a ready mailbox, so addressOf takes the bare address back out,
    // and the JSON text is parsed again so that the outbox holds an object. Entries are written
    // before the send, so a batch that fails is recorded too.
    for (const auto& d : batch) RecordEmail(addressOf(d.ToAddresses.front()), "onlineOrderInvite", nlohmann::ordered_json::parse(d.ReplacementTemplateData));
    // The first failed batch ends the run. Earlier batches have already gone out, and later ones
    // are neither sent nor recorded, so running it again would invite the earlier recipients a
    // second time.
    if (auto st = BulkSendEmailTemplateJSON("OnlineOrderingSignupEmail", defaults, batch); !st) {
      FB_PLAIN("Amazon SES: Error sending online order invites. Error {}", st.error().message);
      return;
    }
    // Only a full batch is followed by a pause. With 25 destinations there are two pauses and none
    // after the last five; with 20 there are also two, the second after the final batch.
    if (batch.size() == kInviteBatchSize) std::this_thread::sleep_for(kInviteBatchPause);
  }
  // A run whose destinations fill whole batches makes no empty last call.
  FB_PLAIN("Amazon SES: Finished sending {} online order invites", dests.size());
}

std::vector<OutboxEmail> RecordedEmailsForTest() {
  // The list is copied while the lock is held, so the caller can read the result freely while
  // other threads keep recording.
  std::lock_guard lock(outbox().mu);
  return outbox().sent;
}

void ClearRecordedEmailsForTest() {
  // Clears the in-process list only; entries already written to Redis stay there.
  std::lock_guard lock(outbox().mu);
  outbox().sent.clear();
}

}  // namespace messaging
