// The SES transport: version 1 (query interface, XML answers) for templated, multi-recipient and
// bulk sends and the template list; version 2 (JSON) for sends with a sender name, reply-to,
// headers or attachments. Both are plain HTTPS calls signed with Signature Version 4.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "AWSHelpers/aws_config.h"
#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/sigv4.h"
#include "AWSHelpers/transport.h"
#include "base/clock.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"
#include "observability/metrics/metrics.h"

namespace messaging {
namespace {

// Turns send requests into signed HTTPS POSTs to SES, and the answers into a status, a counter
// tick and log lines. Template data given as a JSON object is serialised first; a send then goes
// either as form parameters through callV1 or as a JSON body through sendEmailTemplateV2, and both
// meet in signedCall. Clients, several settings and the template list are loaded on first use and
// kept in one mutex-guarded state, so a changed environment variable goes unseen for a kept value
// until the state is reset.
constexpr std::string_view kDefaultSenderEmail = "no-reply@pellimore.app";
constexpr std::string_view kDefaultSenderName = "Pellimore No Reply";
constexpr auto kTemplateListMaxAge = std::chrono::seconds(900);
constexpr std::string_view kSESVersion = "2010-12-01";

// An unset variable and one set to nothing both come back as "", so callers have a single case to
// test. The text is copied, so it does not depend on the environment's own storage.
std::string sesSetting(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string(v);
}

// The cast to unsigned char is needed because std::isspace is undefined for negative values, which
// bytes of UTF-8 text can have where char is signed. Text of only spaces becomes "".
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Not changed once it is in the state, which holds it as a pointer to const. A caller can
// therefore keep using its client after the lock is released or the state is reset.
struct SESClient {
  std::shared_ptr<const AWSHelpers::AWSConfig> config;
  std::string endpoint;  // scheme://host[:port], no trailing slash
};

struct TemplateList {
  std::vector<std::string> names;
  base::TimePoint loadedAt;
};

// mu guards every other field and is not recursive, so code that holds it must not call a function
// that takes it, such as getSourceAddress or configurationSetName. An empty optional or null
// pointer means "not loaded yet", which differs from a loaded empty value: configurationSet may
// hold "" and is then not read again.
struct TransportState {
  std::mutex mu;
  std::optional<bool> useSES;
  std::shared_ptr<const SESClient> v1, v2;
  std::optional<std::string> source;  // the default sender mailbox
  std::optional<std::string> configurationSet;
  std::shared_ptr<const TemplateList> templates;  // null: not loaded
};

// The static is built on the first call, which C++ guards against racing threads, so no caller
// depends on the order in which globals are initialised.
TransportState& state() {
  static TransportState s;
  return s;
}

// Endpoints are settings so that tests can point them at local servers; empty means the service.
base::Result<std::shared_ptr<const SESClient>> getClient(bool v2) {
  // Both versions take this path and differ only in the slot and the setting they use. The lock
  // stays held while the configuration loads, so threads that race on the first call wait and
  // share one client. A failed load leaves the slot empty, and the next call tries again.
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto& kept = v2 ? s.v2 : s.v1;
  if (kept) return kept;
  auto cfg = AWSHelpers::loadConfig();
  if (!cfg) return base::Fail(cfg.error());
  auto c = std::make_shared<SESClient>();
  c->config = *cfg;
  c->endpoint = sesSetting(v2 ? "FB_SESV2_ENDPOINT" : "FB_SES_ENDPOINT");
  // The trailing slashes are cut right after this because signedCall appends a path that starts
  // with '/'. With one left on, the URL would hold a double slash while the signed path holds a
  // single one.
  if (c->endpoint.empty()) c->endpoint = fmt::format("https://email.{}.amazonaws.com", (*cfg)->region);
  while (c->endpoint.ends_with('/')) c->endpoint.pop_back();
  // kept refers to the slot inside the shared state, so the copy that is returned has to be made
  // while the lock is still held.
  kept = std::move(c);
  return kept;
}

base::Result<std::shared_ptr<const SESClient>> getSESClient() { return getClient(false); }
base::Result<std::shared_ptr<const SESClient>> getSESv2Client() { return getClient(true); }

std::string senderEmailAddress() {
  std::string a = sesSetting("SES_SENDER_EMAIL");
  return a.empty() ? std::string(kDefaultSenderEmail) : a;
}

// Only the default mailbox is kept. One with a display name is put together anew at each call, so
// a changed SES_SENDER_EMAIL reaches named senders at once but the default sender only after a
// reset.
std::string getSourceAddress() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.source) s.source = mailbox(kDefaultSenderName, senderEmailAddress());
  return *s.source;
}

