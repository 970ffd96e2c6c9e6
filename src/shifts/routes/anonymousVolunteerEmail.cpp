/*
 * Builds and sends the e-mails for anonymous volunteers: the consent request and the alerts for
 * assigned, upcoming and cancelled shifts. A shift alert passes from its public function through
 * sendShiftMail, which prepares the details, to sendGatedAnonymousEmail, which reads the volunteer
 * afresh and checks consent before it calls the sender. Sent, skipped and failed alerts are
 * recorded as alert events. The consent request goes round this gate, because it is what asks for
 * the consent. Both kinds use an Amazon SES template if there is one and SMTP otherwise.
 */
#include "shifts/routes/anonymousVolunteerEmail.h"

#include <ctime>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/local_time.h"
#include "core/server_url.h"
#include "foodbanks/foodbank.h"
#include "messaging/alerts.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

constexpr std::string_view kAnonEmailModule = "anonymous_volunteers";
constexpr std::string_view kAnonSMTPFromName = "Pellimore No-Reply";

// Both conditions are needed: with SES on but this template not there, the mail goes out through
// the SMTP fallback.
bool anonUseSES(const std::string& templateName) {
  return messaging::IsUsingAmazonSES() && messaging::IsTemplateInSES(templateName);
}

// 05 Mar 2026, in the server's zone.
std::string serverLocalDay(base::TimePoint t) {
  return base::FormatServerLocalTime(static_cast<int64_t>(std::chrono::system_clock::to_time_t(t)), "%d %b %Y");
}

// Tue 05 Mar 2024 2:30 PM EST
std::string shiftDateText(std::chrono::sys_seconds t, const date::time_zone* zone) {
  auto local = date::make_zoned(zone, t);
  const auto lt = local.get_local_time();
  const auto day = date::floor<date::days>(lt);
  const date::hh_mm_ss hms{lt - day};
  // Converts to the 12-hour clock, where 0 is written as 12: 14:30 gives 2:30 PM, and 00:05 gives
  // 12:05 AM. AM or PM is taken from the unreduced hour below.
  int hour = static_cast<int>(hms.hours().count()) % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{} {}:{:02d} {} {}", date::format("%a %d %b %Y", local), hour, hms.minutes().count(),
                     hms.hours().count() < 12 ? "AM" : "PM", date::format("%Z", local));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AnonConsentEmailDetails& d) {
  j = nlohmann::ordered_json::object();
  j["name"] = d.Name;
  j["foodbank"] = d.FoodBank;
  j["confirm_url"] = d.ConfirmURL;
  j["expires_on"] = d.ExpiresOn;
}

void to_json(nlohmann::ordered_json& j, const AnonShiftEmailDetails& d) {
  j = nlohmann::ordered_json::object();
  j["name"] = d.Name;
  j["shift_name"] = d.ShiftName;
  j["date"] = d.Date;
  j["foodbank"] = d.FoodBank;
  // Present only when there is an earlier date, so the template can test for the key. The SMTP
  // fields in sendAnonymousAlertEmail carry OldDate even when it is empty.
  if (!d.OldDate.empty()) j["old_date"] = d.OldDate;
  j["unsubscribe_url"] = d.UnsubscribeURL;
}

std::string publicLink(std::string_view path) { return core::PublicLink(path); }

// Does not check consent, the daily limit or earlier unsubscribes; sendConsentRequest does that
// before it calls this.
base::Status sendAnonymousVolunteerConsentEmail(const AnonymousVolunteer& a, const foodbanks::FoodBank& fb,
                                                const std::string& consentToken) {
  // The date shown is 30 days from now, while consentTokenExpired counts anonConsentTokenTTL from
  // ConsentRequestedAt. The two lengths are separate constants and must change together, or the
  // mail will name a wrong last day.
  const AnonConsentEmailDetails d{.Name = a.FullName(),
                                  .FoodBank = fb.Name,
                                  .ConfirmURL = publicLink("/fb/consent/" + consentToken),
                                  .ExpiresOn = serverLocalDay(base::Now() + std::chrono::days(30))};
  if (anonUseSES("AnonVolunteerConsentRequest")) {
    return messaging::SendEmailTemplateJSON(a.FullName(), a.Email, "AnonVolunteerConsentRequest",
                                            nlohmann::ordered_json(d));
  }
  // The SMTP templates take other key names than the SES ones, ConfirmURL here against confirm_url
  // in to_json, so a new field has to be added in both places.
  const nlohmann::ordered_json fields{
      {"Name", d.Name}, {"FoodBank", d.FoodBank}, {"ConfirmURL", d.ConfirmURL}, {"ExpiresOn", d.ExpiresOn}};
  return sendAnonSMTPFallback(a.Email, a.FullName(), fmt::format("Confirm shift alerts from {}", fb.Name),
                              "templates/AnonVolunteerConsentRequest.html", fields, {});
}

