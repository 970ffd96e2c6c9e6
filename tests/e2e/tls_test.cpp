// TLS on the public listener and the internal service API when both certificate settings are set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "support/eventually.h"
#include "support/fixture.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

// Returns only what the command wrote to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers judge by the text.
std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(TLSListeners, PublicAndInternalServiceAPIServeTLSWhenBothFilesAreSet) {
  FB_REQUIRE_SERVICES();
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/fb-tls-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  // Makes a self-signed certificate; -nodes leaves the key without a passphrase, so nothing has to
  // be typed when it is loaded.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                         " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);

  // The built-in wait is switched off because this test does its own waiting over HTTPS below.
  testsupport::ServerProcess server(testsupport::ServerOptions{
      .env = {{"OstrevanTLSCert", cert}, {"OstrevanTLSKey", key}}, .waitUntilReady = false});
  // Ready once the TLS handshake answers.
  std::string code;
  testsupport::eventually(
      [&] {
        // curl prints only the status code, and 000 while no connection succeeds. -k accepts the
        // self-signed certificate.
        code = runCommand("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                          std::to_string(server.publicPort()) + "/healthCheck");
        return code == "200";
      },
      std::chrono::milliseconds(50));
  EXPECT_EQ(code, "200") << server.stdoutText() << server.stderrText();
  EXPECT_NE(server.stdoutText().find("Starting server with TLS"), std::string::npos);
  EXPECT_EQ(server.stdoutText().find("CPP internal partner API starting in plain HTTP mode"), std::string::npos);

  // No route is needed here: a 404 already proves that the handshake worked and HTTP was answered
  // over it. A plain listener would give 000.
  code = runCommand("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(server.internalAPIPort()) +
             "/internal/none");
  EXPECT_EQ(code, "404");
  // The internal health listener never uses TLS.
  auto plain = testsupport::httpDo(server.internalPort(), testsupport::HttpRequest{.target = "/healthCheck"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  std::filesystem::remove_all(dir);
}

// The certificate path names no real file, yet the server must become ready, with both listeners
// logging that they fell back to plain HTTP.
TEST(TLSListeners, OnlyOneOfTheTwoFilesMeansPlainHTTP) {
  FB_REQUIRE_SERVICES();
  testsupport::ServerProcess server(testsupport::ServerOptions{.env = {{"OstrevanTLSCert", "/nonexistent.pem"}}});
  ASSERT_TRUE(server.ready()) << server.stdoutText() << server.stderrText();
  auto out = server.stdoutText();
  EXPECT_NE(out.find("TLS cert/key not configured, starting in plain HTTP mode"), std::string::npos);
  EXPECT_NE(out.find("CPP internal partner API starting in plain HTTP mode (no TLS cert/key configured)"),
            std::string::npos);
}

}  // namespace