std::string sourceAddressNamed(const std::string& displayName) {
  if (displayName.empty()) return getSourceAddress();
  return mailbox(displayName, senderEmailAddress());
}

// A setting made only of spaces trims to "" and so counts as no configuration set.
std::string configurationSetName() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.configurationSet) s.configurationSet = trim(sesSetting("SES_CONFIGURATION_SET"));
  return *s.configurationSet;
}

// ---- Counter and log lines ----------------------------------------------------------------
const metrics::Counter* getEmailSendCounter() {
  // A failed creation is kept as well: it is logged once, and from then on the function returns
  // null without trying again. Callers must therefore check the pointer.
  static const std::optional<metrics::Counter> counter = []() -> std::optional<metrics::Counter> {
    auto made = metrics::GetMeter("foodbank/email").Int64Counter("email.ses_send", "SES send attempts, by template and outcome");
    if (!made) {
      logging::Error(logging::Context::Background(), "Amazon SES: could not create the send counter", "module", "ses", "error", made.error());
      return std::nullopt;
    }
    return *made;
  }();
  return counter ? &*counter : nullptr;
}

// A null err means accepted. The counter goes up by one per call whatever the number of
// recipients, so a send to 5 people counts as 1 and the 5 shows only in the log line.
void recordSendWithAttachments(const std::string& templateName, int64_t recipients, const std::string& messageID,
                               const base::Error* err, int64_t attachmentCount, int64_t attachmentBytes) {
  if (const auto* c = getEmailSendCounter()) {
    c->Add(1, {{"template", templateName}, {"outcome", err != nullptr ? "rejected" : "accepted"}});
  }
  if (err != nullptr) {
    logging::Error(logging::Context::Background(), "Amazon SES: send rejected", "module", "ses", "ses_template", templateName, "recipients",
                   recipients, "configuration_set", configurationSetName(), "error", *err);
    return;
  }
  if (attachmentCount > 0) {
    logging::Info(logging::Context::Background(), "Amazon SES: send accepted by SES", "module", "ses", "ses_template", templateName,
                  "recipients", recipients, "ses_message_id", messageID, "configuration_set", configurationSetName(),
                  "attachments", attachmentCount, "attachment_bytes", attachmentBytes);
  } else {
    logging::Info(logging::Context::Background(), "Amazon SES: send accepted by SES", "module", "ses", "ses_template", templateName,
                  "recipients", recipients, "ses_message_id", messageID, "configuration_set", configurationSetName());
  }
}

void recordSend(const std::string& templateName, int64_t recipients, const std::string& messageID,
                const base::Error* err) {
  recordSendWithAttachments(templateName, recipients, messageID, err, 0, 0);
}

struct BulkStatus {
  std::string status, messageID, error;
};

