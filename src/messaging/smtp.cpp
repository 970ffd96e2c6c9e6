// The SMTP dialer on libcurl: implicit TLS on port 465, STARTTLS when offered elsewhere, AUTH
// (CRAM-MD5, else PLAIN, else LOGIN) when offered. Certificates are always verified, and the
// password never crosses an unencrypted connection except to a server on this machine.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "messaging/email_transport.h"
#include "base/fiber.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

// Reads SMTP settings from environment variables once, keeps the resulting dialer and sender
// address in one mutex-guarded object, and sends messages through libcurl. DialAndSend uses a new
// curl handle for one message, while SMTPConnection keeps its handle between messages; both pass
// through sendOnHandle, which sets the options and performs the transfer. A failed transfer
// returns an error of kind "smtp" with the curl code, and IsDialFailure reads that pair. The
// sender address is empty until GetEmailDialer has succeeded.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string(v);
}

// mu guards both other fields. They are filled in the same locked section, so a reader under the
// lock sees a dialer together with its sender.
struct DialerState {
  std::mutex mu;
  std::optional<EmailDialer> dialer;
  std::string sender;
};

DialerState& dstate() {
  static DialerState s;
  return s;
}

// A host that resolves only to loopback addresses.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup counts as not loopback, which leads sendOnHandle to the stricter TLS setting.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool all = true;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) all = false;
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) all = false;
    } else {
      all = false;
    }
  }
  freeaddrinfo(res);
  return all;
}

// pos never exceeds data.size(), because readBody advances it by at most what is left; the
// subtraction there relies on this.
struct Upload {
  std::string data;
  size_t pos = 0;
};

// libcurl calls this repeatedly until it returns 0, which marks the end of the message. With 40000
// bytes and room for 16384, the calls return 16384, 16384, 7232 and then 0.
size_t readBody(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t room = size * n;
  size_t left = u->data.size() - u->pos;
  size_t take = std::min(room, left);
  std::memcpy(buf, u->data.data() + u->pos, take);
  u->pos += take;
  return take;
}

struct SmtpSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct SmtpEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

// The lock is held throughout, so two first callers cannot both build a dialer. Only success is
// cached: after a missing variable or bad port, the next call reads the environment again.
std::optional<EmailDialer> GetEmailDialer() {
  auto& s = dstate();
  std::lock_guard lock(s.mu);
  if (s.dialer) return s.dialer;
  FB_PLAIN("Createing new email dialer!");
  // The order fixes the indexes used below: 0 host, 1 password, 2 username, 3 port.
  const char* names[] = {"OstrevanSMTPHost", "OstrevanSMTPPassword", "OstrevanSMTPUsername", "OstrevanSMTPPort"};
  std::string values[4];
  for (int i = 0; i < 4; ++i) {
    values[i] = env(names[i]);
    if (values[i].empty()) {
      FB_PLAIN("env variable {} is not set", names[i]);
      return std::nullopt;
    }
  }
  int port = 0;
  const std::string& portText = values[3];
  // At most nine characters keeps the value within int for atoi; 999999999 fits, whereas
  // 9999999999 would overflow.
  bool ok = !portText.empty() && portText.size() < 10;
  // One leading sign is skipped before the digit check, so "+587" gives 587. A lone "+" leaves
  // start equal to the size and is refused.
  size_t start = (portText[0] == '+' || portText[0] == '-') ? 1 : 0;
  if (start == portText.size()) ok = false;
  for (size_t i = start; ok && i < portText.size(); ++i) ok = std::isdigit(static_cast<unsigned char>(portText[i]));
  if (ok) port = std::atoi(portText.c_str());
  if (!ok) {
    FB_PLAIN("smtp port {} is not a valid number", portText);
    return std::nullopt;
  }
  // Port 465 selects implicit TLS; 587, for example, leaves it false and sendOnHandle then relies
  // on STARTTLS.
  s.dialer = EmailDialer{values[0], port, values[2], values[1], port == 465};
  s.sender = env("OstrevanSMTPSenderAddress");
  if (s.sender.empty()) s.sender = values[2];
  FB_PLAIN("Sending emails with address {}", s.sender);
  return s.dialer;
}

std::string senderAddr() {
  std::lock_guard lock(dstate().mu);
  return dstate().sender;
}

