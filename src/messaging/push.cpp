// Web push on OpenSSL and libcurl: aes128gcm payload encryption for the subscription's keys, a VAPID
// token signed with ES256, and the POST to the push service. The endpoint's host is resolved once
// and checked (no loopback, private or link-local address), the connection is pinned to that
// address, and redirects are not followed.
#include "messaging/push.h"
#include "base/fiber.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "messaging/alert_internal.h"
#include "messaging/alerts.h"
#include "messaging/startup.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

constexpr std::string_view kDefaultVAPIDSubject = "mailto:support@pellimore.app";
// Goes into the header of each encrypted body and also caps the size of the whole body, because
// encryptPayload writes a single record.
constexpr uint32_t kRecordSize = 4096;

// Filled by InitPushService and read by the token and key functions. Readers take mu and copy the
// strings out, so no reference to them outlives the lock.
struct PushSettings {
  std::mutex mu;
  std::string publicKey, privateKey, subject;
};
PushSettings& settings() {
  static PushSettings s;
  return s;
}

// An unset variable and an empty one look the same to callers.
std::string pushSetting(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string(v);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key comes first and the data second. The result is 32 raw bytes, which may include zeros, so
// it is built with an explicit length.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Imports the raw point bytes as a P-256 key. Bytes that do not encode a point of the curve make
// the import fail, so a malformed subscription key stops here, before any key agreement. The
// returned Pkey owns the key.
base::Result<Pkey> publicKeyFromPoint(const std::string& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // The builder holds only pointers to what was pushed; this call copies the values into params.
  // The point must therefore stay alive up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return base::Fail("webpush: invalid P-256 public key", "push.key");
  return Pkey(pkey);
}

// Builds the signing key from the big-endian private number. The public point is added only when
// it is given; both halves come from the settings by way of vapidToken.
base::Result<Pkey> privateKeyFromScalar(const std::string& scalar, const std::string& point) {
  BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), static_cast<int>(scalar.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  if (!point.empty()) OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The builder refers to d until the parameters are made, so d is released last. BN_clear_free
  // also wipes the private number from memory.
  BN_clear_free(d);
  if (!ok) return base::Fail("webpush: invalid VAPID private key", "push.key");
  return Pkey(pkey);
}

// For a P-256 key this is the uncompressed point of 65 bytes: a format byte and two coordinates of
// 32. On failure it returns an empty string instead of an error.
std::string encodedPoint(EVP_PKEY* k) {
  unsigned char buf[133];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &n) != 1) return {};
  return std::string(reinterpret_cast<char*>(buf), n);
}

// The first derive call, with a null buffer, only reports the length; the second writes the
// secret. The result is raw key material, and encryptPayload feeds it to hmac before anything is
// encrypted with it.
base::Result<std::string> ecdh(EVP_PKEY* mine, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  size_t n = 0;
  std::string out;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
            EVP_PKEY_derive(ctx, nullptr, &n) > 0;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &n) > 0;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return base::Fail("webpush: key agreement failed", "push.crypto");
  return out;
}