// An accepted bulk call can still contain rejected destinations, so each gets its own line here.
// Anything but the exact text "Success", an empty status included, is logged as an error. The
// counter is left alone because recordSend has already counted the call.
void recordBulkSendStatuses(const std::string& templateName, const std::vector<BulkStatus>& statuses) {
  for (const auto& st : statuses) {
    if (st.status == "Success") {
      logging::Info(logging::Context::Background(), "Amazon SES: bulk destination accepted by SES", "module", "ses", "ses_template",
                    templateName, "ses_message_id", st.messageID, "configuration_set", configurationSetName());
    } else {
      logging::Error(logging::Context::Background(), "Amazon SES: bulk destination rejected", "module", "ses", "ses_template", templateName,
                     "ses_message_id", st.messageID, "ses_status", st.status, "reason", st.error);
    }
  }
}

// ---- Signed calls -------------------------------------------------------------------------
base::Result<AWSHelpers::internal::HTTPResponse> signedCall(const SESClient& c, const std::string& method,
                                                            const std::string& path, const std::string& body,
                                                            const std::string& contentType) {
  // Credentials are asked for at each call and not stored in the client, so a failure here affects
  // this call only and the client stays usable.
  auto creds = c.config->credentials->Retrieve();
  if (!creds) return base::Fail(creds.error());
  std::string_view ep = c.endpoint;
  auto p = ep.find("://");
  // The host is what follows the scheme: with https the marker is found at 5, so the host starts
  // at 8. A port stays part of it, since the Host header carries the port too and the signature
  // covers that header.
  std::string host(p == std::string_view::npos ? ep : ep.substr(p + 3));
  const std::string amzDate = AWSHelpers::AmzDate(std::chrono::system_clock::now());
  // The hash must cover the very bytes that are sent, so body may not be altered between here and
  // Send.
  const std::string payloadHash = AWSHelpers::SHA256Hex(body);
  AWSHelpers::SignInput in{.method = method, .canonicalURI = path, .headers = {}, .payloadHash = payloadHash};
  // The names are lower case and in alphabetical order, as the canonical request of Signature
  // Version 4 lists them. Keep to that when adding a header.
  in.headers.emplace_back("content-type", contentType);
  in.headers.emplace_back("host", host);
  in.headers.emplace_back("x-amz-date", amzDate);
  // Temporary credentials work only together with their session token, and the token has to be in
  // the list before SignV4 runs to be covered by the signature.
  if (!creds->sessionToken.empty()) in.headers.emplace_back("x-amz-security-token", creds->sessionToken);
  // "ses" is the service name in the signing scope for both API versions; the version shows only
  // in the path and the body.
  auto sig = AWSHelpers::SignV4(in, *creds, c.config->region, "ses", amzDate);
  AWSHelpers::internal::HTTPRequest req{.method = method, .url = c.endpoint + path, .body = body};
  // The host takes part in the signature but is not copied, so the one sent has to come from the
  // URL. The other signed headers must go out unchanged, or the service works out a different
  // signature and refuses the call. Authorization is added last because it holds the result of the
  // signing.
  for (const auto& h : in.headers) {
    if (h.first != "host") req.headers.push_back(h);
  }
  req.headers.emplace_back("Authorization", sig.authorization);
  req.timeout = std::chrono::seconds(30);
  return AWSHelpers::internal::Send(req);
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Keys and values are both encoded, so an '&' or '=' inside template data cannot split a pair. For
// example, Action with ListTemplates and MaxItems with 50 give Action=ListTemplates&MaxItems=50.
std::string formEncode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += AWSHelpers::URIEncode(k, true) + "=" + AWSHelpers::URIEncode(v, true);
  }
  return out;
}

// One version 1 action; the XML answer on success, the service's error otherwise.
base::Result<std::string> callV1(const SESClient& c, const std::string& action, Params params) {
  // Action and Version are added here for every call, so callers pass only the parameters of their
  // own action.
  params.insert(params.begin(), {{"Action", action}, {"Version", std::string(kSESVersion)}});
  auto resp = signedCall(c, "POST", "/", formEncode(params), "application/x-www-form-urlencoded; charset=utf-8");
  if (!resp) return base::Fail(resp.error().Wrap(fmt::format("operation error SES: {}, ", action)));
  if (resp->status >= 200 && resp->status < 300) return std::move(resp->body);
  // An error body without these elements still yields a usable error, with "UnknownError" as the
  // code and no message. The HTTP status is also stored as the error's numeric code.
  auto codes = AWSHelpers::XMLValues(resp->body, "Code");
  auto messages = AWSHelpers::XMLValues(resp->body, "Message");
  return base::Fail(fmt::format("operation error SES: {}, https response error StatusCode: {}, api error {}: {}", action,
                                resp->status, codes.empty() ? "UnknownError" : codes[0],
                                messages.empty() ? "" : messages[0]),
                    "ses", static_cast<int>(resp->status));
}

