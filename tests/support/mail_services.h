/*
 * Runs the mail endpoints that messaging code sends to, and lets tests read what arrived. SMTPSink
 * and SESv2Emulator each start a node process through ChildProcess and wait until it can be
 * reached; if it does not come up in time their port stays or becomes 0, so ok() is to be checked
 * before use. FakeSESv1 answers inside the test process and keeps its calls under a mutex. The
 * environment helpers direct either this process or a separate server to these endpoints. Since
 * messaging settings are kept between sends, useSES also resets the transport after changing them.
 */
#pragma once
// The mail services that the e-mail, alert and push tests talk to, started by the tests on loopback
// ports: the SMTP sink and the SES version 2 emulator from node_modules, and a fake SES version 1
// that checks signatures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "AWSHelpers/sigv4.h"
#include "messaging/email_transport.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"

namespace fixture::fakes {

// FakeSESv1 checks signatures with this pair by default, and useTestAWSCredentials hands the same
// pair to the signing side, so both ends agree without further setup.
inline constexpr const char* kAccessKey = "AKIDMESSAGINGTEST";
inline constexpr const char* kSecretKey = "messaging-test-secret";
inline constexpr const char* kSMTPUser = "sink-user";
inline constexpr const char* kSMTPPassword = "sink-password";

// Test credentials and region for every SES call of this process, set before the first use.
inline void useTestAWSCredentials() {
  ::setenv("AWS_ACCESS_KEY_ID", kAccessKey, 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", kSecretKey, 1);
  ::unsetenv("AWS_SESSION_TOKEN");
  ::setenv("AWS_REGION", "us-east-1", 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
}

// The process id keeps test processes that run at the same time apart. An existing directory is
// reused with its contents, so callers must deal with old files themselves.
inline std::string tempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("fb-messaging-{}-{}", name, ::getpid());
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A missing file reads as an empty string. The polling code relies on this while a child has not
// written anything yet.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks only for the two package directories; whether node itself can be run is not checked.
inline bool nodeModulesPresent() {
  return std::filesystem::exists(std::string(FB_SOURCE_DIR) + "/node_modules/smtp-server") &&
         std::filesystem::exists(std::string(FB_SOURCE_DIR) + "/node_modules/aws-ses-v2-local");
}

// A child process (node) whose output goes to a file; killed when destroyed.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::string outFile) : out_(std::move(outFile)) {
    // Everything the child needs is made before the fork: another thread of this process may
    // hold the allocator's lock at that moment, and a child that allocates would wait for ever.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // The exec call finds the end of both arrays by their null pointer.
    args.push_back(nullptr);
    std::vector<std::string> envStrings{"NODE_PATH=" + std::string(FB_SOURCE_DIR) + "/node_modules"};
    for (char** e = environ; *e != nullptr; ++e) {
      // Any inherited NODE_PATH is left out, so the child gets just the entry set above.
      if (std::string_view(*e).starts_with("NODE_PATH=")) continue;
      envStrings.emplace_back(*e);
    }
    // Pointers are taken only once envStrings is complete: a vector that grows moves its strings,
    // and earlier pointers would dangle.
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The output file is emptied before the child exists, so that output() never shows what an
    // earlier process left in it (a directory named after a reused process id).
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    // If the exec fails, the child leaves through _exit, which skips the exit handlers and
    // unflushed stream buffers it inherited from the test process.
    if (pid_ == 0) {
      // The copies on 1 and 2 do not inherit close-on-exec, so they survive the exec while fd
      // itself is closed. If the file could not be opened, the child writes to the test's own
      // streams.
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (fd >= 0) ::close(fd);
  }
  ~ChildProcess() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal. Waiting after the signal reaps the child, so no zombie is left and the process is
    // gone when the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same process id a second time, when it may already belong
  // to another process.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  std::string output() const { return readFile(out_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// Any answer that parses as HTTP counts, a 404 too, since only reachability matters. A try may
// take 500 ms and is followed by a 100 ms pause, so the call can run somewhat past timeoutMs.
inline bool waitForPort(uint16_t port, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    auto r = testsupport::httpDo(port, testsupport::HttpRequest{.target = "/health-check"}, 500);
    if (r) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The SMTP sink: STARTTLS on a certificate made for this run, AUTH required after TLS.
class SMTPSink {
 public:
  SMTPSink() {
    // A directory per sink: a log left by an earlier sink must not be read as this one's port.
    static int instances = 0;
    // The first sink of a process uses "smtp1", the second "smtp2".
    dir_ = tempDir(fmt::format("smtp{}", ++instances));
    key_ = dir_ + "/key.pem";
    cert_ = dir_ + "/cert.pem";
    out_ = dir_ + "/mail.jsonl";
    // The directory may be left from an earlier process with the same id, and messages() would
    // then report its mail as new.
    std::filesystem::remove(out_);
    // The certificate signs itself, so clients must be given it as their CA, which configure()
    // does. Its alternative names cover localhost, the host name configure() sets, and 127.0.0.1.
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1",
        key_, cert_);
    // Without a certificate no process is started: proc_ stays null and ok() is false.
    if (std::system(cmd.c_str()) != 0) return;
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", std::string(FB_SOURCE_DIR) + "/tests/support/smtp_sink.js", key_, cert_,
                                 kSMTPUser, kSMTPPassword, out_},
        dir_ + "/sink.log");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto text = proc_->output();
      // The newline is awaited because the file may be read in the middle of a write: "PORT 52"
      // could be the start of "PORT 52817". Once the line is complete, stoi starts after the five
      // characters of "PORT " and stops at the newline.
      if (auto p = text.find("PORT "); p != std::string::npos && text.find('\n', p) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(text.substr(p + 5)));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool ok() const { return port_ != 0; }
  // Useful in a failure message: it shows what node printed, or nothing when the certificate step
  // failed and no process exists.
  std::string log() const { return proc_ ? proc_->output() : std::string{}; }
  uint16_t port() const { return port_; }
  const std::string& certFile() const { return cert_; }

  // Points the dialer settings at this sink.
  void configure() const {
    ::setenv("OstrevanSMTPHost", "localhost", 1);
    ::setenv("OstrevanSMTPPort", std::to_string(port_).c_str(), 1);
    ::setenv("OstrevanSMTPUsername", kSMTPUser, 1);
    ::setenv("OstrevanSMTPPassword", kSMTPPassword, 1);
    ::setenv("OstrevanSMTPSenderAddress", "mailer@foodbank.test", 1);
    ::setenv("OstrevanSMTPCAFile", cert_.c_str(), 1);
  }

  // Reads the file afresh on each call, one JSON object per line, so a message shows up only once
  // the sink has written it. Tests that send asynchronously have to poll.
  std::vector<nlohmann::ordered_json> messages() const {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(readFile(out_));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
  }
  // The newest message to this address.
  std::optional<nlohmann::ordered_json> lastTo(const std::string& address) const {
    auto all = messages();
    // Walking from the end makes the last line of the file win. A message to several recipients
    // matches on any one of them, by exact text.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      for (const auto& r : (*it)["rcptTo"]) {
        if (r == address) return *it;
      }
    }
    return std::nullopt;
  }

