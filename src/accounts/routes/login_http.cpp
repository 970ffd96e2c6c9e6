// Login with lockout and second factor, remember-me and logout.
#include <thread>

#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/routes/routes.h"
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "base/background.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/attempt_counters.h"
#include "core/internal_secret.h"
#include "core/production.h"
#include "database/database.h"
#include "core/redis.h"
#include "core/server_url.h"
#include "http/http.h"
#include "messaging/emails.h"
#include "observability/logging/logging.h"
#include "observability/tracing/span.h"

namespace accounts {
namespace {

using namespace std::chrono_literals;

constexpr int kLoginCookieMaxAge = 14400;
constexpr int kMFACookieMaxAge = 300;
// The wrong code that brings the counter to this value also deletes the pending code, so four
// misses leave it usable and the fifth ends it.
constexpr int kMFAMaxWrongCodes = 5;

// Strict decoder for the standard alphabet: the length must be a multiple of four, and whitespace
// or a misplaced '=' gives nullopt. Empty input decodes to an empty string, not to a failure. For
// example "YTpi" has the values 24, 19, 41 and 34, which pack into 0x613A62, the text "a:b".
std::optional<std::string> decodeBase64(std::string_view in) {
  auto val = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      char ch = in[i + k];
      // Padding counts only in the last two places of the last group. An '=' anywhere else falls
      // through to val, which returns -1 and rejects the input.
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        acc <<= 6;
        continue;
      }
      // A letter after padding, as in "YQ=a", is malformed.
      if (pad > 0) return std::nullopt;
      int v = val(ch);
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((acc >> 16) & 0xFF);
    // Each '=' removes one output byte. "YQ==" has pad 2, so only the top byte 0x61, the letter a,
    // is written.
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(acc & 0xFF);
  }
  return out;
}

struct BasicAuth {
  std::string user;
  std::string password;
};

// Reads the user name and password from the Authorization header. A missing header, another
// scheme, bad base64 and a missing colon all give nullopt, which the login handler answers with
// 400.
std::optional<BasicAuth> basicAuth(const http::Context& c) {
  const std::string header = c.GetHeader("Authorization");
  constexpr std::string_view kPrefix = "basic ";
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // The scheme name is case-insensitive. The cast matters because std::tolower is undefined for
    // negative char values.
    if (std::tolower(static_cast<unsigned char>(header[i])) != kPrefix[i]) return std::nullopt;
  }
  auto decoded = decodeBase64(std::string_view(header).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, so a password may contain colons: "ann:a:b" gives user "ann" and
  // password "a:b". Either part may be empty.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicAuth{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Holds every answer but a successful login until the target time has passed.
class LoginDelay {
 public:
  // The target is fixed at construction, so time spent checking the password counts towards the
  // minimum and is not added on top of it.
  explicit LoginDelay(http::Context& c) : c_(c), target_(base::NowUnixMilli() + kFailedLoginMinDelay.count()) {}
  // Running in the destructor covers each return of the handler, including ones added later. c
  // must outlive this object.
  ~LoginDelay() { delayLoginResp(c_, target_, success_); }
  // A copy would run the delay a second time for the same request.
  LoginDelay(const LoginDelay&) = delete;
  LoginDelay& operator=(const LoginDelay&) = delete;
  void succeeded() { success_ = true; }

 private:
  http::Context& c_;
  int64_t target_;
  bool success_ = false;
};

}  // namespace

// ---- Login -------------------------------------------------------------------------------------