void addList(Params& p, const std::string& prefix, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) p.emplace_back(fmt::format("{}.member.{}", prefix, i + 1), values[i]);
}

void addConfigurationSet(Params& p) {
  if (auto cs = configurationSetName(); !cs.empty()) p.emplace_back("ConfigurationSetName", cs);
}

// A missing element and an empty one both give "", so callers cannot tell them apart; the paging
// loop in GetEmailTemplates ends on either.
std::string firstXML(const std::string& xml, std::string_view element) {
  auto v = AWSHelpers::XMLValues(xml, element);
  return v.empty() ? std::string{} : v[0];
}

// Base64 makes 4 characters of every started group of 3 bytes: 4 raw bytes need 4 * ((4 + 2) / 3)
// = 8. EVP_EncodeBlock also writes a closing NUL that its return value leaves out; it lands on the
// string's own terminator.
std::string base64Text(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// dump throws when a string is not valid UTF-8. Catching it here turns bad template data into an
// ordinary failure that the senders can return.
base::Result<std::string> marshal(const nlohmann::ordered_json& obj) {
  try {
    return obj.dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
}

// recipients serves only the log line; the addresses themselves are already in destination. A
// client that cannot be built returns before anything is recorded, while from callV1 on each
// outcome is recorded once.
base::Status sendTemplated(const Params& destination, int64_t recipients, const std::string& templateName,
                           const std::string& jsonData) {
  auto c = getSESClient();
  if (!c) return base::Fail(c.error());
  Params p = destination;
  p.emplace_back("Source", getSourceAddress());
  p.emplace_back("Template", templateName);
  p.emplace_back("TemplateData", jsonData);
  addConfigurationSet(p);
  auto resp = callV1(**c, "SendTemplatedEmail", std::move(p));
  if (!resp) {
    recordSend(templateName, recipients, "", &resp.error());
    return base::Fail(resp.error());
  }
  recordSend(templateName, recipients, firstXML(*resp, "MessageId"), nullptr);
  return {};
}

base::Status sendEmailTemplateV2(const std::string& senderName, const std::string& name,
                                 const std::string& emailAddress, const std::string& templateName,
                                 const std::string& replyTo, const std::string& jsonData,
                                 const std::vector<EmailAttachment>& attachments,
                                 const std::vector<EmailHeader>& headers);

}  // namespace

// ---- Public operations --------------------------------------------------------------------
bool IsUsingAmazonSES() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Only "true" and "1" switch SES on, ignoring letter case: "TRUE" does, while "yes", " true"
  // with its space and an unset variable do not.
  if (!s.useSES) {
    std::string v = sesSetting("UseAmazonSES");
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    s.useSES = v == "true" || v == "1";
  }
  return *s.useSES;
}

namespace {
// The age has to exceed the limit, so a list exactly 900 seconds old still counts as fresh. A null
// list must be tested first, as it has no load time.
bool templateCacheIsStale(const std::shared_ptr<const TemplateList>& t) {
  return !t || base::Now() - t->loadedAt > kTemplateListMaxAge;
}
// Copies the pointer under the lock, after which the list can be searched without it: a refresh
// swaps in a new list and leaves the old one untouched for whoever still holds it.
std::shared_ptr<const TemplateList> currentTemplates() {
  std::lock_guard lock(state().mu);
  return state().templates;
}
}  // namespace