// RFC 8291: the message as one aes128gcm record for the subscription's keys.
base::Result<std::string> encryptPayload(const std::string& uaPublic, const std::string& authSecret,
                                         const std::string& plaintext) {
  auto peer = publicKeyFromPoint(uaPublic);
  if (!peer) return base::Fail(peer.error());
  // A new key pair for each message. Its public half travels in the body, so the receiver can
  // derive the same secret with its own private key, and the private half is freed when this
  // function returns.
  Pkey as(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!as) return base::Fail("webpush: cannot make a key", "push.crypto");
  const std::string asPublic = encodedPoint(as.get());
  auto secret = ecdh(as.get(), peer->get());
  if (!secret) return base::Fail(secret.error());
  std::string salt(16, '\0');
  // The salt must be fresh as well, since the content key and the nonce both derive from it.
  // Without random bytes the message is refused rather than sent with the zero-filled salt.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) return base::Fail("webpush: no random bytes");

  // The key derivation runs in two stages. The first mixes the shared secret with the
  // subscription's auth secret and binds both public keys, receiver first and sender second. The
  // second mixes in the salt. Swapping the two points or a key and data pair would still give a
  // body, but one the browser cannot decrypt.
  const std::string prkKey = hmac(authSecret, *secret);
  // The zero byte is appended as a char because a literal would end at it. The closing 0x01 is the
  // block counter of the derivation; one block of 32 bytes is enough for each value made here.
  std::string keyInfo = std::string("WebPush: info") + '\0' + uaPublic + asPublic + '\x01';
  const std::string ikm = hmac(prkKey, keyInfo);
  const std::string prk = hmac(salt, ikm);
  // The label is what separates the two values made from the same prk. The key is cut to the 16
  // bytes of AES-128 and the nonce to the 12 bytes of GCM.
  const std::string cek = hmac(prk, std::string("Content-Encoding: aes128gcm") + '\0' + '\x01').substr(0, 16);
  const std::string nonce = hmac(prk, std::string("Content-Encoding: nonce") + '\0' + '\x01').substr(0, 12);

  // The delimiter 0x02 marks the last record, and this is the only one. No further padding
  // follows, so the length of the body shows the length of the message.
  std::string padded = plaintext + '\x02';
  // The 16 is the GCM tag and the 86 the header: salt 16, record size 4, key length 1, key 65.
  // That leaves 4096 - 86 - 16 - 1 = 3993 bytes for the message.
  if (padded.size() + 16 + 86 > kRecordSize) return base::Fail("webpush: message too large", "push.crypto");
  // GCM output is as long as its input, and the tag takes the last 16 bytes.
  std::string cipher(padded.size() + 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The cipher is set first, then the nonce length, and only then the key and nonce. The chain
  // stops at the first call that fails.
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                              reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) == 1;
  total += len;
  // The tag exists only after the final call and is written straight behind the ciphertext, where
  // the receiver looks for it.
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + total) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::Fail("webpush: encryption failed", "push.crypto");

  // The header goes out unencrypted in front of the record. A message of 100 bytes gives 101 with
  // the delimiter, 117 with the tag and 203 with the header.
  std::string out = salt;
  // The record size is written as four bytes, highest first: 4096 becomes 00 00 10 00.
  out.push_back(static_cast<char>((kRecordSize >> 24) & 0xFF));
  out.push_back(static_cast<char>((kRecordSize >> 16) & 0xFF));
  out.push_back(static_cast<char>((kRecordSize >> 8) & 0xFF));
  out.push_back(static_cast<char>(kRecordSize & 0xFF));
  out.push_back(static_cast<char>(asPublic.size()));
  out += asPublic;
  out += cipher;
  return out;
}