 private:
  std::string dir_, key_, cert_, out_;
  std::unique_ptr<ChildProcess> proc_;
  uint16_t port_ = 0;
};

// The settings that send a server binary's e-mail by SMTP to the sink.
inline std::map<std::string, std::optional<std::string>> smtpServerEnv(const SMTPSink& sink) {
  // The same settings as SMTPSink::configure(), but returned as a map for another process instead
  // of set in this one. A variable added to one belongs in the other too.
  return {{"UseAmazonSES", "false"},
          {"OstrevanSMTPHost", "localhost"},
          {"OstrevanSMTPPort", std::to_string(sink.port())},
          {"OstrevanSMTPUsername", kSMTPUser},
          {"OstrevanSMTPPassword", kSMTPPassword},
          {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
          {"OstrevanSMTPCAFile", sink.certFile()}};
}

// The settings that send a server binary's e-mail by SES (version 1 at v1URL) with the test
// credentials.
inline std::map<std::string, std::optional<std::string>> sesServerEnv(const std::string& v1URL) {
  // The optional value lets an entry name a variable without giving it a value, as for
  // AWS_SESSION_TOKEN, which useTestAWSCredentials unsets in this process.
  return {{"UseAmazonSES", "true"},
          {"FB_SES_ENDPOINT", v1URL},
          {"SES_SENDER_EMAIL", "noreply@foodbank.test"},
          {"AWS_ACCESS_KEY_ID", kAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kSecretKey},
          {"AWS_SESSION_TOKEN", std::nullopt},
          {"AWS_REGION", "us-east-1"},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

// The emulator wants some credential on every call, even a mock one.
inline constexpr const char* kMockAuthorization =
    "AWS4-HMAC-SHA256 Credential=AKIDMESSAGINGTEST/20260101/us-east-1/ses/aws4_request, SignedHeaders=host, "
    "Signature=0";

// The SES version 2 emulator from node_modules.
class SESv2Emulator {
 public:
  SESv2Emulator() {
    // The port is chosen here because the emulator takes it as an argument, whereas the SMTP sink
    // picks up its port from the child's output.
    port_ = testsupport::freePort();
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", std::string(FB_SOURCE_DIR) + "/node_modules/aws-ses-v2-local/dist/cli.js",
                                 "--host", "127.0.0.1", "--port", std::to_string(port_)},
        tempDir(fmt::format("sesv2-{}", port_)) + "/emulator.log");
    // After a minute without an answer the port is cleared, which makes ok() false. The child
    // stays owned by proc_ and is ended by the destructor.
    if (!waitForPort(port_, 60000)) port_ = 0;
  }
  bool ok() const { return port_ != 0; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  bool createTemplate(const std::string& name, const std::string& subject, const std::string& html) const {
    // A braced list made up only of pairs that begin with a string becomes a JSON object, so
    // TemplateContent is an object and not an array.
    nlohmann::ordered_json body{{"TemplateName", name},
                        {"TemplateContent", {{"Subject", subject}, {"Html", html}, {"Text", "text"}}}};
    auto r = testsupport::httpDo(port_, testsupport::HttpRequest{.method = "POST",
                                                                 .target = "/v2/email/templates",
                                                                 .headers = {{"Content-Type", "application/json"},
                                                                             {"Authorization", kMockAuthorization}},
                                                                 .body = body.dump()});
    return r && r->status < 300;
  }
  std::vector<nlohmann::ordered_json> emails() const {
    auto r = testsupport::httpDo(port_, testsupport::HttpRequest{.target = "/store"});
    // An emulator that cannot be reached gives the same empty list as one without mail, so an
    // expectation of "no mail" should go with a check that it is up.
    if (!r || r->status != 200) return {};
    auto j = nlohmann::ordered_json::parse(r->body);
    return j.value("emails", std::vector<nlohmann::ordered_json>{});
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// A fake SES version 1: checks each request's Signature Version 4 and records the calls.
struct SESCall {
  std::string action;
  std::map<std::string, std::string> params;
  // Also recorded for calls that were refused, so a test can assert on the signature itself.
  bool signatureValid = false;
};

// Splits at '&' before decoding, so an encoded "%26" inside a value does not end the pair. "a=1&b"
// gives a as "1" and b as an empty string; for a repeated key the last value wins.
inline std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    auto eq = pair.find('=');
    out[testsupport::percentDecode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : testsupport::percentDecode(pair.substr(eq + 1));
  }
  return out;
}

// The test sets up behaviour and reads the calls while handle() serves requests, and mu_ guards
// the state both sides use. A request is first checked for its signature and recorded, then
// answered according to its Action.
class FakeSESv1 {
 public:
  FakeSESv1()
      : server_([this](const testsupport::FakeRequest& r) { return handle(r); }) {}
  // Signatures checked with other credentials (a server that also signs for the local S3 server).
  FakeSESv1(std::string accessKey, std::string secretKey) : FakeSESv1() {
    // handle() reads the keys without the lock, so they are set only here, before url() can give
    // the address to a client.
    accessKey_ = std::move(accessKey);
    secretKey_ = std::move(secretKey);
  }

  std::string url() const { return server_.url(); }
  void setTemplates(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    templates_ = std::move(names);
  }
  // The next n sends are refused.
  void refuseSends(int n) {
    std::lock_guard lock(mu_);
    // Counts send requests, not recipients: a bulk send uses up one. With n = 2 the next two sends
    // fail and the third succeeds.
    refuse_ = n;
  }
  void failListing(bool on) {
    std::lock_guard lock(mu_);
    failListing_ = on;
  }
  // Uploads of these templates are refused, so that they stay missing.
  void refuseUploads(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    refusedUploads_ = std::move(names);
  }
  std::vector<SESCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<SESCall> calls(const std::string& action) const {
    std::vector<SESCall> out;
    // Works on the copy returned by calls(). Taking mu_ here as well would deadlock, because the
    // mutex is not recursive.
    for (auto& c : calls()) {
      if (c.action == action) out.push_back(c);
    }
    return out;
  }
  // Includes refused sends, so the pauses between retries can be measured, but not calls with a
  // bad signature.
  std::vector<std::chrono::steady_clock::time_point> sendTimes() const {
    std::lock_guard lock(mu_);
    return sendTimes_;
  }

 private:
  testsupport::FakeResponse handle(const testsupport::FakeRequest& r) {
    SESCall call;
    call.params = parseForm(r.body);
    // A body without an Action gives an empty name here, which ends at the InvalidAction answer.
    call.action = call.params["Action"];
    // Recompute the signature over what arrived.
    AWSHelpers::SignInput in{.method = r.method, .canonicalURI = r.path(), .payloadHash = AWSHelpers::SHA256Hex(r.body)};
    // These three headers must be the set the client signed: one header more or less changes the
    // signature and is answered with 403. The date comes from the request, so its age plays no
    // part.
    in.headers.emplace_back("content-type", r.header("Content-Type").value_or(""));
    in.headers.emplace_back("host", r.header("Host").value_or(""));
    const std::string date = r.header("X-Amz-Date").value_or("");
    in.headers.emplace_back("x-amz-date", date);
    auto sig = AWSHelpers::SignV4(in, AWSHelpers::Credentials{accessKey_, secretKey_, ""}, "us-east-1", "ses", date);
    // Compares the whole header, so the credential scope and the list of signed headers have to
    // match too.
    call.signatureValid = r.header("Authorization").value_or("") == sig.authorization;

    // Held until the answer is built, so concurrent requests cannot both use the last refusal or
    // create the same template.
    std::lock_guard lock(mu_);
    // Recorded before any check, so calls() also lists what is refused below.
    calls_.push_back(call);
    if (!call.signatureValid) return {.status = 403, .body = error("SignatureDoesNotMatch", "bad signature")};
    if (call.action == "ListTemplates") {
      if (failListing_) return {.status = 500, .body = error("InternalFailure", "listing failed")};
      std::string members;
      for (const auto& t : templates_) members += fmt::format("<member><Name>{}</Name></member>", t);
      return {.status = 200,
              .body = fmt::format("<ListTemplatesResponse><ListTemplatesResult><TemplatesMetadata>{}</TemplatesMetadata>"
                                  "</ListTemplatesResult></ListTemplatesResponse>",
                                  members),
              .contentType = "text/xml"};
    }
    if (call.action == "CreateTemplate") {
      const std::string name = call.params["Template.TemplateName"];
      // Checked before the name is stored: a refused template does not appear in later listings,
      // and each new upload of it is refused again.
      if (std::find(refusedUploads_.begin(), refusedUploads_.end(), name) != refusedUploads_.end()) {
        return {.status = 400, .body = error("LimitExceeded", "Maximum number of templates reached")};
      }
      if (std::find(templates_.begin(), templates_.end(), name) != templates_.end()) {
        return {.status = 400, .body = error("AlreadyExists", "Template " + name + " already exists")};
      }
      // From here on ListTemplates reports the name, and a second upload gets AlreadyExists.
      templates_.push_back(name);
      return {.status = 200, .body = "<CreateTemplateResponse/>", .contentType = "text/xml"};
    }
    if (call.action == "SendTemplatedEmail" || call.action == "SendBulkTemplatedEmail") {
      sendTimes_.push_back(std::chrono::steady_clock::now());
      if (refuse_ > 0) {
        --refuse_;
        return {.status = 400, .body = error("MessageRejected", "Email address is not verified.")};
      }
      if (call.action == "SendBulkTemplatedEmail") {
        std::string members;
        // Members are numbered from 1 and counting stops at the first gap: destinations 1, 2 and 4
        // would give two results, bulk-1 and bulk-2.
        for (int i = 1; call.params.contains(fmt::format("Destinations.member.{}.ReplacementTemplateData", i)); ++i) {
          members += fmt::format("<member><Status>Success</Status><MessageId>bulk-{}</MessageId></member>", i);
        }
        return {.status = 200,
                .body = "<SendBulkTemplatedEmailResponse><SendBulkTemplatedEmailResult><Status>" + members +
                        "</Status></SendBulkTemplatedEmailResult></SendBulkTemplatedEmailResponse>",
                .contentType = "text/xml"};
      }
      // The id is the number of calls so far, of every kind: a send that follows one ListTemplates
      // is msg-2. The call was added under the same lock, so no two sends share an id.
      return {.status = 200,
              .body = fmt::format("<SendTemplatedEmailResponse><SendTemplatedEmailResult><MessageId>msg-{}</MessageId>"
                                  "</SendTemplatedEmailResult></SendTemplatedEmailResponse>",
                                  calls_.size()),
              .contentType = "text/xml"};
    }
    return {.status = 400, .body = error("InvalidAction", call.action)};
  }
  static std::string error(const std::string& code, const std::string& message) {
    return fmt::format("<ErrorResponse><Error><Type>Sender</Type><Code>{}</Code><Message>{}</Message></Error>"
                       "</ErrorResponse>",
                       code, message);
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> templates_;
  std::vector<std::string> refusedUploads_;
  std::vector<SESCall> calls_;
  std::vector<std::chrono::steady_clock::time_point> sendTimes_;
  int refuse_ = 0;
  bool failListing_ = false;
  std::string accessKey_ = kAccessKey;
  std::string secretKey_ = kSecretKey;
  // Declared last on purpose: the handler it runs uses the members above, so they must be built
  // before the server and destroyed after it.
  testsupport::FakeHttpServer server_;
};

// Switches SES on or off for the next sends (every kept transport value is forgotten).
inline void useSES(bool on, const FakeSESv1* v1, const std::string& v2URL = {}) {
  ::setenv("UseAmazonSES", on ? "true" : "false", 1);
  // A null v1 or an empty v2URL leaves the variable as it is, so an endpoint set by an earlier
  // call stays in force.
  if (v1 != nullptr) ::setenv("FB_SES_ENDPOINT", v1->url().c_str(), 1);
  if (!v2URL.empty()) ::setenv("FB_SESV2_ENDPOINT", v2URL.c_str(), 1);
  // Has to follow the changes above, so that the next send reads the new values.
  messaging::internal::ResetTransportForTest();
}

}  // namespace fixture::fakes