bool IsTemplateInSES(const std::string& name) {
  auto list = currentTemplates();
  // No lock is held across the refresh, so two threads that both find the list stale may both
  // fetch it, and the one that stores last wins.
  if (templateCacheIsStale(list)) {
    if (auto names = GetEmailTemplates(); !names) {
      logging::Error(logging::Context::Background(), "Amazon SES: could not load the template list; treating every template as missing", "module",
                     "ses", "ses_template", name, "error", names.error());
      // An outdated list is not used as a fallback: when the refresh fails, even a template known
      // before is reported as missing.
      return false;
    }
    // list still points to the old copy, so it is read again. It can be null even now if an upload
    // or a reset cleared the state in between.
    list = currentTemplates();
    if (!list) return false;
  }
  if (std::find(list->names.begin(), list->names.end(), name) != list->names.end()) return true;
  logging::Error(logging::Context::Background(), "Amazon SES: template not found; nothing will be sent for it", "module", "ses", "ses_template",
                 name, "known_template_count", static_cast<int64_t>(list->names.size()));
  return false;
}

base::Result<std::vector<std::string>> GetEmailTemplates() {
  // Asks the service at every call without looking at the kept list; IsTemplateInSES decides when
  // that is needed.
  auto c = getSESClient();
  if (!c) return base::Fail(c.error());
  std::vector<std::string> names;
  std::string next;
  // SES hands out the list in pages of up to 50, so 120 templates take at least three calls. An
  // empty token marks the last page. A failure on any page drops the names gathered so far and
  // leaves the kept list as it was.
  for (;;) {
    Params p{{"MaxItems", "50"}};
    if (!next.empty()) p.emplace_back("NextToken", next);
    auto resp = callV1(**c, "ListTemplates", std::move(p));
    if (!resp) return base::Fail(resp.error());
    for (auto& n : AWSHelpers::XMLValues(*resp, "Name")) names.push_back(std::move(n));
    next = firstXML(*resp, "NextToken");
    if (next.empty()) break;
  }
  auto list = std::make_shared<TemplateList>(TemplateList{names, base::Now()});
  // Taken only after the last network call. Holding it earlier would make other threads wait for
  // SES, and getSESClient and callV1's callers would meet a mutex already in use.
  std::lock_guard lock(state().mu);
  state().templates = std::move(list);
  return names;
}

base::Status UploadEmailTemplate(const std::string& name, const std::string& html, const std::string& subject,
                                 const std::string& text) {
  auto c = getSESClient();
  if (!c) return base::Fail(c.error());
  Params p{{"Template.TemplateName", name}, {"Template.SubjectPart", subject}, {"Template.HtmlPart", html},
           {"Template.TextPart", text}};
  // CreateTemplate only adds: SES answers with an error if the name is already taken, and the kept
  // list then stays in place.
  auto resp = callV1(**c, "CreateTemplate", std::move(p));
  if (!resp) return base::Fail(resp.error());
  std::lock_guard lock(state().mu);
  // Without this the new name could go unfound until the kept list ages out, up to 15 minutes
  // later. Clearing the list makes the next IsTemplateInSES load it again.
  state().templates.reset();
  return {};
}

base::Status SendEmailTemplate(const std::string& name, const std::string& emailAddress,
                               const std::string& templateName, const std::string& jsonData) {
  Params dest;
  addList(dest, "Destination.ToAddresses", {mailbox(name, emailAddress)});
  return sendTemplated(dest, 1, templateName, jsonData);
}

base::Status SendEmailTemplateJSON(const std::string& name, const std::string& emailAddress,
                                   const std::string& templateName, const nlohmann::ordered_json& obj) {
  auto data = marshal(obj);
  // Data that cannot be serialised ends here, before any call to SES, so it shows in this log line
  // but not in the send counter.
  if (!data) {
    FB_PLAIN("Amazon SES: Error marshalling email template data. Error: {}", data.error().message);
    return base::Fail(data.error());
  }
  return SendEmailTemplate(name, emailAddress, templateName, *data);
}

