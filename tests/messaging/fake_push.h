/*
 * Plays both far ends of web push for the tests: the push service that receives requests and the
 * browser that can decrypt them. FakePushService looks up the subscription named in the request
 * path, decrypts the body with that Browser's keys, checks the VAPID header and records the
 * outcome before giving the scripted status. A test passes the public key, in base64url form, of
 * the same KeyPair to the service that it gives to usePushWithVAPID, otherwise no token passes the
 * check. Subscriptions are held by pointer, so a Browser has to outlive the service it is added
 * to.
 */
#pragma once
// A fake browser push service for the alert tests: one path per subscription, a scripted answer,
// every payload decrypted with the test subscription's private key and its VAPID token checked.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "messaging/push.h"
#include "messaging/startup.h"
#include "support/fake_http_server.h"

namespace fixture::fakes {

// ---- Key material and the push service's side of RFC 8291 / 8292 ---------------------------
struct KeyPair {
  // Owned by this object and freed in the destructor. A copied pair would hold the same pointer,
  // so pairs are passed by reference.
  EVP_PKEY* key = nullptr;
  // The uncompressed form: one format byte, then 32 bytes each for X and Y.
  std::string publicPoint;  // 65 bytes
  std::string privateScalar;  // 32 bytes
  KeyPair() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    unsigned char buf[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &n);
    publicPoint.assign(reinterpret_cast<char*>(buf), n);
    // Starts as null so that OpenSSL allocates the number; it has to be freed here.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    privateScalar.assign(32, '\0');
    // Pads on the left to 32 bytes. A scalar that happens to begin with a zero byte would
    // otherwise come out shorter.
    BN_bn2binpad(d, reinterpret_cast<unsigned char*>(privateScalar.data()), 32);
    BN_free(d);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
};

// Builds a P-256 public key from its encoded point. The caller owns the result and frees it; it is
// null when OpenSSL does not accept the point.
inline EVP_PKEY* publicKey(const std::string& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return k;
}

// HMAC-SHA256 as 32 raw bytes. They may include zeros, so the string is built from pointer and
// length.
inline std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The user agent's decryption of an aes128gcm body; nullopt when it does not decrypt.
inline std::optional<std::string> decrypt(const std::string& body, const KeyPair& ua, const std::string& auth) {
  // The header before the key id is 21 bytes: 16 of salt, 4 of record size and 1 of key id length.
  // The record size is not used.
  if (body.size() < 21) return std::nullopt;
  const std::string salt = body.substr(0, 16);
  // Read as unsigned, since a plain char could turn lengths from 128 up negative. A P-256 point
  // has length 65, which puts the start of the ciphertext at byte 86.
  const size_t idlen = static_cast<unsigned char>(body[20]);
  const std::string asPublic = body.substr(21, idlen);
  const std::string cipher = body.substr(21 + idlen);
  EVP_PKEY* peer = publicKey(asPublic);
  if (peer == nullptr) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ua.key, nullptr);
  size_t n = 32;
  std::string secret(32, '\0');
  // ECDH between the browser's private key and the sender's public key from the header gives the
  // 32-byte shared secret.
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &n);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // The inner HMAC mixes the subscription's auth secret into the shared secret. The outer one
  // binds both public keys, browser first and sender second; swapping them gives a different key.
  // Zero bytes are added as characters because a string literal would end at them.
  const std::string ikm = hmac(hmac(auth, secret), std::string("WebPush: info") + '\0' + ua.publicPoint + asPublic + '\x01');
  const std::string prk = hmac(salt, ikm);
  // AES-128 takes 16 bytes of key and GCM 12 of nonce, so each 32-byte result is cut. The nonce is
  // used as derived, which is right for the first record only, so one record is expected.
  const std::string cek = hmac(prk, std::string("Content-Encoding: aes128gcm") + '\0' + '\x01').substr(0, 16);
  const std::string nonce = hmac(prk, std::string("Content-Encoding: nonce") + '\0' + '\x01').substr(0, 12);
  // The least possible is a 16-byte tag plus one delimiter byte.
  if (cipher.size() < 17) return std::nullopt;
  std::string plain(cipher.size() - 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(plain.size()));
  // The tag has to be set before the final call, which is where it is compared.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(cipher.data() + plain.size()));
  int fin = 0;
  bool ok = EVP_DecryptFinal_ex(c, nullptr, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  // Byte 2 marks the last record. It must be the very last byte, so a message with padding after
  // it is reported as not decrypted.
  if (!ok || plain.empty() || plain.back() != '\x02') return std::nullopt;
  plain.pop_back();
  return plain;
}