void handleVolunteerLogin_HTTP(http::Context& c) {
  // Must stay the first local: the clock starts here, and being destroyed last it also covers the
  // clean-up of the others.
  LoginDelay delay(c);
  auto creds = basicAuth(c);
  if (!creds) {
    c.Error("basic auth header not found");
    c.AbortWithStatus(400);
    return;
  }
  // The counter's name is derived from the submitted user name, before it is known whether such a
  // user exists, so guesses at unknown names are counted too.
  auto counter = loginCounterName(creds->user);
  if (!counter) {
    return core::AbortLogged(c, 500, "Error checking login attempts", "error", counter.error());
  }
  // Once an attempt is allowed, each path below ends in exactly one of releaseLoginAttempt or
  // recordFailedLogin. A new early return has to keep to that, or the counter drifts.
  auto allowed = handleLoginAttemptCheck(*counter);
  if (!allowed) {
    return core::AbortLogged(c, 500, "Error checking login attempts", "error", allowed.error());
  }
  if (!*allowed) {
    logging::Info(c.Ctx(), "Too many login attempts", "username", creds->user);
    c.AbortWithStatusJSON(429, core::RateLimitingErrorMessage{
                                   .Message = "Too many login attempts. Please try again later.", .Delay = 15});
    return;
  }
  auto v = authVolunteerViaUsernameAndPassword_DB(creds->user, creds->password);
  if (!v) {
    logging::Error(c.Ctx(), "Login Error", "error", v.error());
    // A database failure says nothing about the password: it is not a failed attempt.
    if (!v.error().Is(database::ErrNoRows.kind) && !v.error().Is(errPasswordMismatch.kind)) {
      releaseLoginAttempt(*counter);
      c.AbortWithStatus(500);
      return;
    }
    // An unknown user name and a wrong password get the same bare 401 and the same delay, so the
    // answer does not tell which of them it was.
    recordFailedLogin(*counter, c.ClientIP());
    c.AbortWithStatus(401);
    return;
  }
  // The password was right, yet a disabled account is counted and answered like a wrong one. The
  // reason appears only in the log.
  if (!v->IsActive) {
    logging::Error(c.Ctx(), "Login Error");
    logging::Info(c.Ctx(), "Failed login volunteer details", "volunteer_id", v->ID, "is_active", v->IsActive);
    recordFailedLogin(*counter, c.ClientIP());
    c.AbortWithStatus(401);
    return;
  }
  // The right password: not a failure, whatever follows.
  releaseLoginAttempt(*counter);
  // The remember token from an earlier second-factor login goes into this decision, so a client
  // that sends one may be spared the code.
  auto required = IsMFARequired(*v, c.GetHeader("mfaRememberToken"));
  if (!required) {
    return core::AbortLogged(c, 500, "Error checking mfa required", "error", required.error());
  }
  // First half of a two-step login: the client gets an identifier for the pending code and no
  // session. The session is created in handleMFALogin_HTTP once the code matches.
  if (*required) {
    auto details = CreateMFAToken(*v);
    if (!details) {
      return core::AbortLogged(c, 500, "Error creating MFA token", "error", details.error());
    }
    // The mail goes out in the background and the task holds copies, because v and details end
    // with this call.
    base::Go("SendMFACode", [vol = *v, d = *details] { messaging::SendMFACode(vol, d); });
    // The identifier is sent both as a cookie and in the body, since the second step accepts it as
    // a cookie or as a header.
    c.SetCookie(sessionCookie("foodbankMFAIdentifier", details->MFAToken, kMFACookieMaxAge));
    delay.succeeded();
    c.JSON(200, LoginResponse{.MFARequired = true, .Token = details->MFAToken});
    return;
  }
  auto session = v->CreateSessionToken(c.ClientIP());
  if (!session) {
    return core::AbortLogged(c, 500, "Error creating user session token", "error", session.error());
  }
  c.SetCookie(sessionCookie("vAuth", *session, kLoginCookieMaxAge));
  // Set only after the session exists, so a failure to create it is still held back like the other
  // errors.
  delay.succeeded();
  c.JSON(200, LoginResponse{.MFARequired = false, .Token = *session});
}