// RFC 8292: the VAPID token for the endpoint's origin, valid 12 hours.
base::Result<std::string> vapidToken(const std::string& audience) {
  std::string pub, priv, subject;
  {
    // The settings are copied in one go, so the three values belong together and the lock is not
    // held during the signing.
    std::lock_guard lock(settings().mu);
    pub = settings().publicKey;
    priv = settings().privateKey;
    subject = settings().subject;
  }
  // Either Base64 alphabet is accepted for the configured keys, with or without padding.
  auto pubRaw = decodeBase64Any(pub);
  auto privRaw = decodeBase64Any(priv);
  if (!pubRaw || !privRaw) return base::Fail("webpush: VAPID keys are not Base64", "push.key");
  auto key = privateKeyFromScalar(*privRaw, *pubRaw);
  if (!key) return base::Fail(key.error());
  nlohmann::ordered_json header{{"typ", "JWT"}, {"alg", "ES256"}};
  // The expiry is in Unix seconds, 43200 after now. A token is made for each send, so none is kept
  // or renewed.
  nlohmann::ordered_json claims{{"aud", audience}, {"exp", base::NowUnix() + 12 * 3600}, {"sub", subject}};
  // The signature covers exactly this text, and the same string is returned in front of it.
  // Dumping the JSON a second time is avoided, so the two cannot differ.
  const std::string signingInput = base64URL(header.dump()) + "." + base64URL(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  std::string der;
  // The first EVP_DigestSign asks for the largest possible size; the second signs and sets n to
  // the real one. A DER signature varies in length, hence the second resize below.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(signingInput.data()),
                           signingInput.size()) == 1;
  if (ok) {
    der.resize(n);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &n,
                        reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
    der.resize(n);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail("webpush: signing failed", "push.crypto");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // OpenSSL returns the signature in DER, while a JWT needs the two numbers r and s as 32 bytes
  // each, one behind the other.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return base::Fail("webpush: bad signature", "push.crypto");
  std::string raw(64, '\0');
  // The padded form keeps leading zeros. If r fits in 31 bytes, a zero byte goes in front, so s
  // still begins at byte 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return signingInput + "." + base64URL(raw);
}

struct ParsedURL {
  std::string scheme, host, port;
};

// Splits off scheme, host and port without judging the scheme. The result drives the address
// check, the audience and the curl pin, so the host found here has to be the one curl connects to.
base::Result<ParsedURL> parseEndpoint(const std::string& endpoint) {
  auto p = endpoint.find("://");
  if (p == std::string::npos) return base::Fail("push endpoint is not a URL", "push.endpoint");
  ParsedURL u;
  u.scheme = endpoint.substr(0, p);
  std::string rest = endpoint.substr(p + 3);
  // The authority ends at the first slash, question mark or hash, or at the end of the text when
  // there is none.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // With credentials the text before the "@" could be taken for the host, so such an endpoint is
  // refused outright.
  if (authority.find('@') != std::string::npos) return base::Fail("push endpoint carries credentials", "push.endpoint");
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return base::Fail("push endpoint host is malformed", "push.endpoint");
    // The brackets are removed because getaddrinfo takes a bare IPv6 address: "[2001:db8::1]:8443"
    // gives the host "2001:db8::1" and the port "8443".
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    // Without a colon, npos makes this the whole authority and the port stays empty.
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return base::Fail("push endpoint has no host", "push.endpoint");
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return base::Fail("push endpoint port is malformed", "push.endpoint");
  }
  // The port is always filled in from here on; the look-up, the curl pin and the audience rely on
  // that. "host:" with nothing behind the colon also gets the default.
  if (u.port.empty()) u.port = u.scheme == "http" ? "80" : "443";
  return u;
}

// Read from the environment at each call. It admits loopback addresses and plain http; the other
// refused ranges stay refused.
bool allowLoopback() {
  std::string v = pushSetting("FB_PUSH_ALLOW_LOOPBACK");
  return v == "true" || v == "1";
}

bool isLoopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

// Works on the numeric address, so it makes no difference how the host was spelled.
bool isNonPublic(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    uint8_t b1 = ip >> 24, b2 = (ip >> 16) & 0xFF;
    // The masks pick ranges inside a first byte. For 172.20.x.x, 20 & 0xF0 is 16, so it is
    // refused, while 172.32.x.x gives 32 and passes. For 100.x, second bytes 64 to 127 are
    // refused. From 224 up come multicast and reserved addresses.
    return b1 == 0 || b1 == 10 || b1 == 127 || (b1 == 169 && b2 == 254) || (b1 == 172 && (b2 & 0xF0) == 16) ||
           (b1 == 192 && b2 == 168) || (b1 == 100 && (b2 & 0xC0) == 64) || b1 >= 224;
  }
  const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(in6)) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, in6->s6_addr + 12, 4);
    return isNonPublic(reinterpret_cast<sockaddr*>(&v4));
  }
  // The last test masks the lowest bit, so it matches both 0xFC and 0xFD, the unique local range.
  return IN6_IS_ADDR_LOOPBACK(in6) || IN6_IS_ADDR_UNSPECIFIED(in6) || IN6_IS_ADDR_LINKLOCAL(in6) ||
         IN6_IS_ADDR_SITELOCAL(in6) || IN6_IS_ADDR_MULTICAST(in6) || (in6->s6_addr[0] & 0xFE) == 0xFC;
}