// Checks "vapid t=<jwt>, k=<key>" against the VAPID public key and the expected audience.
inline bool vapidValid(const std::string& header, const std::string& vapidPublicB64, const std::string& audience) {
  // For "vapid t=a.b.c, k=K", t is 6 and k is 13, so the token is the 13 - 6 - 2 = 5 characters
  // from position 8, and the key starts at 17.
  auto t = header.find("t="), k = header.find(", k=");
  if (!header.starts_with("vapid ") || t == std::string::npos || k == std::string::npos) return false;
  std::string jwt = header.substr(t + 2, k - t - 2);
  if (header.substr(k + 4) != vapidPublicB64) return false;
  auto dot2 = jwt.rfind('.');
  auto dot1 = jwt.find('.');
  auto claims = nlohmann::ordered_json::parse(*messaging::decodeBase64Any(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  if (claims["aud"] != audience || claims["sub"] != "mailto:alerts@foodbank.test") return false;
  const int64_t exp = claims["exp"];
  // Accepts an expiry from 11 hours to 12 hours and a minute ahead. With the clock at 1000000 that
  // is 1039600 to 1043260.
  if (exp < base::NowUnix() + 11 * 3600 || exp > base::NowUnix() + 12 * 3600 + 60) return false;
  // A token signature is r and s side by side, 32 bytes each, while OpenSSL verifies the DER form,
  // so it is converted first.
  auto raw = *messaging::decodeBase64Any(jwt.substr(dot2 + 1));
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Hands both numbers over to sig, which frees them with itself.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* pub = publicKey(*messaging::decodeBase64Any(vapidPublicB64));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the encoded header and claims with the dot between them, exactly as sent.
  const std::string input = jwt.substr(0, dot2);
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  OPENSSL_free(der);
  return ok;
}

// A browser subscription with its own keys.
struct Browser {
  KeyPair keys;
  // Used as 16 raw characters, not as hex digits.
  std::string auth = std::string("0123456789abcdef");
  std::string p256dh() const { return messaging::base64URL(keys.publicPoint); }
  std::string authB64() const { return messaging::base64URL(auth); }
};

// The fake push service: one path per subscription, scripted status, every payload decrypted.
class FakePushService {
 public:
  explicit FakePushService(const std::string& vapidPublic)
      : vapid_(vapidPublic), server_([this](const testsupport::FakeRequest& r) { return handle(r); }) {}
  std::string endpoint(const std::string& name) const { return server_.url() + "/push/" + name; }
  // Adding a name again replaces its browser and status, so a test can change the answer between
  // sends.
  void add(const std::string& name, const Browser* b, int status) {
    std::lock_guard lock(mu_);
    subs_[name] = {b, status};
  }
  struct Received {
    std::string name;
    // Empty when the body did not decrypt; the request is recorded all the same.
    std::optional<std::string> plaintext;
    bool vapidOK = false;
    std::string ttl, encoding;
  };
  // Returns a copy made under the lock, so requests handled meanwhile cannot change what the test
  // reads.
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  testsupport::FakeResponse handle(const testsupport::FakeRequest& r) {
    std::lock_guard lock(mu_);
    Received got;
    got.name = r.path().substr(std::string("/push/").size());
    auto it = subs_.find(got.name);
    // An unknown name gets 404 and leaves no record. Known names are recorded whatever status they
    // are scripted to return.
    if (it == subs_.end()) return {.status = 404};
    got.plaintext = decrypt(r.body, it->second.first->keys, it->second.first->auth);
    // The expected audience is the server's own URL, the part of endpoint() before the path.
    got.vapidOK = vapidValid(r.header("Authorization").value_or(""), vapid_, server_.url());
    got.ttl = r.header("TTL").value_or("");
    got.encoding = r.header("Content-Encoding").value_or("");
    received_.push_back(got);
    return {.status = it->second.second};
  }
  std::string vapid_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<const Browser*, int>> subs_;
  std::vector<Received> received_;
  // Declared last so that it is built after, and destroyed before, the lock and maps its handler
  // uses.
  testsupport::FakeHttpServer server_;
};

// Starts the process's push service signing with the VAPID pair, with loopback endpoints allowed
// so that a FakePushService can be reached.
inline void usePushWithVAPID(const KeyPair& vapid) {
  ::setenv("FB_PUSH_ALLOW_LOOPBACK", "true", 1);
  ::setenv("VAPID_PUBLIC_KEY", messaging::base64URL(vapid.publicPoint).c_str(), 1);
  ::setenv("VAPID_PRIVATE_KEY", messaging::base64URL(vapid.privateScalar).c_str(), 1);
  ::setenv("VAPID_SUBJECT", "mailto:alerts@foodbank.test", 1);
  // Has to follow the settings above, which it starts from. The subject set there is also the one
  // vapidValid() expects.
  messaging::InitPushService();
}

}  // namespace fixture::fakes