// Returns nothing on purpose of its callers' results: a missing alert type or a failed insert is
// only logged, so trouble with the record does not turn a sent mail into a failure.
void recordAnonAlertEvent(const logging::Context& ctx, const AnonymousVolunteer& a, const std::string& alertType,
                          const Shift* shift, const std::string& status, const std::string& detail) {
  auto type = messaging::getAlertTypeByName(alertType);
  if (!type) {
    logging::Warn(ctx, "anon alert: alert type not seeded, skipping visibility row", "module", kAnonEmailModule, "alert_type",
                  alertType, "error", type.error());
    return;
  }
  // Written by the JSON encoder, so any name gives a valid document.
  nlohmann::ordered_json context;
  context["anonymous_volunteer_id"] = a.ID;
  context["anonymous_volunteer_name"] = a.FullName();
  context["status"] = status;
  context["detail"] = detail;
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw on such a name.
  const std::string text = context.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // An event without a shift is stored with the reference 0.
  const int64_t refID = shift != nullptr ? shift->ShiftID : 0;
  if (auto id = messaging::insertAlertEvent(a.FoodbankID, type->ID, "SHIFT", refID, text); !id) {
    logging::Warn(ctx, "anon alert: failed to write visibility row", "module", kAnonEmailModule, "alert_type", alertType,
                  "error", id.error());
  }
}

// Returns true when the mail was handed over, false when it was skipped on purpose, and an error
// when a lookup or the send failed. The volunteer is loaded here by ID, so consent withdrawn since
// the caller last read the record still stops the mail.
base::Result<bool> sendGatedAnonymousEmail(const logging::Context& ctx, int64_t anonID, const std::string& alertType,
                                           const Shift* shift, const AnonSendFunc& send) {
  auto a = getAnonymousVolunteerByID_DBAnyFoodbank(anonID);
  if (!a) return base::Fail(a.error());
  if (!a->canReceiveAlertEmail()) {
    const std::string status = ConsentStatusString(a->EmailConsentStatus);
    logging::Info(ctx, "anon alert: skipped, no consent", "module", kAnonEmailModule, "anonymous_volunteer_id", a->ID,
                  "foodbank_id", a->FoodbankID, "alert_type", alertType, "consent_status", status);
    // The consent status goes into the event's detail, so the skipped alert shows its reason.
    recordAnonAlertEvent(ctx, *a, alertType, shift, "SKIPPED", status);
    return false;
  }
  auto token = getAnonymousVolunteerUnsubscribeToken_DB(anonID);
  if (!token) return base::Fail(token.error());
  // Without this token the mail would carry an unsubscribe link that leads nowhere, so it is not
  // sent, even though consent was given.
  if (token->empty()) {
    logging::Error(ctx, "anon alert: confirmed record has no unsubscribe token, refusing to send", "module", kAnonEmailModule,
                   "anonymous_volunteer_id", a->ID);
    recordAnonAlertEvent(ctx, *a, alertType, shift, "SKIPPED", "missing unsubscribe token");
    return false;
  }
  // The same token goes into two links: the API address for the mail headers and, below, the page
  // address for the mail's text.
  const auto headers = messaging::UnsubscribeHeaders(publicLink("/api/anonymous-volunteers/unsubscribe/" + *token));
  const std::string page = publicLink("/fb/unsubscribe/" + *token);
  // The failure is recorded before the error is returned, so the event exists whatever the caller
  // does with the error.
  if (auto st = send(*a, page, headers); !st) {
    recordAnonAlertEvent(ctx, *a, alertType, shift, "FAILED", st.error().message);
    return base::Fail(st.error());
  }
  recordAnonAlertEvent(ctx, *a, alertType, shift, "SENT", "");
  return true;
}

// Supplies the sender for the gate. The name and unsubscribe link are filled in inside the lambda,
// as they are known only after the gate has loaded the volunteer and the token. It captures by
// reference, which holds because sendGatedAnonymousEmail calls it before returning and does not
// store it.
base::Result<bool> sendAnonymousAlertEmail(const logging::Context& ctx, int64_t anonID, const std::string& alertType,
                                           const std::string& sesTemplate, const std::string& subject,
                                           const std::string& smtpFile, const Shift& shift,
                                           AnonShiftEmailDetails details) {
  return sendGatedAnonymousEmail(
      ctx, anonID, alertType, &shift,
      [&](const AnonymousVolunteer& a, const std::string& unsubscribeURL,
          const std::vector<messaging::EmailHeader>& headers) -> base::Status {
        details.Name = a.FullName();
        details.UnsubscribeURL = unsubscribeURL;
        if (anonUseSES(sesTemplate)) {
          return messaging::SendEmailTemplateV2JSONWithAttachments(a.FullName(), a.Email, sesTemplate, "",
                                                                   nlohmann::ordered_json(details), {}, headers);
        }
        // These are the keys of the SMTP templates; the SES branch above uses the snake_case keys
        // from to_json.
        nlohmann::ordered_json fields{{"Name", details.Name},         {"ShiftName", details.ShiftName},
                                      {"Date", details.Date},         {"FoodBank", details.FoodBank},
                                      {"OldDate", details.OldDate},   {"UnsubscribeURL", details.UnsubscribeURL}};
        return sendAnonSMTPFallback(a.Email, a.FullName(), subject, smtpFile, fields, headers);
      });
}