// Second half of the login: finds the pending code in Redis by identifier, compares it, and
// creates the session on a match. Wrong codes are counted per identifier, not per user.
void handleMFALogin_HTTP(http::Context& c) {
  std::string identifier;
  // An empty cookie counts as missing, so the header of the same name still gets its turn.
  if (auto cookie = c.Cookie("foodbankMFAIdentifier"); cookie && !cookie->empty()) {
    identifier = *cookie;
  } else {
    logging::Warn(c.Ctx(), "Warning, MFA Token not present as cookie, checking header");
    identifier = c.GetHeader("foodbankMFAIdentifier");
    if (identifier.empty()) {
      return core::AbortLogged(c, 400, "Error, MFA Token not present as cookie or header");
    }
  }
  const std::string code = c.GetHeader("mfaPasscode");
  if (code.empty()) {
    return core::AbortLogged(c, 400, logging::Level::Info, "MFA Passcode not present in header");
  }
  auto client = core::GetRedis();
  if (!client) {
    return core::AbortLogged(c, 500, "Error getting mfa details", "error", "redis: no client (redis address not set)");
  }
  auto details = core::RedisGetObject<MFADetails>(mfaDetailsKey(identifier), c.Ctx(), client);
  if (!details.ok()) {
    // A nil reply means that no code is pending under this identifier, because it expired, was
    // used or was never issued. That is the client's 401, while other Redis errors are a 500.
    if (core::IsNil(*details.err)) {
      c.AbortWithStatus(401);
      return;
    }
    return core::AbortLogged(c, 500, "Error getting mfa details", "error", *details.err);
  }
  // Refers to the local copy read from Redis, so it stays valid after the keys are deleted below.
  const MFADetails& d = details.value;
  // Comparing in constant time keeps the response time from showing how much of the code was
  // right.
  if (!core::ConstantTimeEquals(code, d.EmailMFACode)) {
    auto failures = client->Incr(mfaAttemptsKey(identifier));
    if (!failures) {
      logging::Error(c.Ctx(), "Error incrementing MFA attempt counter", "error", failures.error());
    } else if (*failures == 1) {
      if (auto ex = client->Expire(mfaAttemptsKey(identifier), kMFAPendingTTL); !ex) {
        logging::Error(c.Ctx(), "Error incrementing MFA attempt counter", "error", ex.error());
      }
    }
    // If the increment failed, the count is unknown and logged as 0. The code then stays pending,
    // but this request still ends in 401.
    const int64_t count = failures ? *failures : 0;
    if (!failures || count < kMFAMaxWrongCodes) {
      logging::Info(c.Ctx(), "Provided MFA code did not match", "volunteer_id", d.VolunteerID, "failures", count);
    } else {
      // With the details gone, even the right code now ends in the 401 above, and the user has to
      // log in again to get a new one.
      if (auto st = core::RedisDeleteKeys({mfaDetailsKey(identifier)}); !st) {
        logging::Error(c.Ctx(), "Error invalidating MFA code after too many attempts", "error", st.error());
      }
      if (auto st = core::RedisDeleteKeys({mfaAttemptsKey(identifier)}); !st) {
        logging::Error(c.Ctx(), "Error invalidating MFA code after too many attempts", "error", st.error());
      }
      logging::Info(c.Ctx(), "MFA code invalidated after too many failed attempts", "volunteer_id", d.VolunteerID,
                    "failures", count);
    }
    c.AbortWithStatus(401);
    return;
  }
  // The two keys need not share a slot, so they are deleted one by one.
  for (const std::string& key : {mfaDetailsKey(identifier), mfaAttemptsKey(identifier)}) {
    if (auto st = core::RedisDeleteKeys({key}); !st) {
      logging::Error(c.Ctx(), "Error clearing MFA code after successful verification", "error", st.error());
    }
  }
  // Redis supplied only the volunteer's ID; the rest of the record is read from the main database
  // before a session is made from it.
  Volunteer v;
  v.ID = d.VolunteerID;
  if (auto st = v.refreshFromMainDB(); !st) {
    return core::AbortLogged(c, 500, "Error refreshing volunteer", "error", st.error());
  }
  auto session = v.CreateSessionToken(c.ClientIP());
  if (!session) {
    return core::AbortLogged(c, 500, "Error creating session token", "error", session.error());
  }
  // The remember token is optional: if creating it fails, the login still succeeds and the field
  // is an empty string.
  auto remember = v.CreateMFARememberMeToken();
  c.SetCookie(sessionCookie("vAuth", *session, kLoginCookieMaxAge));
  c.JSON(200, LoginResponse{.MFARequired = false, .Token = *session, .MFARememberToken = remember.value_or("")});
}

// Replaces the remember token. The old one is invalidated first, so if creating the new one fails
// the client has none left and needs a code at its next login.
void handleVolunteerRememberMe_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  if (auto st = InvalidateMFARememberMe(*v); !st) {
    return core::AbortLogged(c, 500, "Error invalidating remember me", "error", st.error());
  }
  auto remember = v->CreateMFARememberMeToken();
  if (!remember) {
    return core::AbortLogged(c, 500, "Error creating remember me token", "error", remember.error());
  }
  c.String(200, *remember);
}

void handleVolunteerLogout_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  (void)InvalidateSession(*v);
  c.Status(204);
}

}  // namespace accounts
