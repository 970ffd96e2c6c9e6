// The TLS mode of every database connection, fixed once when the process starts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "database/internal.h"

namespace database::internal {
namespace {

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict enough for PEM bodies: whitespace is skipped, '=' ends the data, anything else fails.
bool decodeBase64(std::string_view in, std::vector<unsigned char>& out) {
  uint32_t acc = 0;
  int bits = 0;
  bool ended = false;
  for (char c : in) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ended = true;
      continue;
    }
    int d = base64Digit(c);
    if (d < 0 || ended) return false;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

// An X.509 certificate is a DER SEQUENCE spanning the whole block whose first element (the
// to-be-signed part) is itself a SEQUENCE.
bool looksLikeDERCertificate(const std::vector<unsigned char>& der) {
  if (der.size() < 4 || der[0] != 0x30) return false;
  size_t len = 0;
  size_t header = 2;
  if (der[1] < 0x80) {
    len = der[1];
  } else {
    size_t n = der[1] & 0x7F;
    if (n == 0 || n > 4 || der.size() < 2 + n) return false;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | der[2 + i];
    header = 2 + n;
  }
  return header + len == der.size() && header < der.size() && der[header] == 0x30;
}

base::Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return base::Fail(fmt::format("read {}: {}", path, std::strerror(err)));
  return data;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

int countPEMCertificates(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t bodyStart = pos + kBegin.size();
    size_t end = text.find(kEnd, bodyStart);
    if (end == std::string_view::npos) break;
    std::vector<unsigned char> der;
    if (decodeBase64(text.substr(bodyStart, end - bodyStart), der) && looksLikeDERCertificate(der)) {
      ++count;
    }
    pos = end + kEnd.size();
  }
  return count;
}

base::Result<TLSSetup> tlsSetupFromEnv() {
  TLSSetup setup;
  if (envOr("DB_TLS_DISABLED") == "true") {
    setup.param = std::string(kTLSDisabled);
    setup.notice = "WARNING: DB TLS is disabled via DB_TLS_DISABLED";
    return setup;
  }
  std::string path = envOr("RDS_CA_CERT_PATH");
  if (!path.empty()) {
    auto pem = readFile(path);
    if (!pem) return base::Fail(fmt::format("Failed to read RDS CA cert at {}: {}", path, pem.error().message));
    if (countPEMCertificates(*pem) == 0) return base::Fail("Failed to append RDS CA cert to pool");
    // Connector/C loads the roots from the file itself; handing it this one file (and nothing
    // else) is what makes these the only trusted roots. Registration cannot fail in this form.
    setup.param = std::string(kTLSCustomCA);
    setup.caFile = path;
    setup.notice = fmt::format("RDS TLS config registered from {}", path);
    return setup;
  }
  setup.param = std::string(kTLSVerified);
  return setup;
}

TLSSetup initTLSOrExit() {
  auto setup = tlsSetupFromEnv();
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup.error().message.c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  if (!setup->notice.empty()) {
    std::fprintf(stderr, "%s\n", setup->notice.c_str());
    std::fflush(stderr);
  }
  return *std::move(setup);
}

const TLSSetup& tlsSetup() {
  static const TLSSetup setup = initTLSOrExit();
  return setup;
}

}  // namespace database::internal

namespace database {

void InitTLSMode() { (void)internal::tlsSetup(); }

}  // namespace database