namespace {

// Sets every option of one message on the handle and sends it. On a handle that already carried a
// message, libcurl reuses its open connection: no new connect, TLS or AUTH.
base::Status sendOnHandle(CURL* c, const EmailDialer& d, const SMTPMessage& m) {
  // To, Cc and Bcc are merged into one envelope list, since SMTP delivers to the envelope
  // recipients and not to the headers.
  std::vector<std::string> rcpts;
  for (const auto* list : {&m.to, &m.cc, &m.bcc}) {
    for (const auto& a : *list) rcpts.push_back(addressOf(a));
  }
  if (rcpts.empty()) return base::Fail("no recipients", "smtp");

  const bool loopback = isLoopbackHost(d.host);
  const std::string url = fmt::format("{}://{}:{}", d.implicitTLS ? "smtps" : "smtp", d.host, d.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // This limit covers the whole transfer, including the connect phase that has its own limit of 10
  // seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 120000L);
  // Upgrade with STARTTLS when offered; a server elsewhere must offer it, so that the password and
  // the mail never travel in the clear.
  if (!d.implicitTLS) curl_easy_setopt(c, CURLOPT_USE_SSL, loopback ? static_cast<long>(CURLUSESSL_TRY)
                                                                    : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl copies string options, so ca may go out of scope here. Without the variable, libcurl's
  // default CA store applies.
  if (auto ca = env("OstrevanSMTPCAFile"); !ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, d.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, d.password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
  const std::string from = "<" + addressOf(m.from) + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, SmtpSlistFree> list;
  // The append returns the list head, so ownership is released first; otherwise reset would free
  // the very list it is given. The first pass appends to null, which starts a new list.
  for (const auto& r : rcpts) list.reset(curl_slist_append(list.release(), ("<" + r + ">").c_str()));
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list.get());
  // libcurl stores only the pointers to up, list and errbuf, so all three must stay alive until
  // the transfer returns.
  Upload up{WriteMIMEMessage(m), 0};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = base::fiber::Blocking([&] { return curl_easy_perform(c); });  // off the loop
  // The options point at this call's buffers; none may outlive it.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // errbuf may be empty even on failure, in which case the separator is dropped too. rc travels
    // as the error code for IsDialFailure.
    return base::Fail(fmt::format("smtp: {}{}{}", curl_easy_strerror(rc), errbuf[0] != 0 ? ": " : "", errbuf), "smtp",
                      rc);
  }
  return {};
}

}  // namespace

// The kind is checked first because the code is a CURLcode only in errors made by this sender.
// Codes outside the list, such as CURLE_SEND_ERROR, give false.
bool IsDialFailure(const base::Error& e) {
  if (e.kind != "smtp") return false;
  switch (static_cast<CURLcode>(e.code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_LOGIN_DENIED:
    case CURLE_SSL_CACERT_BADFILE: return true;
    default: return false;
  }
}

// The handle is freed on return, which also ends its connection, so every call connects and logs
// in anew.
base::Status DialAndSend(const EmailDialer& d, const SMTPMessage& m) {
  std::unique_ptr<CURL, SmtpEasyFree> c(curl_easy_init());
  if (!c) return base::Fail("curl: cannot create a handle", "smtp");
  return sendOnHandle(c.get(), d, m);
}

// handle is null before the first Send and again after Close.
struct SMTPConnection::Impl {
  EmailDialer dialer;
  std::unique_ptr<CURL, SmtpEasyFree> handle;
};

SMTPConnection::SMTPConnection(EmailDialer d) : impl_(std::make_unique<Impl>()) { impl_->dialer = std::move(d); }
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
SMTPConnection::~SMTPConnection() = default;

// Creates the handle on demand, so sending after Close opens a new connection. There is no lock,
// and a curl handle must not be used by two threads at once.
base::Status SMTPConnection::Send(const SMTPMessage& m) {
  if (!impl_->handle) impl_->handle.reset(curl_easy_init());
  if (!impl_->handle) return base::Fail("curl: cannot create a handle", "smtp");
  return sendOnHandle(impl_->handle.get(), impl_->dialer, m);
}

// Cleaning up the handle sends QUIT and closes the connection.
void SMTPConnection::Close() { impl_->handle.reset(); }

namespace internal {
// Clears both fields so that the next GetEmailDialer call reads the environment again.
void resetSMTPForTest() {
  std::lock_guard lock(dstate().mu);
  dstate().dialer.reset();
  dstate().sender.clear();
}
}  // namespace internal

}  // namespace messaging
