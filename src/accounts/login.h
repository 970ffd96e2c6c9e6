#pragma once
// Signing in: login with lockout, the second factor by e-mailed code, remember-me, logout, and the
// login check that every signed-in route passes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace http {
class Context;
}

namespace accounts {

struct Volunteer;

struct LoginResponse {
  bool MFARequired = false;
  std::string Token;  // the session value, or the pending second-factor identifier
  std::string MFARememberToken;
};
void to_json(nlohmann::json& j, const LoginResponse& r);

// A pending second-factor login, kept in Redis.
struct MFADetails {
  std::string MFAToken;
  std::string EmailMFACode;
  int64_t VolunteerID = 0;
};
void to_json(nlohmann::json& j, const MFADetails& d);
void from_json(const nlohmann::json& j, MFADetails& d);

inline constexpr std::string_view kLoginAttemptsKeyPrefix = "foodbank:loginAttempts:";
inline constexpr std::chrono::minutes kLoginAttemptsWindow{15};
inline constexpr std::chrono::hours kLoginAttemptsIPWindow{1};
inline constexpr std::chrono::seconds kMFAPendingTTL{300};
// Failed logins are answered no sooner than this after the handler began.
inline constexpr std::chrono::milliseconds kFailedLoginMinDelay{350};
std::string mfaDetailsKey(const std::string& identifier);
std::string mfaAttemptsKey(const std::string& identifier);

// Counts the attempt on the user name's failed-login counter before the password is checked; true
// when the user may try. A failed attempt stays counted (recordFailedLogin adds the address's
// count); any other outcome gives it back with releaseLoginAttempt.
base::Result<bool> handleLoginAttemptCheck(const std::string& userName);
void releaseLoginAttempt(const std::string& userName);
void recordFailedLogin(const std::string& userName, const std::string& clientIP);
void delayLoginResp(int64_t targetUnixMilli, bool success);
base::Result<bool> IsMFARequired(const Volunteer& v, const std::string& presentedRememberToken);
base::Result<MFADetails> CreateMFAToken(const Volunteer& v);

// Route handlers.
void handleVolunteerLogin_HTTP(http::Context& c);
void handleMFALogin_HTTP(http::Context& c);
void handleVolunteerRememberMe_HTTP(http::Context& c);
void handleVolunteerLogout_HTTP(http::Context& c);

// Middlewares of the signed-in routes.
void requiresVolunteerLogin_HTTP(http::Context& c);
void updateDefaultFoodbankCache_HTTP(http::Context& c);
std::string defaultFoodbankCacheKey(int64_t volunteerID);

}  // namespace accounts
