/*
 * Sends one appointment e-mail through SES or SMTP, whichever the transport settings and the
 * stored templates allow. The address is trimmed and the reply-to chosen first, since both routes
 * use them. The SES route passes the record in its own JSON form, while the SMTP route renders a
 * body file from a second view of the same record. The subject argument reaches only the SMTP
 * message.
 */
#include "messaging/appointment_delivery.h"

#include <nlohmann/json.hpp>

#include "foodbanks/foodbank.h"
#include "messaging/email_transport.h"

namespace messaging {

namespace {

// The file templates see the record under its field names.
nlohmann::ordered_json fileTemplateData(const appointments::AppointmentEmailData& d) {
  // These keys are the variable names of the body files, so renaming one here means changing the
  // files as well.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["FoodbankName"] = d.FoodbankName;
  j["FoodbankPhone"] = d.FoodbankPhone;
  j["FoodbankAddress"] = d.FoodbankAddress;
  j["FirstName"] = d.FirstName;
  j["AppointmentType"] = d.AppointmentType;
  j["DayCode"] = d.DayCode;
  j["ScheduledLocal"] = d.ScheduledLocal;
  j["TimezoneName"] = d.TimezoneName;
  j["DurationMinutes"] = d.DurationMinutes;
  j["ManageURL"] = d.ManageURL;
  j["AppointmentCount"] = d.AppointmentCount;
  j["OffsetLabel"] = d.OffsetLabel;
  j["OldScheduledLocal"] = d.OldScheduledLocal;
  j["Code"] = d.Code;
  j["RebookURL"] = d.RebookURL;
  j["NewFulfillment"] = d.NewFulfillment;
  return j;
}

}  // namespace

base::Status deliverAppointmentEmail(const std::string& templateName, const std::string& address,
                                     const foodbanks::FoodBank& fb, const std::string& subject,
                                     const appointments::AppointmentEmailData& data) {
  std::string_view a = address;
  while (!a.empty() && std::isspace(static_cast<unsigned char>(a.front()))) a.remove_prefix(1);
  while (!a.empty() && std::isspace(static_cast<unsigned char>(a.back()))) a.remove_suffix(1);
  const std::string to(a);
  // A blank address counts as success: nothing is sent and the caller sees no error.
  if (to.empty()) return {};
  // The receipt reply-to wins when it is set and non-empty; otherwise replies go to the food
  // bank's general address.
  std::string replyTo = fb.ReceiptReplyTo && !fb.ReceiptReplyTo->empty() ? *fb.ReceiptReplyTo : fb.Email;
  if (IsUsingAmazonSES() && IsTemplateInSES(templateName)) {
    return SendEmailTemplateV2JSONWithAttachments(data.FirstName, to, templateName, replyTo,
                                                  nlohmann::ordered_json(data), {}, {});
  }
  // The dialer must be fetched before senderAddr() is read below, because the sender address is
  // set only once a dialer has been answered.
  auto dialer = GetEmailDialer();
  if (!dialer) return base::Fail("no email dialer configured");
  auto body = RenderBodyTemplate("templates/" + templateName + ".html", fileTemplateData(data));
  if (!body) return base::Fail(body.error());
  SMTPMessage m{.from = smtpMailbox("Pellimore No-Reply", senderAddr()),
                .to = {to},
                .cc = {},
                .bcc = {},
                .replyTo = replyTo,
                .subject = subject,
                .html = std::move(*body)};
  return DialAndSend(*dialer, m);
}

}  // namespace messaging