base::Status MultiSendEmailTemplateJSON(const std::vector<std::string>& toAddresses, const std::string& templateName,
                                        const nlohmann::ordered_json& obj, const std::vector<std::string>& ccAddresses) {
  auto data = marshal(obj);
  if (!data) {
    FB_PLAIN("Amazon SES: Error marshalling email template data. Error: {}", data.error().message);
    return base::Fail(data.error());
  }
  Params dest;
  // The addresses go in as given, not through mailbox, so a display name must already be part of
  // the string. To and Cc are added up for the log: 2 and 1 make 3 recipients.
  addList(dest, "Destination.ToAddresses", toAddresses);
  addList(dest, "Destination.CcAddresses", ccAddresses);
  return sendTemplated(dest, static_cast<int64_t>(toAddresses.size() + ccAddresses.size()), templateName, *data);
}

base::Status BulkSendEmailTemplateJSON(const std::string& templateName, const std::optional<nlohmann::ordered_json>& defaultData,
                                       const std::vector<BulkEmailDestination>& destinations) {
  auto c = getSESClient();
  if (!c) return base::Fail(c.error());
  std::string defaultJSON;
  if (defaultData) {
    auto d = marshal(*defaultData);
    if (!d) {
      FB_PLAIN("Amazon SES: Error marshalling bulk email template default data. Error: {}", d.error().message);
      return base::Fail(d.error());
    }
    defaultJSON = *d;
  }
  Params p{{"Source", getSourceAddress()}, {"Template", templateName}, {"DefaultTemplateData", defaultJSON}};
  for (size_t i = 0; i < destinations.size(); ++i) {
    const auto& d = destinations[i];
    // The first destination's first address thus becomes
    // Destinations.member.1.Destination.ToAddresses.member.1. ReplacementTemplateData is passed on
    // as text and is not serialised here, unlike defaultData.
    const std::string pre = fmt::format("Destinations.member.{}", i + 1);
    addList(p, pre + ".Destination.ToAddresses", d.ToAddresses);
    addList(p, pre + ".Destination.CcAddresses", d.CcAddresses);
    addList(p, pre + ".Destination.BccAddresses", d.BccAddresses);
    p.emplace_back(pre + ".ReplacementTemplateData", d.ReplacementTemplateData);
  }
  addConfigurationSet(p);
  auto resp = callV1(**c, "SendBulkTemplatedEmail", std::move(p));
  // Counts destinations and not addresses: one destination with three addresses is logged as 1.
  const auto recipients = static_cast<int64_t>(destinations.size());
  if (!resp) {
    recordSend(templateName, recipients, "", &resp.error());
    return base::Fail(resp.error());
  }
  recordSend(templateName, recipients, "", nullptr);
  // <Status><member><Status>..</Status><MessageId>..</MessageId><Error>..</Error></member>...
  std::vector<BulkStatus> statuses;
  size_t pos = 0;
  // Each entry is cut out before it is read, so one without an Error element cannot pick up the
  // text of the next. The search goes on from the closing tag, which does not match "<member>",
  // and an entry that is never closed ends the scan.
  while ((pos = resp->find("<member>", pos)) != std::string::npos) {
    size_t end = resp->find("</member>", pos);
    if (end == std::string::npos) break;
    std::string one = resp->substr(pos, end - pos);
    statuses.push_back({firstXML(one, "Status"), firstXML(one, "MessageId"), firstXML(one, "Error")});
    pos = end;
  }
  // Rejected destinations are only logged. The success returned below means that SES took the
  // call, not that it accepted every destination.
  recordBulkSendStatuses(templateName, statuses);
  return {};
}

