#pragma once
// Sign-up codes with which a household registers on the client ordering site. A code lives 14 days
// and exists only in Redis: code -> household and household -> code.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace http {
class Context;
}

namespace clients {

inline constexpr std::chrono::seconds signupTokenTTL = std::chrono::hours(24 * 14);
inline constexpr int signupTokenLength = 20;

std::string signupTokenKey(const std::string& code);   // the household id, as JSON
std::string familySignupTokenKey(int64_t familyID);    // the code, as JSON

// length characters of "ABCDEFGHJKLMNPQRSTUXYZ23456789" from the random source (below 5: 20), with
// a "-" before every position that is a positive multiple of length / 4.
base::Result<std::string> GenerateSignupToken(int length);

// A code together with the first write error, if any.
struct CreatedToken {
  std::string code;
  std::optional<base::Error> err;
};
// Makes a code and writes the code key, then the household key (not tried after a failed first).
base::Result<CreatedToken> CreateClientTokenForFamily(int64_t familyID);
// The household's code; Redis's nil error when it has none.
base::Result<std::string> GetTokenForFamily(int64_t familyID);
// The household's code, or a new one when it has none.
base::Result<std::string> GetOrCreateTokenForFamily(int64_t familyID);
// When the code key expires, in whole seconds; the Unix epoch for a missing key or one without expiry.
base::Result<base::TimePoint> GetOnlineOrderTokenExpireDate(const std::string& code);

}  // namespace clients
