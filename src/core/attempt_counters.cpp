/*
 * Two request steps that stop a caller after too many attempts, using counters in Redis. The
 * password reset step counts the request itself and then compares, while the login step only reads
 * a counter of failures and never raises it. They also treat Redis trouble differently: a reset is
 * refused with 500, but a login goes on when the counter cannot be fetched.
 */
#include "core/attempt_counters.h"

#include <cctype>
#include <chrono>

#include "core/redis.h"
#include "core/request_params.h"
#include "observability/logging/logging.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr auto kPasswordResetWindow = 2h;
// Both limits are inclusive: the 5th reset request and a count of 50 failed logins still pass.
constexpr int64_t kPasswordResetRequestsAllowed = 5;
constexpr int64_t kFailedLoginsAllowed = 50;
constexpr int64_t kFailedLoginsDelaySeconds = 60;

// The address as the account lookup compares it (case and trailing blanks ignored), so that every
// spelling of one address shares one counter.
std::string resetCounterAddress(std::string_view email) {
  std::string out(email);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RateLimitingErrorMessage& m) {
  j = nlohmann::ordered_json{{"message", m.Message}, {"delay", m.Delay}};
}

void LimitResetPasswordAttempts(http::Context& c) {
  auto email = c.Query("email");
  if (!email) {
    FB_PLAIN("Email not found");
    c.AbortWithStatus(400);
    return;
  }
  // Counted before the check, so refused requests raise the counter too.
  auto count = RedisIncrementAndGetKey(std::string(kPasswordResetRequestKeyPrefix) + resetCounterAddress(*email),
                                       kPasswordResetWindow);
  if (!count.ok()) {
    FB_PLAIN("Error incrementing and getting redis key. Error {}", count.err->message);
    c.AbortWithStatus(500);
    return;
  }
  if (count.value <= kPasswordResetRequestsAllowed) return;
  FB_PLAIN("Too many forgot password requests for this email. Request count {}", count.value);
  // The sixth request ends here with a success status and no body, so the answer does not report
  // the limit as an error.
  c.AbortWithStatus(204);
}

void checkForMultipleLoginAttemptsFromIPAddr(http::Context& c) {
  const std::string address = c.ClientIP();
  auto client = GetRedis();
  if (!client) {
    FB_PLAIN("Error getting details from redis, assuming ok. Error redis: no client (redis address not set)");
    return;
  }
  auto text = client->Get(std::string(kLoginAttemptsIPAddressKeyPrefix) + address);
  if (!text) {
    // Nil means no failures are recorded for the address, the normal case, so it passes without a
    // log line.
    if (!IsNil(text.error())) FB_PLAIN("Error getting details from redis, assuming ok. Error {}", text.error().message);
    return;
  }
  auto failures = parseDecimalInt(*text);
  // A stored value that is not a number does stop the login, unlike a failed read.
  if (!failures) {
    FB_PLAIN("Failed to convert bad requests {} to number\nError {}", *text, failures.error().message);
    c.AbortWithStatus(500);
    return;
  }
  if (*failures <= kFailedLoginsAllowed) return;
  FB_PLAIN("More then 50 failed attemtps to login from {} over the past 6 hours. Aborting", address);
  c.AbortWithStatusJSON(429, RateLimitingErrorMessage{.Message = "Too many failed login attempts from this address",
                                                      .Delay = kFailedLoginsDelaySeconds});
}

}  // namespace core