// The one address the push is sent to, after the checks.
base::Result<std::string> resolveEndpointAddress(const ParsedURL& u) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    return base::Fail(fmt::format("push endpoint host {} does not resolve: {}", u.host, gai_strerror(rc)), "push.endpoint");
  }
  std::string chosen;
  std::optional<base::Error> refused;
  // Each address of the answer is examined until one is refused. One refused address rejects the
  // host, even if an acceptable one was found before it, so a mixed answer does not get through.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const bool ok = !isNonPublic(a->ai_addr) || (allowLoopback() && isLoopback(a->ai_addr));
    if (!ok) {
      refused = base::Error(fmt::format("push endpoint host {} resolves to a non-public address", u.host), "push.endpoint");
      break;
    }
    // The first address is the one used. The loop goes on only to check the rest.
    if (chosen.empty()) {
      char buf[INET6_ADDRSTRLEN] = {0};
      const void* addr = a->ai_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      inet_ntop(a->ai_family, addr, buf, sizeof buf);
      // IPv6 gets its brackets back, because the text goes into a curl pin entry that separates
      // its fields by colons.
      chosen = a->ai_family == AF_INET6 ? fmt::format("[{}]", buf) : std::string(buf);
    }
  }
  freeaddrinfo(res);
  // The error is returned only after the list has been freed, which is why the loop breaks instead
  // of returning.
  if (refused) return base::Fail(*refused);
  return chosen;
}

// Returning the full size tells curl that the data was consumed; a smaller number would abort the
// transfer. Without this callback curl would print the response to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// A missing key and a value of another type both give an empty string, so an incomplete alert
// context shortens the message instead of throwing. The number helper does the same with 0.
std::string text(const nlohmann::ordered_json& ctx, const char* key) {
  auto it = ctx.find(key);
  return it != ctx.end() && it->is_string() ? it->get<std::string>() : std::string{};
}
double number(const nlohmann::ordered_json& ctx, const char* key) {
  auto it = ctx.find(key);
  return it != ctx.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// Padding is dropped and the two characters that are special in URLs are replaced. A raw signature
// of 64 bytes encodes to 88 characters and leaves here with 86.
std::string base64URL(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Undoes base64URL and also reads the standard alphabet. The existing padding is removed first and
// then rebuilt, so padded and unpadded input take the same path. Empty input gives an empty
// result.
base::Result<std::string> decodeBase64Any(std::string_view text) {
  std::string s(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const size_t unpadded = s.size();
  while (s.size() % 4 != 0) s.push_back('=');
  // One character beyond a multiple of four carries only 6 bits, less than a byte, so no valid
  // input has that length.
  if (unpadded % 4 == 1) return base::Fail("illegal base64 data", "base64");
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return base::Fail("illegal base64 data", "base64");
  // EVP_DecodeBlock counts padding as zero bytes, which must come off again: 22 characters are
  // padded to 24, decode to 18 bytes and are cut to 16.
  out.resize(static_cast<size_t>(n) - (s.size() - unpadded));
  return out;
}

// Must run before the first push, since the settings stay empty until then and pushConfigured
// answers false. Missing keys are only logged; the program carries on without push.
void InitPushService() {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  s.publicKey = pushSetting("VAPID_PUBLIC_KEY");
  s.privateKey = pushSetting("VAPID_PRIVATE_KEY");
  s.subject = pushSetting("VAPID_SUBJECT");
  if (s.subject.empty()) s.subject = kDefaultVAPIDSubject;
  if (!s.publicKey.empty() && !s.privateKey.empty()) {
    logging::Info(logging::Context::Background(), "push service initialized", "module", "alerts");
  } else {
    logging::Warn(logging::Context::Background(), "push service not configured: VAPID_PUBLIC_KEY or VAPID_PRIVATE_KEY missing — push alerts disabled",
                  "module", "alerts");
  }
}

bool pushConfigured() {
  std::lock_guard lock(settings().mu);
  return !settings().publicKey.empty() && !settings().privateKey.empty();
}

std::string vapidPublicKey() {
  std::lock_guard lock(settings().mu);
  return settings().publicKey;
}

// Checks the form and the scheme only and makes no look-up. The address is checked by sendWebPush
// at each send, because a name can resolve differently later.
base::Status validatePushEndpoint(const std::string& endpoint) {
  auto u = parseEndpoint(endpoint);
  if (!u) return base::Fail(u.error());
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && allowLoopback()) return {};
  return base::Fail("push endpoint must be an https URL", "push.endpoint");
}

// ---- Subscriptions -------------------------------------------------------------------------
constexpr std::string_view kDeleteSubscription = "DELETE FROM push_subscriptions WHERE volunteer_id = ? AND endpoint = ?";
constexpr std::string_view kInsertSubscription =
    "INSERT INTO push_subscriptions (volunteer_id, endpoint, p256dh, auth, created_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP())";
// The inner select is wrapped as a derived table because MySQL allows neither LIMIT directly
// inside an IN subquery nor a plain subquery on the table being deleted from.
constexpr std::string_view kTrimSubscriptions =
    "DELETE FROM push_subscriptions WHERE volunteer_id = ? AND id NOT IN (SELECT id FROM (SELECT id FROM "
    "push_subscriptions WHERE volunteer_id = ? ORDER BY id DESC LIMIT ?) AS newest)";

base::Status upsertPushSubscription(int64_t volunteerID, const std::string& endpoint, const std::string& p256dh,
                                    const std::string& auth) {
  // Delete, insert and trim share one transaction, and the lambda opens a new one on each attempt,
  // so a retry after a lock error starts from the beginning. Keep side effects other than SQL out
  // of it.
  return database::retryTxOnLockErr([&]() -> base::Status {
    auto tx = database::GetTx();
    if (!tx) return base::Fail(tx.error());
    // Removing the old row first means that a browser registering again gets its new keys and a
    // new, higher id. It then counts as the newest and survives the trim, which drops the lowest
    // ids beyond the limit.
    if (auto r = tx->Exec(kDeleteSubscription, volunteerID, endpoint); !r) return base::Fail(r.error());
    if (auto r = tx->Exec(kInsertSubscription, volunteerID, endpoint, p256dh, auth); !r) return base::Fail(r.error());
    if (auto r = tx->Exec(kTrimSubscriptions, volunteerID, volunteerID, int64_t{kMaxPushSubscriptionsPerVolunteer}); !r) {
      return base::Fail(r.error());
    }
    return tx->Commit();
  });
}

// Matches on the volunteer as well as the endpoint, so one volunteer cannot remove another's
// subscription. Deleting one that does not exist succeeds.
base::Status deletePushSubscription(int64_t volunteerID, const std::string& endpoint) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(kDeleteSubscription, volunteerID, endpoint); !r) return base::Fail(r.error());
  return {};
}

