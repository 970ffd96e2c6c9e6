#pragma once
// The one way out for every e-mail of the system: Amazon SES with stored templates (version 1 for
// single, multi-recipient and bulk sends; version 2 for sender names, reply-to, headers and
// attachments), or one SMTP server with HTML body files rendered from templates/<Name>.html.
//
// A sender whose kind has both forms uses SES exactly when IsUsingAmazonSES() and then
// IsTemplateInSES(template) answer true, and SMTP otherwise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace messaging {

struct EmailHeader {
  std::string Name;
  std::string Value;
};

struct EmailAttachment {
  std::string FileName;
  std::string Content;  // raw bytes
  std::string ContentType;
};

// One destination of a version 1 bulk send: addresses (bare or ready mailboxes) and its own data.
struct BulkEmailDestination {
  std::vector<std::string> ToAddresses;
  std::vector<std::string> CcAddresses;
  std::vector<std::string> BccAddresses;
  std::string ReplacementTemplateData;  // JSON text
};

// ---- Mailboxes -----------------------------------------------------------------------------
// RFC 5322 mailbox: "name" <address>; a name that is not plain ASCII becomes an RFC 2047 encoded
// word. CR and LF are removed from both parts so that user text cannot add header lines. An empty
// name gives "<address>".
std::string mailbox(std::string_view name, std::string_view address);
// The same for SMTP headers: an empty name gives the bare address.
std::string smtpMailbox(std::string_view name, std::string_view address);

// ---- SES -----------------------------------------------------------------------------------
bool IsUsingAmazonSES();
bool IsTemplateInSES(const std::string& name);
base::Result<std::vector<std::string>> GetEmailTemplates();
base::Status UploadEmailTemplate(const std::string& name, const std::string& html, const std::string& subject,
                                 const std::string& text);

base::Status SendEmailTemplate(const std::string& name, const std::string& emailAddress,
                               const std::string& templateName, const std::string& jsonData);
base::Status SendEmailTemplateJSON(const std::string& name, const std::string& emailAddress,
                                   const std::string& templateName, const nlohmann::ordered_json& obj);
base::Status MultiSendEmailTemplateJSON(const std::vector<std::string>& toAddresses, const std::string& templateName,
                                        const nlohmann::ordered_json& obj, const std::vector<std::string>& ccAddresses);
// defaultData absent: SES receives an empty default.
base::Status BulkSendEmailTemplateJSON(const std::string& templateName, const std::optional<nlohmann::ordered_json>& defaultData,
                                       const std::vector<BulkEmailDestination>& destinations);

base::Status SendEmailTemplateV2JSON(const std::string& name, const std::string& emailAddress,
                                     const std::string& templateName, const nlohmann::ordered_json& obj,
                                     const std::vector<EmailHeader>& headers);
base::Status SendEmailTemplateV2JSONWithReplyTo(const std::string& name, const std::string& emailAddress,
                                                const std::string& templateName, const std::string& replyTo,
                                                const nlohmann::ordered_json& obj, const std::vector<EmailHeader>& headers);
base::Status SendEmailTemplateV2JSONWithAttachments(const std::string& name, const std::string& emailAddress,
                                                    const std::string& templateName, const std::string& replyTo,
                                                    const nlohmann::ordered_json& obj,
                                                    const std::vector<EmailAttachment>& attachments,
                                                    const std::vector<EmailHeader>& headers);
base::Status SendEmailTemplateV2JSONWithSender(const std::string& senderName, const std::string& name,
                                               const std::string& emailAddress, const std::string& templateName,
                                               const std::string& replyTo, const nlohmann::ordered_json& obj,
                                               const std::vector<EmailHeader>& headers);

// "List-Unsubscribe" <url> and "List-Unsubscribe-Post" One-Click, in this order.
std::vector<EmailHeader> UnsubscribeHeaders(const std::string& unsubscribeURL);
EmailAttachment PDFAttachment(const std::string& fileName, std::string content);
int64_t TotalAttachmentBytes(const std::vector<EmailAttachment>& attachments);

// ---- SMTP ----------------------------------------------------------------------------------
struct EmailDialer {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;  // never logged
  bool implicitTLS = false;  // port 465
};

// The kept dialer, or none (logged) while a setting is missing or the port is not a number.
std::optional<EmailDialer> GetEmailDialer();
// The SMTP sender address; set once GetEmailDialer has answered a dialer.
std::string senderAddr();

// One SMTP message as the senders build it. From/To/Cc/Reply-To are header values (mailboxes);
// Bcc addresses are envelope recipients only.
struct SMTPMessage {
  std::string from;  // mailbox
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string replyTo;
  std::string subject;
  // Extra headers after the subject, in this order (the one-click unsubscribe pair).
  std::vector<EmailHeader> headers;
  std::string html;
};

// The whole message as written on the wire (CRLF line ends, quoted-printable UTF-8 HTML body).
std::string WriteMIMEMessage(const SMTPMessage& m);
// The bare address inside a mailbox text ("Name <a@b>" gives "a@b").
std::string addressOf(std::string_view mailboxText);

// Opens one connection from the dialer, sends one message and closes.
base::Status DialAndSend(const EmailDialer& d, const SMTPMessage& m);

// True when a send failed as a dial does: the server could not be reached, or the TLS upgrade or
// the login failed, so the message never got to it.
bool IsDialFailure(const base::Error& e);

// One SMTP connection from the dialer that carries many messages, one after the other (the shift
// reminders). It connects, upgrades and authenticates at the first send and closes when destroyed
// or closed. Not for concurrent use.
class SMTPConnection {
 public:
  explicit SMTPConnection(EmailDialer d);
  ~SMTPConnection();
  SMTPConnection(const SMTPConnection&) = delete;
  SMTPConnection& operator=(const SMTPConnection&) = delete;
  base::Status Send(const SMTPMessage& m);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Renders templates/<file> (read and parsed at every call) with the data. Errors are kind
// "template.parse" or "template.render".
base::Result<std::string> RenderBodyTemplate(const std::string& file, const nlohmann::ordered_json& data);

namespace internal {
// Tests: forget every kept value (switch, clients, template list, dialer) so settings are read anew.
void ResetTransportForTest();
}  // namespace internal

}  // namespace messaging
