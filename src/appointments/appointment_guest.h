#pragma once
// Guests: the one normal form and hash of guest e-mail addresses, and the proof of an address by
// an e-mailed six-digit code that opens a short guest session. Everything of the code exchange and
// the session lives in Redis with a time to live; keys carry the address hash, never the address.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace appointments {

// Surrounding white space removed, letters lower-cased.
std::string normalizeGuestEmail(std::string_view address);
// SHA-256 of the normal form, 64 lower-case hex digits; stands in Redis keys for the address.
std::string appointmentGuestEmailHash(std::string_view address);

inline const base::Error ErrGuestLocked{"guest verification is locked", "appointments.guest_locked"};
inline const base::Error ErrGuestResendLimited{"guest verification code resend limit reached",
                                               "appointments.guest_resend_limited"};
inline const base::Error ErrGuestCodeInvalid{"guest verification code is invalid", "appointments.guest_code_invalid"};
inline const base::Error ErrGuestSessionInvalid{"guest session is invalid or expired",
                                                "appointments.guest_session_invalid"};

inline constexpr int64_t kGuestMaxAttempts = 5;
inline constexpr int64_t kGuestMaxResends = 3;
inline constexpr std::chrono::seconds kGuestCodeLife{300};
inline constexpr std::chrono::seconds kGuestAttemptsWindow{900};
inline constexpr std::chrono::seconds kGuestResendsWindow{3600};
inline constexpr std::chrono::seconds kGuestSessionLife{1800};

struct appointmentGuestPerson {
  std::string FirstName;
  std::string LastName;
  std::string Email;
};
void to_json(nlohmann::ordered_json& j, const appointmentGuestPerson& p);
void from_json(const nlohmann::ordered_json& j, appointmentGuestPerson& p);

struct appointmentGuestCodeEntry {
  std::string Code;
  std::string IssuedAt;  // RFC 3339, UTC
  std::string VerifiedEmail;
  appointmentGuestPerson Neighbour;
  std::optional<appointmentGuestPerson> Representative;
};
void to_json(nlohmann::ordered_json& j, const appointmentGuestCodeEntry& e);
void from_json(const nlohmann::ordered_json& j, appointmentGuestCodeEntry& e);

struct appointmentGuestSession {
  int64_t FBID = 0;
  std::string VerifiedEmail;
  appointmentGuestPerson Neighbour;
  std::optional<appointmentGuestPerson> Representative;
};
void to_json(nlohmann::ordered_json& j, const appointmentGuestSession& s);
void from_json(const nlohmann::ordered_json& j, appointmentGuestSession& s);

std::string appointmentGuestCodeKey(int64_t fbID, std::string_view address);
std::string appointmentGuestAttemptsKey(int64_t fbID, std::string_view address);
std::string appointmentGuestResendsKey(int64_t fbID, std::string_view address);
// The session's key: the token's SHA-256, so that a Redis dump holds no usable session token.
std::string appointmentGuestSessionKey(std::string_view token);

std::string resolveGuestVerifiedEmail(const appointmentGuestPerson& neighbour,
                                      const std::optional<appointmentGuestPerson>& representative);
bool guestVerificationLocked(int64_t fbID, std::string_view address);
int64_t guestAttemptsRemaining(int64_t fbID, std::string_view address);
int64_t guestResendsRemaining(int64_t fbID, std::string_view address);
int64_t countFailedGuestAttempt(int64_t fbID, std::string_view address);

// A uniform "%06d" from the cryptographic source.
base::Result<std::string> newGuestVerificationCode();
// 26 characters of the RFC 4648 base32 alphabet from the cryptographic source.
base::Result<std::string> newGuestSessionToken();

struct issuedGuestCode {
  std::string Code;
  std::string VerifiedEmail;
  int64_t ResendsRemaining = 0;
};
// The verified address comes back with the errors too (in `verifiedEmail`).
base::Result<issuedGuestCode> IssueGuestVerificationCode(int64_t fbID, const appointmentGuestPerson& neighbour,
                                                         const std::optional<appointmentGuestPerson>& representative,
                                                         std::string* verifiedEmail = nullptr);

struct verifiedGuest {
  std::string Token;
  appointmentGuestSession Session;
  int64_t AttemptsRemaining = 0;
};
// On ErrGuestCodeInvalid the attempts remaining are written to `attemptsRemaining`.
base::Result<verifiedGuest> VerifyGuestCode(int64_t fbID, std::string_view address, std::string_view code,
                                            int64_t* attemptsRemaining = nullptr);

base::Result<appointmentGuestSession> LoadGuestSession(int64_t fbID, std::string_view token);
struct claimedGuestSession {
  appointmentGuestSession Session;
  std::chrono::seconds Remaining{0};
};
// Takes the session out of Redis for one booking attempt (GETDEL); a session shown to another
// food bank is used up.
base::Result<claimedGuestSession> ClaimGuestSession(int64_t fbID, std::string_view token);
void ReleaseGuestSession(std::string_view token, const appointmentGuestSession* session, std::chrono::seconds remaining);
void SpendGuestSession(std::string_view token);

// Deletes the address's attempt and request counters; whether one of them existed.
base::Result<bool> ClearGuestVerificationLock(int64_t fbID, std::string_view address);

}  // namespace appointments
