/*
 * Computes the Signature Version 4 of a request, together with the hashing and encoding it rests
 * on. SignV4 brings the request into canonical form, hashes that into the string to sign, derives
 * a key from the secret by a chain of HMACs, and returns the signature and the finished
 * Authorization value. Nothing is kept between calls. The service repeats these steps on the
 * request it receives, so order, case and encoding must match byte for byte.
 */
#include "AWSHelpers/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace AWSHelpers {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0f]);
  }
  return out;
}

// Gives the raw 32 bytes and not hex, because SignV4 uses each result as the key of the next step.
std::string hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header values: surrounding white space removed, inner runs of spaces reduced to one.
std::string trimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // White space is only remembered here and written once another character follows. A run at
      // the front leaves space false and one at the end is never written, so "  a   b " becomes "a
      // b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Works byte by byte with upper-case hex digits, as the signature scheme demands: a space becomes
// %20 and not a plus sign. A percent sign is encoded too, so input that is already encoded comes
// out encoded twice. Object keys are passed with encodeSlash false to keep their path segments
// apart.
std::string URIEncode(std::string_view s, bool encodeSlash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Read as unsigned so that bytes from 0x80 up are valid for isalnum and give an index of 0 to 15
  // into digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encodeSlash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return hex(md.data(), md.size());
}

std::string MD5Base64(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr);
  // The 16 bytes of an MD5 become 24 characters, so 64 leave ample room for the zero that
  // EVP_EncodeBlock appends and leaves out of n.
  std::array<unsigned char, 64> b64{};
  int n = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(n));
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Signature times are in UTC. The first eight characters of the result are the day, which SignV4
  // cuts off for the scope.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SignOutput SignV4(const SignInput& in, const Credentials& creds, std::string_view region, std::string_view service,
                  std::string_view amzDate) {
  SignOutput out;

  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(in.query.size());
  for (const auto& [k, v] : in.query) query.emplace_back(URIEncode(k, true), URIEncode(v, true));
  // Sorted after encoding, since the canonical order is that of the encoded names; equal names are
  // ordered by value.
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& [k, v] : query) {
    if (!canonicalQuery.empty()) canonicalQuery.push_back('&');
    canonicalQuery += k + "=" + v;
  }

  // Headers of the same name are joined with commas, in the order they were given.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : in.headers) {
    // Lowered before the search, so names that differ only in case are joined as one header.
    std::string name = lower(k);
    std::string value = trimAll(v);
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != headers.end()) {
      it->second += "," + value;
    } else {
      headers.emplace_back(std::move(name), std::move(value));
    }
  }
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Both lists are built in one pass and so name the same headers in the same order.
  std::string canonicalHeaders;
  for (const auto& [k, v] : headers) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!out.signedHeaders.empty()) out.signedHeaders.push_back(';');
    out.signedHeaders += k;
  }

  // canonicalHeaders already ends with a newline; the one added after it makes the blank line
  // required before the signed header names.
  out.canonicalRequest = in.method + "\n" + in.canonicalURI + "\n" + canonicalQuery + "\n" + canonicalHeaders + "\n" +
                         out.signedHeaders + "\n" + in.payloadHash;

  std::string_view date = amzDate.substr(0, 8);
  std::string scope = std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.stringToSign = std::string(kAlgorithm) + "\n" + std::string(amzDate) + "\n" + scope + "\n" +
                     SHA256Hex(out.canonicalRequest);

  // Each step binds the key to one more part of the scope: day, region, service, then the fixed
  // ending. The order must be that of scope, or the service derives another key.
  std::string key = hmac("AWS4" + creds.secretAccessKey, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, out.stringToSign);
  out.signature = hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());

  out.authorization = std::string(kAlgorithm) + " Credential=" + creds.accessKeyID + "/" + scope +
                      ", SignedHeaders=" + out.signedHeaders + ", Signature=" + out.signature;
  return out;
}

}  // namespace AWSHelpers