// For the push worker, which already holds the row's id after the push service has reported the
// subscription gone.
base::Status deletePushSubscriptionByID(int64_t id) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec("DELETE FROM push_subscriptions WHERE id = ?", id); !r) return base::Fail(r.error());
  return {};
}

base::Result<std::map<int64_t, std::vector<pushSubscriptionRecord>>> getPushSubscriptionsForVolunteers(
    const std::vector<int64_t>& volunteerIDs) {
  // Volunteers without a subscription have no entry, so callers must look up with find. An empty
  // list returns before the database is touched; it would leave an IN clause without values.
  std::map<int64_t, std::vector<pushSubscriptionRecord>> out;
  if (volunteerIDs.empty()) return out;
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  // The ids go through in batches, each with as many placeholders as it has ids. The first batch
  // that fails ends the whole call with its error, and the partial map is dropped.
  auto scanned = database::ForEachIDBatch(volunteerIDs, [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(fmt::format("SELECT id, volunteer_id, endpoint, p256dh, auth FROM push_subscriptions "
                                         "WHERE volunteer_id IN ({})",
                                         database::Placeholders(batch.size())),
                             database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      pushSubscriptionRecord r;
      int64_t vol = 0;
      if (auto s = row.Scan(r.ID, vol, r.Endpoint, r.P256DH, r.Auth); !s) return s;
      out[vol].push_back(std::move(r));
      return {};
    });
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// ---- Message text and send -----------------------------------------------------------------
nlohmann::ordered_json buildPushPayload(const std::string& alertTypeName, const std::string& contextJSON,
                                        int64_t foodbankID) {
  // Broken JSON, or JSON that is not an object, leaves this empty. The alert is then still built,
  // with blank names and zero counts.
  nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
  try {
    auto parsed = nlohmann::ordered_json::parse(contextJSON);
    if (parsed.is_object()) ctx = std::move(parsed);
  } catch (const std::exception&) {
  }
  // An alert type not handled below keeps this general text, and its data holds only the food bank
  // and the type.
  std::string title = "Pellimore", body = "You have a new notification";
  nlohmann::json data{{"foodbankId", foodbankID}, {"alertType", alertTypeName}};  // written in key order
  auto whole = [](double v) { return static_cast<int64_t>(v); };
  if (alertTypeName == "LOW_STOCK") {
    const std::string name = text(ctx, "foodbank_name");
    title = name.empty() ? "Low Stock" : fmt::format("Low Stock — {}", name);
    const double total = number(ctx, "total_count"), deficit = number(ctx, "deficit_count");
    // With 5 items and 2 in deficit the body reads "5 items below threshold, 2 in deficit"; with 1
    // and 0 it is "1 item below threshold".
    body = fmt::format("{:.0f} {} below threshold", total, total == 1 ? "item" : "items");
    if (deficit > 0) body = fmt::format("{}, {:.0f} in deficit", body, deficit);
    data["type"] = "inventory";
    data["itemCount"] = whole(total);
    data["deficitCount"] = whole(deficit);
  } else if (alertTypeName == "UNFILLED_SHIFT") {
    title = "Unfilled Shift Alert";
    body = fmt::format("{} needs {:.0f} more volunteer(s)", text(ctx, "shift_name"), number(ctx, "positions_needed"));
    data["type"] = "shift";
    data["shiftId"] = whole(number(ctx, "shift_id"));
    data["shiftName"] = text(ctx, "shift_name");
    data["startTime"] = text(ctx, "start_time");
    data["positionsNeeded"] = whole(number(ctx, "positions_needed"));
    data["foodbankName"] = text(ctx, "foodbank_name");
  } else if (alertTypeName == "ITEM_EXPIRING_SOON") {
    title = "Item Expiring Soon";
    body = fmt::format("{} has stock expiring soon", text(ctx, "item_name"));
    data["type"] = "inventory";
  } else if (alertTypeName == "UNFILLED_SHIFT_DIGEST") {
    title = "Volunteer Opportunities Available";
    body = fmt::format("{:.0f} shift(s) need volunteers at {}", number(ctx, "shift_count"), text(ctx, "foodbank_name"));
    data["type"] = "shift";
  }
  nlohmann::ordered_json sortedData = nlohmann::ordered_json::object();
  // The ordered type keeps insertion order, so copying in key order fixes the order in the text
  // that is sent.
  for (const auto& [k, v] : data.items()) sortedData[k] = v;  // a json object iterates in key order
  nlohmann::ordered_json notification{
      {"title", title}, {"body", body}, {"icon", "/assets/icons/icon-192x192.png"}, {"data", sortedData}};
  return nlohmann::ordered_json{{"notification", notification}};
}

// Sends one message to one subscription. The cheap checks and the look-up come first, then
// encryption and signing, then the request, so a bad endpoint or key costs no network traffic to
// the push service. Each failure comes back as an error; only errPushGone tells the caller to
// delete the subscription.
base::Status sendWebPush(const pushSubscriptionRecord& sub, int ttlSeconds, const std::string& message) {
  if (auto st = validatePushEndpoint(sub.Endpoint); !st) return st;
  auto u = parseEndpoint(sub.Endpoint);
  if (!u) return base::Fail(u.error());
  auto address = resolveEndpointAddress(*u);
  if (!address) return base::Fail(address.error());
  auto uaPublic = decodeBase64Any(sub.P256DH);
  auto auth = decodeBase64Any(sub.Auth);
  if (!uaPublic || !auth) return base::Fail("webpush: subscription keys are not Base64", "push.key");
  auto body = encryptPayload(*uaPublic, *auth, message);
  if (!body) return base::Fail(body.error());
  const bool defaultPort = (u->scheme == "https" && u->port == "443") || (u->scheme == "http" && u->port == "80");
  // The token is bound to the origin, which leaves out a default port: https on 443 gives just
  // scheme and host, https on 8443 ends in ":8443".
  const std::string audience = u->scheme + "://" + u->host + (defaultPort ? "" : ":" + u->port);
  auto jwt = vapidToken(audience);
  if (!jwt) return base::Fail(jwt.error());

  std::unique_ptr<CURL, EasyFree> c(curl_easy_init());
  if (!c) return base::Fail("curl: cannot create a handle", "push.transport");
  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the head of the list, so ownership is released for the call and
  // taken again from its result.
  auto add = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add(fmt::format("TTL: {}", ttlSeconds));
  add("Content-Encoding: aes128gcm");
  add("Content-Type: application/octet-stream");
  // The k value has to be the public half of the key that signed t, since the push service
  // verifies the token with it.
  add(fmt::format("Authorization: vapid t={}, k={}", *jwt, vapidPublicKey()));
  // An empty value removes the header that curl may add by itself, and with it the wait for a "100
  // Continue" answer.
  add("Expect:");
  // The connection goes to the address that was checked, not to a second look-up's answer.
  std::unique_ptr<curl_slist, SlistFree> resolve(
      curl_slist_append(nullptr, fmt::format("{}:{}:{}", u->host, u->port, *address).c_str()));
  curl_easy_setopt(c.get(), CURLOPT_URL, sub.Endpoint.c_str());
  // curl keeps a pointer to this list and to the header list rather than copying them, so both
  // must live until the transfer is over.
  curl_easy_setopt(c.get(), CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, allowLoopback() ? "http,https" : "https");
  // A redirect would lead to a host that has not been through the address check.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which do not go together with several
  // threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  // curl does not copy this buffer, so body has to outlive the transfer. The size is set
  // explicitly because the encrypted bytes may contain zeros.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body->data());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = base::fiber::Blocking([&] { return curl_easy_perform(c.get()); });  // off the loop
  if (rc != CURLE_OK) return base::Fail(std::string("webpush: ") + curl_easy_strerror(rc), "push.transport", rc);
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // The push service answers 410 when the subscription no longer exists. It gets its own error so
  // that the worker can tell it from a failure that may pass.
  if (status == 410) return base::Fail(errPushGone);
  if (status < 400) return {};
  return base::Fail(fmt::format("push server returned HTTP {}", status), "push.status", static_cast<int>(status));
}

// ---- The push worker -----------------------------------------------------------------------
namespace {
constexpr std::string_view kSelectEventForPush =
    "SELECT t.name, e.context_json, e.foodbank_id, t.push_ttl_seconds FROM alert_events e JOIN alert_types t ON "
    "t.id = e.alert_type_id WHERE e.id = ?";
}  // namespace

// Delivers the pending pushes of one alert event. It loads everything shared first (deliveries,
// event, subscriptions) and only then claims deliveries one by one, so an early return leaves them
// unclaimed. Errors are logged, not returned.
void processAlertPushDeliveries(int64_t eventID) {
  if (!pushConfigured()) {
    logging::Error(logging::Context::Background(), "processAlertPushDeliveries: push not configured, skipping alert push delivery", "module",
                   "alerts", "alert_event_id", eventID);
    return;
  }
  auto deliveries = loadPendingAlertDeliveries(eventID, "PUSH");
  if (!deliveries) {
    logging::Error(logging::Context::Background(), "processAlertPushDeliveries: failed to load pending deliveries", "module", "alerts",
                   "alert_event_id", eventID, "error", deliveries.error());
    return;
  }
  if (deliveries->empty()) {
    logging::Info(logging::Context::Background(), "processAlertPushDeliveries: no pending push deliveries", "module", "alerts", "alert_event_id",
                  eventID);
    return;
  }
  std::string typeName, contextJSON;
  int64_t fbID = 0, ttl = 0;
  {
    auto db = database::GetDB(true);
    // A missing connection and a failed query end up in the same status, so one branch handles
    // both.
    base::Status st = db ? (*db)->QueryRow(kSelectEventForPush, eventID).Scan(typeName, contextJSON, fbID, ttl)
                         : base::Status(base::Fail(db.error()));
    if (!st) {
      logging::Error(logging::Context::Background(), "processAlertPushDeliveries: failed to load alert event", "module", "alerts",
                     "alert_event_id", eventID, "error", st.error());
      return;
    }
  }
  bool perDelivery = false;
  // One delivery with a context of its own is enough to switch to building each message
  // separately. Otherwise the text is built once and reused for all volunteers.
  for (const auto& d : *deliveries) perDelivery = perDelivery || d.DeliveryContextJSON.has_value();
  std::string shared;
  if (!perDelivery) shared = buildPushPayload(typeName, contextJSON, fbID).dump();

  std::vector<int64_t> vols;
  for (const auto& d : *deliveries) vols.push_back(d.VolunteerID);
  auto subs = getPushSubscriptionsForVolunteers(vols);
  if (!subs) {
    logging::Error(logging::Context::Background(), "processAlertPushDeliveries: failed to load push subscriptions", "module", "alerts",
                   "alert_event_id", eventID, "error", subs.error());
    return;
  }
  logging::Info(logging::Context::Background(), "processAlertPushDeliveries: sending push notifications", "module", "alerts", "alert_event_id",
                eventID, "delivery_count", static_cast<int64_t>(deliveries->size()), "subscriber_count",
                static_cast<int64_t>(subs->size()));
  int64_t sent = 0, failed = 0, stale = 0;
  for (const auto& d : *deliveries) {
    // The claim comes before the send, so two workers on the same event do not both push. A claim
    // that fails with an error is skipped too, and neither case is counted, so sent and failed may
    // add up to less than the delivery count.
    auto claimed = claimAlertDelivery(d.ID);
    if (!claimed || !*claimed) continue;  // another worker holds it
    auto it = subs->find(d.VolunteerID);
    if (it == subs->end() || it->second.empty()) {
      (void)markAlertDeliveryFailed(d.ID, "no push subscriptions registered");
      ++failed;
      continue;
    }
    const std::string message =
        perDelivery ? buildPushPayload(typeName, d.DeliveryContextJSON.value_or(contextJSON), fbID).dump() : shared;
    bool anySent = false;
    size_t gone = 0;
    std::optional<base::Error> lastErr;
    // A volunteer may have several browsers, and each gets the message whatever happened to the
    // others. If one accepts, one answers 410 and one fails, the delivery counts as sent, one
    // subscription is removed and the failure is only logged.
    for (const auto& s : it->second) {
      auto st = sendWebPush(s, static_cast<int>(ttl), message);
      if (st) {
        anySent = true;
      } else if (st.error().Is(errPushGone.kind)) {
        ++gone;
        ++stale;
        if (auto del = deletePushSubscriptionByID(s.ID); del) {
          logging::Info(logging::Context::Background(), "processAlertPushDeliveries: removed stale subscription", "module", "alerts",
                        "subscription_id", s.ID, "volunteer_id", d.VolunteerID);
        } else {
          logging::Error(logging::Context::Background(), "processAlertPushDeliveries: failed to delete stale subscription", "module", "alerts",
                         "subscription_id", s.ID, "volunteer_id", d.VolunteerID, "error", del.error());
        }
      } else {
        logging::Error(logging::Context::Background(), "processAlertPushDeliveries: failed to send push", "module", "alerts", "subscription_id",
                       s.ID, "volunteer_id", d.VolunteerID, "error", st.error());
        // Keeps only the latest real failure, which becomes the stored reason if no send succeeds.
        // Expired subscriptions do not set it.
        lastErr = st.error();
      }
    }
    if (anySent) {
      // The message is already out, so a failed update is logged and the delivery still counts as
      // sent.
      if (auto st = markAlertDeliverySent(d.ID); !st) {
        logging::Error(logging::Context::Background(), "processAlertPushDeliveries: failed to mark delivery SENT", "module", "alerts",
                       "delivery_id", d.ID, "error", st.error());
      }
      ++sent;
    } else {
      // With no error kept, each subscription of this volunteer answered 410.
      std::string reason = lastErr ? lastErr->message : "all push subscriptions expired";
      if (auto st = markAlertDeliveryFailed(d.ID, reason); !st) {
        logging::Error(logging::Context::Background(), "processAlertPushDeliveries: failed to mark delivery FAILED", "module", "alerts",
                       "delivery_id", d.ID, "error", st.error());
      }
      ++failed;
    }
    (void)gone;
  }
  logging::Info(logging::Context::Background(), "processAlertPushDeliveries: complete", "module", "alerts", "alert_event_id", eventID, "sent",
                sent, "failed", failed, "stale_removed", stale);
}

}  // namespace messaging