namespace {
base::Status sendEmailTemplateV2(const std::string& senderName, const std::string& name,
                                 const std::string& emailAddress, const std::string& templateName,
                                 const std::string& replyTo, const std::string& jsonData,
                                 const std::vector<EmailAttachment>& attachments,
                                 const std::vector<EmailHeader>& headers) {
  auto c = getSESv2Client();
  if (!c) return base::Fail(c.error());
  // buildTemplateSendInput
  nlohmann::ordered_json tmpl{{"TemplateName", templateName}, {"TemplateData", jsonData}};
  nlohmann::ordered_json hs = nlohmann::ordered_json::array();
  for (const auto& h : headers) hs.push_back({{"Name", h.Name}, {"Value", h.Value}});
  // Headers is present even when it is an empty array, whereas Attachments is added only when
  // there is at least one.
  tmpl["Headers"] = std::move(hs);
  if (!attachments.empty()) {
    nlohmann::ordered_json as = nlohmann::ordered_json::array();
    for (const auto& a : attachments) {
      as.push_back({{"FileName", a.FileName},
                    {"RawContent", base64Text(a.Content)},
                    {"ContentType", a.ContentType},
                    {"ContentDisposition", "ATTACHMENT"},
                    {"ContentTransferEncoding", "BASE64"}});
    }
    tmpl["Attachments"] = std::move(as);
  }
  // In these brace lists, pairs that start with a string become objects, while the single value in
  // {mailbox(...)} becomes an array of one, the form ToAddresses needs. The same holds for
  // {replyTo} below.
  nlohmann::ordered_json body{{"FromEmailAddress", sourceAddressNamed(senderName)},
                      {"Destination", {{"ToAddresses", {mailbox(name, emailAddress)}}}},
                      {"Content", {{"Template", std::move(tmpl)}}}};
  if (!replyTo.empty()) body["ReplyToAddresses"] = {replyTo};
  if (auto cs = configurationSetName(); !cs.empty()) body["ConfigurationSetName"] = cs;

  const int64_t count = static_cast<int64_t>(attachments.size());
  const int64_t bytes = TotalAttachmentBytes(attachments);
  auto resp = signedCall(**c, "POST", "/v2/email/outbound-emails", body.dump(), "application/json");
  // Starts as a failure and is set by each branch below, so a transport error, a refusal and a
  // success all meet in one place where the send is recorded once.
  base::Result<std::string> messageID = base::Fail("", "ses");
  if (!resp) {
    messageID = base::Fail(resp.error().Wrap("operation error SESv2: SendEmail, "));
  } else if (resp->status < 200 || resp->status >= 300) {
    std::string code = resp->Header("x-amzn-errortype"), message;
    // A body that is not a JSON object leaves message empty, and the error still carries the
    // status and code. Both spellings of the key are tried, lower case first.
    try {
      auto j = nlohmann::ordered_json::parse(resp->body);
      message = j.value("message", j.value("Message", std::string{}));
    } catch (const std::exception&) {
    }
    // The header may carry more after a colon; "BadRequestException:extra" is cut to
    // "BadRequestException".
    if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
    messageID = base::Fail(fmt::format("operation error SESv2: SendEmail, https response error StatusCode: {}, api "
                                       "error {}: {}",
                                       resp->status, code.empty() ? "UnknownError" : code, message),
                           "ses", static_cast<int>(resp->status));
  } else {
    // A 2xx answer counts as accepted even if its body cannot be parsed; only the ID is then
    // blank. Reporting a failure here could lead a caller to send the same mail twice.
    std::string id;
    try {
      id = nlohmann::ordered_json::parse(resp->body).value("MessageId", std::string{});
    } catch (const std::exception&) {
    }
    messageID = id;
  }
  if (!messageID) {
    recordSendWithAttachments(templateName, 1, "", &messageID.error(), count, bytes);
    return base::Fail(messageID.error());
  }
  recordSendWithAttachments(templateName, 1, *messageID, nullptr, count, bytes);
  return {};
}

base::Status v2Marshalled(const std::string& senderName, const std::string& name, const std::string& emailAddress,
                          const std::string& templateName, const std::string& replyTo, const nlohmann::ordered_json& obj,
                          const std::vector<EmailAttachment>& attachments, const std::vector<EmailHeader>& headers) {
  // An empty senderName is passed through and makes sourceAddressNamed choose the default sender.
  auto data = marshal(obj);
  if (!data) {
    FB_PLAIN("Amazon SESv2: Error marshalling email template data. Error: {}", data.error().message);
    return base::Fail(data.error());
  }
  return sendEmailTemplateV2(senderName, name, emailAddress, templateName, replyTo, *data, attachments, headers);
}
}  // namespace

