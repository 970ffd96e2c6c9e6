// The SMTP sender of partner status e-mails: one message, one connection, the body rendered from
// its template on every send.
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"
#include "partners/routes/status_email.h"

namespace partners {

void deliverCommunityPartnerStatusEmail(const std::string& to, const std::string& foodbankName,
                                        const std::string& heading, const std::string& message,
                                        const std::vector<std::string>& details) {
  const auto ctx = logging::Context::Background();
  auto dialer = messaging::GetEmailDialer();
  if (!dialer) {
    logging::Error(ctx, "Failed to get email dialer for community partner request status email");
    return;
  }
  nlohmann::ordered_json data{{"Heading", heading},
                              {"Message", message},
                              {"FoodbankName", foodbankName},
                              {"Details", details}};
  auto body = messaging::RenderBodyTemplate("templates/CommunityPartnerRequestStatus.html", data);
  if (!body) {
    logging::Error(ctx,
                   body.error().Is("template.render") ? "Error populating community partner request status template"
                                                      : "Error parsing community partner request status template",
                   "error", body.error());
    return;
  }
  // The mailbox and header writers encode non-ASCII text and strip CR and LF.
  messaging::SMTPMessage m{.from = messaging::smtpMailbox("Pellimore No-Reply", messaging::senderAddr()),
                           .to = {messaging::smtpMailbox("", to)},
                           .subject = foodbankName + ": " + heading,
                           .html = std::move(*body)};
  if (auto st = messaging::DialAndSend(*dialer, m); !st) {
    logging::Error(ctx, "Error sending community partner request status email", "error", st.error());
  }
}

}  // namespace partners