// Fills in all but the name and the unsubscribe link, which sendAnonymousAlertEmail adds later. It
// can change the shift it is given, through createTimestamps and the loaded food bank.
base::Result<AnonShiftEmailDetails> buildAnonShiftDetails(Shift& shift, const std::string& oldDate) {
  AnonShiftEmailDetails d{.ShiftName = shift.Role, .OldDate = oldDate};
  if (auto st = shift.createTimestamps(); !st) return base::Fail(st.error());
  // The food bank is kept in the shift, so further mails for the same Shift object need no new
  // lookup.
  if (!shift.Foodbank) {
    auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), shift.FoodbankID);
    if (!fb) return base::Fail(fb.error());
    shift.Foodbank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  }
  d.FoodBank = shift.Foodbank->Name;
  // Falls back to StartUnix if no timestamp is set, and below to UTC if the shift has no zone, so
  // a date can still be written.
  const auto start = shift.StartTimeStamp.value_or(std::chrono::sys_seconds{std::chrono::seconds{shift.StartUnix}});
  d.Date = shiftDateText(start, shift.Loc != nullptr ? shift.Loc : date::locate_zone("UTC"));
  return d;
}

namespace {

// Holds plain pointers; the callers below pass string literals, which live for the whole program.
struct ShiftMail {
  const char* alertType;
  const char* sesTemplate;
  const char* file;
};

// The common path of the three alerts below, which differ only in their names and subject. The old
// date is empty here, so old_date is left out of the SES data.
base::Result<bool> sendShiftMail(const logging::Context& ctx, int64_t anonID, Shift& shift, const ShiftMail& mail,
                                 const std::function<std::string(const AnonShiftEmailDetails&)>& subject) {
  auto d = buildAnonShiftDetails(shift, "");
  if (!d) return base::Fail(d.error());
  // The subject has to be finished in its own step, because the next call moves the details away
  // and the evaluation order of arguments is not fixed.
  const std::string text = subject(*d);
  return sendAnonymousAlertEmail(ctx, anonID, mail.alertType, mail.sesTemplate, text, mail.file, shift, std::move(*d));
}

}  // namespace

// The result has the meaning given by sendGatedAnonymousEmail: false is a deliberate skip, not a
// failure.
base::Result<bool> SendAnonShiftAssignedAlert(const logging::Context& ctx, int64_t anonID, Shift& shift) {
  return sendShiftMail(ctx, anonID, shift,
                       {"ANON_VOLUNTEER_SHIFT_ASSIGNED", "AnonVolunteerShiftAssigned",
                        "templates/AnonVolunteerShiftAssigned.html"},
                       [](const AnonShiftEmailDetails& d) { return fmt::format("You have been added to {}", d.ShiftName); });
}

base::Result<bool> SendAnonShiftReminderAlert(const logging::Context& ctx, int64_t anonID, Shift& shift) {
  return sendShiftMail(ctx, anonID, shift,
                       {"ANON_VOLUNTEER_SHIFT_REMINDER", "AnonVolunteerShiftReminder",
                        "templates/AnonVolunteerShiftReminder.html"},
                       [](const AnonShiftEmailDetails& d) {
                         // The only one of the three subjects that needs both the role and the
                         // food bank, which is why the subject is built after the details.
                         return fmt::format("Shift Reminder: {} at {}", d.ShiftName, d.FoodBank);
                       });
}

// Takes its details from the shift as passed in, so the caller must still have the shift's data
// when it reports the cancellation.
base::Result<bool> SendAnonShiftCancelledAlert(const logging::Context& ctx, int64_t anonID, Shift& shift) {
  return sendShiftMail(ctx, anonID, shift,
                       {"ANON_VOLUNTEER_SHIFT_CANCELLED", "AnonVolunteerShiftCancelled",
                        "templates/AnonVolunteerShiftCancelled.html"},
                       [](const AnonShiftEmailDetails& d) { return fmt::format("Volunteer Shift at {} Cancelled", d.FoodBank); });
}

// Gets the dialer and renders the body before it connects, so a missing dialer or a broken
// template ends in an error with nothing sent. The headers are empty for the consent request and
// carry the unsubscribe link for shift alerts.
base::Status sendAnonSMTPFallback(const std::string& address, const std::string& name, const std::string& subject,
                                  const std::string& file, const nlohmann::ordered_json& data,
                                  const std::vector<messaging::EmailHeader>& headers) {
  auto dialer = messaging::GetEmailDialer();
  if (!dialer) return base::Fail("failed to get email dialer for anonymous volunteer email");
  auto body = messaging::RenderBodyTemplate(file, data);
  if (!body) return base::Fail(body.error());
  // The sender's display name is fixed, while its address comes from the messaging settings
  // through senderAddr.
  messaging::SMTPMessage m{.from = messaging::smtpMailbox(kAnonSMTPFromName, messaging::senderAddr()),
                           .to = {messaging::smtpMailbox(name, address)},
                           .subject = subject,
                           .headers = headers,
                           .html = std::move(*body)};
  return messaging::DialAndSend(*dialer, m);
}

}  // namespace shifts
