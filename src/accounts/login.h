#pragma once
// Signing in: login with lockout, the second factor by e-mailed code, remember-me, and the login
// check that every signed-in route passes. The login routes' handlers are in accounts/routes/.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/records/tokens.h"
#include "base/error.h"

namespace http {
class Context;
struct Cookie;
class TaskPool;
struct RunOn;
}

namespace accounts {

struct Volunteer;

struct LoginResponse {
  bool MFARequired = false;
  std::string Token;  // the session value, or the pending second-factor identifier
  std::string MFARememberToken;
};
void to_json(nlohmann::ordered_json& j, const LoginResponse& r);

inline constexpr std::string_view kLoginAttemptsKeyPrefix = "foodbank:loginAttempts:";
inline constexpr std::chrono::minutes kLoginAttemptsWindow{15};
inline constexpr std::chrono::hours kLoginAttemptsIPWindow{1};
inline constexpr std::chrono::seconds kMFAPendingTTL{300};
// Failed logins are answered no sooner than this after the handler began.
inline constexpr std::chrono::milliseconds kFailedLoginMinDelay{350};
std::string mfaDetailsKey(const std::string& identifier);
std::string mfaAttemptsKey(const std::string& identifier);

// The name the failed-login counter of a typed user name is kept under: every spelling that reaches
// one account shares one counter.
base::Result<std::string> loginCounterName(const std::string& typed);
// Counts the attempt on the user name's failed-login counter before the password is checked; true
// when the user may try. A failed attempt stays counted (recordFailedLogin adds the address's
// count); any other outcome gives it back with releaseLoginAttempt.
base::Result<bool> handleLoginAttemptCheck(const std::string& userName);
void releaseLoginAttempt(const std::string& userName);
void recordFailedLogin(const std::string& userName, const std::string& clientIP);
// Holds the request's answer until the target has passed, unless the login succeeded. A timer
// sends it: no thread waits.
void delayLoginResp(http::Context& c, int64_t targetUnixMilli, bool success);

// Password hashing is CPU-heavy (bcrypt of cost 12): the routes that hash run, whole, on this
// bounded pool of their own (half the processors), so that a storm of logins slows only logins.
// Not a background pool: on a busy host its logins would wait behind every other process.
http::TaskPool& passwordPool();
// The route step that puts a route on passwordPool().
extern const http::RunOn onPasswordPool;
base::Result<bool> IsMFARequired(const Volunteer& v, const std::string& presentedRememberToken);
base::Result<MFADetails> CreateMFAToken(const Volunteer& v);

// Middlewares of the signed-in routes.
void requiresVolunteerLogin_HTTP(http::Context& c);
void updateDefaultFoodbankCache_HTTP(http::Context& c);
std::string defaultFoodbankCacheKey(int64_t volunteerID);

// The session cookie (out of reach of page scripts and of cross-site posts), which the login check
// extends and clears and the login handlers set.
http::Cookie sessionCookie(std::string name, std::string value, int maxAge);
void clearSessionCookie(http::Context& c);

}  // namespace accounts
