/*
 * Verifies a guest's e-mail address with a short code and trades the code for a session token,
 * with all state kept in Redis. Issuing stores the code together with the people's details, and
 * verifying copies those details into a session. A session can then be loaded repeatedly, or
 * claimed once and afterwards released again if it was not used. Two counters for each food bank
 * and address limit wrong codes and code requests. An unreadable counter does not block a guest,
 * whereas an unreadable code or session is refused.
 */
#include "appointments/appointment_guest.h"

#include <openssl/sha.h>

#include <cctype>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appointments/appointment.h"
#include "appointments/appointment_internal.h"
#include "base/random.h"
#include "core/internal_secret.h"
#include "core/redis.h"

namespace appointments {

// Every key and hash built from an address depends on this form, so spellings that differ in case
// or outer spaces share one code and one set of counters. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
std::string normalizeGuestEmail(std::string_view address) {
  std::string out = detail::trimSpace(address);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string detail::sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the result always has 64
  // characters.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Also used for the manage links in appointment e-mails, so a change to the normalization alters
// both those hashes and the Redis keys.
std::string appointmentGuestEmailHash(std::string_view address) { return detail::sha256Hex(normalizeGuestEmail(address)); }

// ---- Records ---------------------------------------------------------------------------------
void to_json(nlohmann::ordered_json& j, const appointmentGuestPerson& p) {
  j = nlohmann::ordered_json::object();
  j["first_name"] = p.FirstName;
  j["last_name"] = p.LastName;
  j["email"] = p.Email;
}
// Absent keys read as empty strings, but a key holding another type makes value() throw.
void from_json(const nlohmann::ordered_json& j, appointmentGuestPerson& p) {
  p.FirstName = j.value("first_name", "");
  p.LastName = j.value("last_name", "");
  p.Email = j.value("email", "");
}

namespace {

// An absent key and an explicit null both mean that there is no person. personOrNull writes the
// null form.
std::optional<appointmentGuestPerson> optPerson(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<appointmentGuestPerson>();
}
nlohmann::ordered_json personOrNull(const std::optional<appointmentGuestPerson>& p) {
  return p ? nlohmann::ordered_json(*p) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const appointmentGuestCodeEntry& e) {
  j = nlohmann::ordered_json::object();
  j["code"] = e.Code;
  j["issued_at"] = e.IssuedAt;
  j["verified_email"] = e.VerifiedEmail;
  j["neighbour"] = e.Neighbour;
  j["representative"] = personOrNull(e.Representative);
}
void from_json(const nlohmann::ordered_json& j, appointmentGuestCodeEntry& e) {
  // The code is the one required field: at() throws without it, so a damaged record cannot load
  // with an empty code that an empty input would match.
  e.Code = j.at("code").get<std::string>();
  e.IssuedAt = j.value("issued_at", "");
  e.VerifiedEmail = j.value("verified_email", "");
  e.Neighbour = j.value("neighbour", appointmentGuestPerson{});
  e.Representative = optPerson(j, "representative");
}

void to_json(nlohmann::ordered_json& j, const appointmentGuestSession& s) {
  j = nlohmann::ordered_json::object();
  j["fbID"] = s.FBID;
  j["verified_email"] = s.VerifiedEmail;
  j["neighbour"] = s.Neighbour;
  j["representative"] = personOrNull(s.Representative);
}
void from_json(const nlohmann::ordered_json& j, appointmentGuestSession& s) {
  // Required, because LoadGuestSession and ClaimGuestSession compare it with the food bank of the
  // request.
  s.FBID = j.at("fbID").get<int64_t>();
  s.VerifiedEmail = j.value("verified_email", "");
  s.Neighbour = j.value("neighbour", appointmentGuestPerson{});
  s.Representative = optPerson(j, "representative");
}

// ---- Keys ------------------------------------------------------------------------------------
std::string appointmentGuestCodeKey(int64_t fbID, std::string_view address) {
  // The key holds a hash, so the address does not show in Redis key names. Including the food bank
  // keeps codes at one food bank apart from those at another.
  return fmt::format("foodbank:apptguest:code:{}:{}", fbID, appointmentGuestEmailHash(address));
}
std::string appointmentGuestAttemptsKey(int64_t fbID, std::string_view address) {
  return fmt::format("foodbank:apptguest:attempts:{}:{}", fbID, appointmentGuestEmailHash(address));
}
std::string appointmentGuestResendsKey(int64_t fbID, std::string_view address) {
  return fmt::format("foodbank:apptguest:resends:{}:{}", fbID, appointmentGuestEmailHash(address));
}
std::string appointmentGuestSessionKey(std::string_view token) {
  // Only the token's hash reaches Redis, so a listing of keys does not yield usable tokens. Unlike
  // addresses, tokens keep their letter case.
  return fmt::format("foodbank:apptguest:session:{}", detail::sha256Hex(detail::trimSpace(token)));
}

namespace {

// The counter as an integer; none when it is missing or cannot be read.
std::optional<int64_t> readCounter(const std::string& key) {
  auto client = core::GetRedis();
  if (!client) return std::nullopt;
  auto text = client->Get(key);
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    const int64_t n = std::stoll(*text, &used);
    // stoll stops at the first character that is not a digit, so "12x" would pass as 12 without
    // this check. Text with no number, or one out of range, throws and is caught below.
    if (used != text->size()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Keys that lie in different cluster slots cannot share one DEL: one DEL per slot. The number of
// keys that existed.
base::Result<int64_t> deletePerSlot(const std::shared_ptr<core::RedisClient>& client,
                                    const std::vector<std::string>& keys) {
  // Groups the keys by slot and adds up the replies: two keys in different slots, one of them
  // present, give 1. A failure stops the loop, but groups deleted before it stay deleted.
  std::map<int, std::vector<std::string>> bySlot;
  for (const auto& k : keys) bySlot[core::RedisKeySlot(k)].push_back(k);
  int64_t removed = 0;
  for (const auto& [slot, group] : bySlot) {
    auto n = client->Del(group);
    if (!n) return base::Fail(n.error());
    removed += *n;
  }
  return removed;
}

}  // namespace

// ---- Counters --------------------------------------------------------------------------------
std::string resolveGuestVerifiedEmail(const appointmentGuestPerson& neighbour,
                                      const std::optional<appointmentGuestPerson>& representative) {
  // A representative with a non-blank address takes precedence; otherwise the neighbour's is used.
  // The result is normalized and can be empty.
  if (representative && !detail::trimSpace(representative->Email).empty()) {
    return normalizeGuestEmail(representative->Email);
  }
  return normalizeGuestEmail(neighbour.Email);
}

bool guestVerificationLocked(int64_t fbID, std::string_view address) {
  auto n = readCounter(appointmentGuestAttemptsKey(fbID, address));
  // A missing or unreadable counter counts as not locked, so a Redis outage does not lock guests
  // out here.
  return n && *n >= kGuestMaxAttempts;
}

int64_t guestAttemptsRemaining(int64_t fbID, std::string_view address) {
  auto n = readCounter(appointmentGuestAttemptsKey(fbID, address));
  if (!n) return kGuestMaxAttempts;
  // The counter can pass the maximum, so the difference is clamped to keep callers from seeing a
  // negative number.
  return std::max<int64_t>(0, kGuestMaxAttempts - *n);
}

int64_t guestResendsRemaining(int64_t fbID, std::string_view address) {
  auto n = readCounter(appointmentGuestResendsKey(fbID, address));
  if (!n) return kGuestMaxResends;
  return std::max<int64_t>(0, kGuestMaxResends - *n);
}

int64_t countFailedGuestAttempt(int64_t fbID, std::string_view address) {
  // The count of a successful INCR stands even when setting its expiry failed.
  return core::RedisIncrementAndGetKey(appointmentGuestAttemptsKey(fbID, address), kGuestAttemptsWindow).value;
}

// ---- Random values ---------------------------------------------------------------------------
base::Result<std::string> newGuestVerificationCode() {
  // Rejection sampling keeps every code equally likely.
  constexpr uint32_t kRange = 1000000;
  // UINT32_MAX is 4294967295 and its remainder is 967295, so the limit is 4294000000, exactly 4294
  // full ranges. Without it the codes up to 967295 would come up slightly more often. About one
  // draw in 4400 is rejected, so the loop rarely repeats.
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  for (;;) {
    uint8_t b[4];
    if (auto st = base::RandomBytes(b, sizeof b); !st) return base::Fail(st.error());
    const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // Padding keeps six digits, so a remainder of 42 becomes "000042".
    if (v < kLimit) return fmt::format("{:06d}", v % kRange);
  }
}

base::Result<std::string> newGuestSessionToken() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint8_t b[26];
  if (auto st = base::RandomBytes(b, sizeof b); !st) return base::Fail(st.error());
  std::string out;
  out.reserve(sizeof b);
  // 256 is a multiple of 32, so the remainder favours no letter and needs no rejection step. Each
  // of the 26 characters carries 5 bits, 130 in total.
  for (uint8_t v : b) out += alphabet[v % 32];
  return out;
}

// ---- Codes -----------------------------------------------------------------------------------
base::Result<issuedGuestCode> IssueGuestVerificationCode(int64_t fbID, const appointmentGuestPerson& neighbour,
                                                         const std::optional<appointmentGuestPerson>& representative,
                                                         std::string* verifiedEmail) {
  // Returns the code to the caller and sends no mail itself. The address is reported through
  // verifiedEmail before any check, so the caller has it even when the request is refused.
  const std::string address = resolveGuestVerifiedEmail(neighbour, representative);
  if (verifiedEmail != nullptr) *verifiedEmail = address;
  // Checked before the request counter is raised, so a locked guest does not use up requests.
  if (guestVerificationLocked(fbID, address)) return base::Fail(ErrGuestLocked);
  // The request counts before the code exists, so one that fails further down still uses up an
  // attempt. The first code counts too, not only repeats.
  auto sent = core::RedisIncrementAndGetKey(appointmentGuestResendsKey(fbID, address), kGuestResendsWindow);
  // Redis failing on the counter skips the limit rather than refusing every guest.
  if (sent.value > kGuestMaxResends) return base::Fail(ErrGuestResendLimited);
  auto code = newGuestVerificationCode();
  if (!code) return base::Fail(code.error());
  // The people's details travel with the code, so VerifyGuestCode can build the session from what
  // was stored at issue time, not from anything the guest sends with the code.
  const appointmentGuestCodeEntry entry{*code, formatUTC(utcNow()), address, neighbour, representative};
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis is unavailable");
  const std::string key = appointmentGuestCodeKey(fbID, address);
  auto text = core::redis_detail::EncodeJSON(nlohmann::ordered_json(entry));
  if (!text) return base::Fail(text.error());
  // There is one key per food bank and address, so a new code overwrites the previous one and only
  // the latest works.
  if (auto w = client->Set(key, *text); !w) return base::Fail(w.error());
  if (auto e = client->Expire(key, kGuestCodeLife); !e) return base::Fail(e.error());
  return issuedGuestCode{*code, address, guestResendsRemaining(fbID, address)};
}

base::Result<verifiedGuest> VerifyGuestCode(int64_t fbID, std::string_view rawAddress, std::string_view code,
                                            int64_t* attemptsRemaining) {
  // Compares the code, counts failures and, on a match, creates the session. The attemptsRemaining
  // output is set for a locked, wrong or accepted code, but left untouched when creating or
  // storing the session fails.
  const std::string address = normalizeGuestEmail(rawAddress);
  auto invalid = [&](int64_t remaining) -> base::Result<verifiedGuest> {
    if (attemptsRemaining != nullptr) *attemptsRemaining = remaining;
    return base::Fail(ErrGuestCodeInvalid);
  };
  if (guestVerificationLocked(fbID, address)) {
    if (attemptsRemaining != nullptr) *attemptsRemaining = 0;
    return base::Fail(ErrGuestLocked);
  }
  auto client = core::GetRedis();
  const std::string codeKey = appointmentGuestCodeKey(fbID, address);
  auto entry = client ? core::RedisGetObject<appointmentGuestCodeEntry>(codeKey, detail::bg(), client)
                      : core::Partial<appointmentGuestCodeEntry>{{}, base::Error("redis is unavailable")};
  // A missing, expired or unreadable code gets the same answer as a wrong one and also counts as a
  // failure. The reply therefore does not reveal whether a code is pending for that address.
  if (entry.err) {
    (void)countFailedGuestAttempt(fbID, address);
    return invalid(guestAttemptsRemaining(fbID, address));
  }
  // Constant-time comparison keeps the response time from hinting at how much of the code matched.
  if (!core::ConstantTimeEquals(detail::trimSpace(code), entry.value.Code)) {
    const int64_t failures = countFailedGuestAttempt(fbID, address);
    // Decides on the count returned by the increment, so parallel failures each see their own
    // number. At the maximum the stored code is deleted as well, so it cannot be used once the
    // lock runs out.
    if (failures >= kGuestMaxAttempts) {
      (void)client->Del({codeKey});
      if (attemptsRemaining != nullptr) *attemptsRemaining = 0;
      return base::Fail(ErrGuestLocked);
    }
    return invalid(guestAttemptsRemaining(fbID, address));
  }
  auto token = newGuestSessionToken();
  if (!token) return base::Fail(token.error());
  // The verified address comes from the stored entry, the one the code was issued for.
  const appointmentGuestSession session{fbID, entry.value.VerifiedEmail, entry.value.Neighbour,
                                        entry.value.Representative};
  auto text = core::redis_detail::EncodeJSON(nlohmann::ordered_json(session));
  if (!text) return base::Fail(text.error());
  // The session is stored before the code is deleted. If this write fails, the code is still there
  // and the guest can try it again.
  if (auto w = client->Set(appointmentGuestSessionKey(*token), *text, {.ttl = kGuestSessionLife}); !w) {
    return base::Fail(w.error());
  }
  // The code and the attempts counter lie in different cluster slots; the request counter stays.
  (void)deletePerSlot(client, {codeKey, appointmentGuestAttemptsKey(fbID, address)});
  if (attemptsRemaining != nullptr) *attemptsRemaining = kGuestMaxAttempts;
  return verifiedGuest{*token, session, kGuestMaxAttempts};
}

// ---- Sessions --------------------------------------------------------------------------------
base::Result<appointmentGuestSession> LoadGuestSession(int64_t fbID, std::string_view rawToken) {
  // Reads the session without using it up. A blank token, Redis being unavailable, an unknown
  // token and another food bank's session all give the same error.
  const std::string token = detail::trimSpace(rawToken);
  auto client = core::GetRedis();
  if (token.empty() || !client) return base::Fail(ErrGuestSessionInvalid);
  auto s = core::RedisGetObject<appointmentGuestSession>(appointmentGuestSessionKey(token), detail::bg(), client);
  if (s.err || s.value.FBID != fbID) return base::Fail(ErrGuestSessionInvalid);
  return s.value;
}

// Takes the session out of Redis so that one request alone can act on it. The remaining life is
// returned with it, for ReleaseGuestSession to use.
base::Result<claimedGuestSession> ClaimGuestSession(int64_t fbID, std::string_view rawToken) {
  const std::string token = detail::trimSpace(rawToken);
  auto client = core::GetRedis();
  if (token.empty() || !client) return base::Fail(ErrGuestSessionInvalid);
  const std::string key = appointmentGuestSessionKey(token);
  std::chrono::seconds remaining = kGuestSessionLife;
  // The lifetime has to be read before the key is removed. TTL answers -2 for a missing key and -1
  // for one without expiry; both fail the test and leave the full session life in place.
  if (auto ttl = client->Do({"TTL", key}); ttl && ttl->type == core::Reply::Type::Integer && ttl->integer > 0) {
    remaining = std::chrono::seconds(ttl->integer);
  }
  // GETDEL reads and deletes in one atomic step, so of two simultaneous claims only one receives
  // the session. Separate GET and DEL commands would let both through.
  auto got = client->Do({"GETDEL", key});
  if (!got || got->type != core::Reply::Type::String) return base::Fail(ErrGuestSessionInvalid);
  appointmentGuestSession s;
  if (core::redis_detail::DecodeJSONInto(got->str, s)) return base::Fail(ErrGuestSessionInvalid);
  if (s.FBID != fbID) return base::Fail(ErrGuestSessionInvalid);
  return claimedGuestSession{s, remaining};
}

void ReleaseGuestSession(std::string_view rawToken, const appointmentGuestSession* session,
                         std::chrono::seconds remaining) {
  // Puts a claimed session back under the same token with the life it had left, so claiming and
  // releasing does not extend it. Nothing is written when no life remains.
  const std::string token = detail::trimSpace(rawToken);
  if (token.empty() || session == nullptr || remaining <= std::chrono::seconds::zero()) return;
  auto client = core::GetRedis();
  // Starts as the failure for a missing client. The other failures overwrite it and success
  // returns early, so the warning below covers every way to fail.
  base::Status st = base::Fail("redis is unavailable");
  if (client) {
    auto text = core::redis_detail::EncodeJSON(nlohmann::ordered_json(*session));
    if (!text) {
      st = base::Fail(text.error());
    } else if (auto w = client->Set(appointmentGuestSessionKey(token), *text, {.ttl = remaining}); !w) {
      st = base::Fail(w.error());
    } else {
      return;
    }
  }
  logging::Warn(detail::bg(), "Could not release a claimed guest session", "error", st.error(), "foodbank_id",
                session->FBID);
}

void SpendGuestSession(std::string_view rawToken) {
  // Deletes the session for good. Repeating the call does no harm, since DEL ignores a missing
  // key.
  const std::string token = detail::trimSpace(rawToken);
  auto client = core::GetRedis();
  if (token.empty() || !client) return;
  (void)client->Del({appointmentGuestSessionKey(token)});
}

base::Result<bool> ClearGuestVerificationLock(int64_t fbID, std::string_view rawAddress) {
  // Clears both counters, as a guest who is locked out may have used up the code requests too. A
  // pending code is left alone. The result is true if at least one counter existed, and false for
  // a blank address.
  const std::string address = normalizeGuestEmail(rawAddress);
  if (address.empty()) return false;
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis is unavailable");
  auto n = deletePerSlot(client, {appointmentGuestAttemptsKey(fbID, address), appointmentGuestResendsKey(fbID, address)});
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

}  // namespace appointments
