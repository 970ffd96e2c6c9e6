#pragma once
// The attempt counters that guard the public account routes: failed logins per client address and
// password-reset requests per e-mail address, both kept in Redis with a time to live.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.h"

namespace core {

// Failed logins of one client address; written by the login handler, read here.
inline constexpr std::string_view kLoginAttemptsIPAddressKeyPrefix = "foodbank:loginAttmptsIPAddresses:";
// Password-reset requests of one e-mail address (lower case, trailing blanks cut).
inline constexpr std::string_view kPasswordResetRequestKeyPrefix = "foodbank:passwordRestRequest:";

// The body of a refused login attempt.
struct RateLimitingErrorMessage {
  std::string Message;
  int64_t Delay = 0;  // seconds
};
void to_json(nlohmann::ordered_json& j, const RateLimitingErrorMessage& m);

// Before PUT /api/forgot/password: 400 without "email", 500 when Redis fails, and 204 with no body
// (no mail sent) from the sixth request for one address within two hours of the first.
void LimitResetPasswordAttempts(http::Context& c);

// Before the login, sign-up, invitation, unsubscribe and display-activation routes: more than 50
// failed logins from the client address answer 429 with RateLimitingErrorMessage; a counter that is
// not a number answers 500; Redis failures let the request through. It counts nothing itself.
void checkForMultipleLoginAttemptsFromIPAddr(http::Context& c);

}  // namespace core