base::Status SendEmailTemplateV2JSON(const std::string& name, const std::string& emailAddress,
                                     const std::string& templateName, const nlohmann::ordered_json& obj,
                                     const std::vector<EmailHeader>& headers) {
  // The empty reply-to keeps ReplyToAddresses out of the body.
  return SendEmailTemplateV2JSONWithReplyTo(name, emailAddress, templateName, "", obj, headers);
}

base::Status SendEmailTemplateV2JSONWithReplyTo(const std::string& name, const std::string& emailAddress,
                                                const std::string& templateName, const std::string& replyTo,
                                                const nlohmann::ordered_json& obj, const std::vector<EmailHeader>& headers) {
  return SendEmailTemplateV2JSONWithAttachments(name, emailAddress, templateName, replyTo, obj, {}, headers);
}

base::Status SendEmailTemplateV2JSONWithAttachments(const std::string& name, const std::string& emailAddress,
                                                    const std::string& templateName, const std::string& replyTo,
                                                    const nlohmann::ordered_json& obj,
                                                    const std::vector<EmailAttachment>& attachments,
                                                    const std::vector<EmailHeader>& headers) {
  return v2Marshalled("", name, emailAddress, templateName, replyTo, obj, attachments, headers);
}

base::Status SendEmailTemplateV2JSONWithSender(const std::string& senderName, const std::string& name,
                                               const std::string& emailAddress, const std::string& templateName,
                                               const std::string& replyTo, const nlohmann::ordered_json& obj,
                                               const std::vector<EmailHeader>& headers) {
  return v2Marshalled(senderName, name, emailAddress, templateName, replyTo, obj, {}, headers);
}

std::vector<EmailHeader> UnsubscribeHeaders(const std::string& unsubscribeURL) {
  // List-Unsubscribe takes its URL in angle brackets. The second header tells mail clients that a
  // POST to that URL unsubscribes in one step, so the URL has to accept one. It is inserted as
  // given, without encoding.
  return {{"List-Unsubscribe", "<" + unsubscribeURL + ">"}, {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"}};
}

// content holds the raw bytes; base64 is applied only when the request is built. Passing it with
// std::move spares a copy of the file.
EmailAttachment PDFAttachment(const std::string& fileName, std::string content) {
  return EmailAttachment{fileName, std::move(content), "application/pdf"};
}

// Sums the raw sizes before encoding: 3000 bytes count as 3000, though they travel as 4000 base64
// characters.
int64_t TotalAttachmentBytes(const std::vector<EmailAttachment>& attachments) {
  int64_t n = 0;
  for (const auto& a : attachments) n += static_cast<int64_t>(a.Content.size());
  return n;
}

namespace internal {
void resetSMTPForTest();
void ResetTransportForTest() {
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Every kept value is cleared so that the next use reads the environment again. A field added
    // to TransportState needs its own line here, or its value carries over into the next test.
    s.useSES.reset();
    s.v1.reset();
    s.v2.reset();
    s.source.reset();
    s.configurationSet.reset();
    s.templates.reset();
  }
  // Called after the inner block has released the mutex, so nothing in it runs under this lock.
  resetSMTPForTest();
}
}  // namespace internal

}  // namespace messaging
