// Lockout counters, the second-factor decision and pending second-factor logins.
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "base/processors.h"
#include "base/random.h"
#include "core/attempt_counters.h"
#include "core/internal_secret.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "database/database.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace accounts {

void to_json(nlohmann::ordered_json& j, const LoginResponse& r) {
  j = nlohmann::ordered_json{{"mfa_required", r.MFARequired}, {"token", r.Token}, {"MFARememberMeToken", r.MFARememberToken}};
}

std::string mfaDetailsKey(const std::string& identifier) { return fmt::format("foodbank:mfa:{}", identifier); }
std::string mfaAttemptsKey(const std::string& identifier) {
  return fmt::format("foodbank:mfa:attempts:{}", identifier);
}

namespace {
constexpr int64_t kFailedLoginsAllowed = 5;
}

// One counter per account, whatever spelling reaches it: the account's stored user name, or for a
// name no account has, the name as the column's collation compares it (case and trailing blanks
// ignored), so that another spelling of an unknown name shares its counter too.
base::Result<std::string> loginCounterName(const std::string& typed) {
  auto stored = storedUserName_DB(typed);
  if (stored) return *stored;
  if (!stored.error().Is(database::ErrNoRows.kind)) return base::Fail(stored.error());
  std::string folded = typed;
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return folded;
}

// The user name's counter holds its failures plus the attempts still checking a password: each
// attempt counts itself before its password is checked, so parallel guesses see one another and
// no more passwords are checked than the failures allowed. One script, so the count and its window
// are set together: the window runs from the first counted attempt.
base::Result<bool> handleLoginAttemptCheck(const std::string& userName) {
  static const core::Script reserve(R"(local n = redis.call("INCR", KEYS[1])
if redis.call("TTL", KEYS[1]) < 0 then redis.call("EXPIRE", KEYS[1], ARGV[1]) end
return n)");
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis: no client (redis address not set)", "redis");
  const std::string key = std::string(kLoginAttemptsKeyPrefix) + userName;
  auto n = reserve.Run(*client, {key}, {std::to_string(kLoginAttemptsWindow.count() * 60)});
  if (!n) return base::Fail(n.error());
  // More than kFailedLoginsAllowed before this one: locked, and this attempt is not counted.
  if (n->integer - 1 > kFailedLoginsAllowed) {
    releaseLoginAttempt(userName);
    return false;
  }
  return true;
}

void releaseLoginAttempt(const std::string& userName) {
  // A count back at zero leaves no key, so the next failure starts a window of its own.
  static const core::Script release(R"(local n = redis.call("DECR", KEYS[1])
if n <= 0 then redis.call("DEL", KEYS[1]) end
return n)");
  auto client = core::GetRedis();
  if (!client) return;
  if (auto r = release.Run(*client, {std::string(kLoginAttemptsKeyPrefix) + userName}, {}); !r) {
    logging::Error(logging::Context::Background(), "Error releasing login attempt", "error", r.error());
  }
}

void recordFailedLogin(const std::string& userName, const std::string& clientIP) {
  // The user name's counter already holds this attempt (handleLoginAttemptCheck).
  (void)userName;
  auto byIP = core::RedisIncrementAndGetKey(std::string(core::kLoginAttemptsIPAddressKeyPrefix) + clientIP,
                                           kLoginAttemptsIPWindow);
  if (!byIP.ok()) logging::Error(logging::Context::Background(), "Error recording failed login", "error", *byIP.err);
}

void delayLoginResp(http::Context& c, int64_t targetUnixMilli, bool success) {
  if (success) return;
  // Until the target has passed: the clock reads whole milliseconds, so reaching the target's
  // millisecond can still be up to one short of it.
  const int64_t wait = targetUnixMilli - base::NowUnixMilli() + 1;
  if (wait > 0) c.HoldAnswerFor(std::chrono::milliseconds(wait));
}

http::TaskPool& passwordPool() {
  // Half the processors: logins may use them all only at the cost of every other route.
  static auto* pool =
      new http::TaskPool("password", std::max(2, base::ProcessorsAvailable() / 2));
  return *pool;
}

const http::RunOn onPasswordPool{&passwordPool};

base::Result<bool> IsMFARequired(const Volunteer& v, const std::string& presented) {
  auto settings = v.getMostRestrictiveMFASettings_DB();
  if (!settings) return base::Fail(settings.error());
  const bool required = settings->required;
  if (!v.MFARememberMeTokenID) {
    logging::Plain().Print("MFA Remember Token ID is not set");
    return required;
  }
  auto row = getTokenFromDBViaID(*v.MFARememberMeTokenID);
  if (!row) return base::Fail(row.error());
  if (row->Token && core::ConstantTimeEquals(*row->Token, presented)) {
    const base::TimePoint validUntil = row->ExpireTime() + std::chrono::days(settings->rememberDays);
    if (base::Now() < validUntil) {
      FB_PLAIN("MFA Remember Token is valid until {}", fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(validUntil)));
      return false;
    }
    FB_PLAIN("MFA remember me token expired. Issued at {} ms, remember days {}", row->Expire, settings->rememberDays);
    return required;
  }
  FB_PLAIN("MFA remember me token presented does not match token {}", row->ID);
  return required;
}

base::Result<MFADetails> CreateMFAToken(const Volunteer& v) {
  // Rejection sampling keeps the code uniform over 0..999999.
  uint32_t draw = 0;
  constexpr uint32_t kLimit = 4294000000U;  // a multiple of 1000000 below 2^32
  do {
    if (auto st = base::RandomBytes(reinterpret_cast<uint8_t*>(&draw), sizeof draw); !st) {
      return base::Fail(st.error().Wrap("generating MFA code: "));
    }
  } while (draw >= kLimit);
  MFADetails d;
  d.EmailMFACode = fmt::format("{:06d}", draw % 1000000U);
  // 26 characters of 5 bits each: 130 bits.
  auto identifier = randomBase32Text(26);
  if (!identifier) return base::Fail(identifier.error());
  d.MFAToken = std::move(*identifier);
  d.VolunteerID = v.ID;
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis: no client (redis address not set)", "redis");
  if (auto st = core::RedisInsertObject(mfaDetailsKey(d.MFAToken), logging::Context::Background(), client, d,
                                        kMFAPendingTTL);
      !st) {
    return base::Fail(st.error());
  }
  return d;
}

}  // namespace accounts
