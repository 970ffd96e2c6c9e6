// Household sign-up codes in Redis.
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/random.h"
#include "clients/clients.h"
#include "core/redis.h"
#include "observability/logging/logging.h"

namespace clients {
namespace {

// No I, O, V, W, 0 or 1: codes are read from paper and typed by hand.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUXYZ23456789";
// randomCharacter derives its cut-off from this size, so a changed alphabet also changes which
// bytes are redrawn.
static_assert(kAlphabet.size() == 30);

// One uniformly drawn alphabet character per call; bytes of 240 and above are redrawn so that
// every character is equally likely.
base::Result<char> randomCharacter() {
  // 256 % 30 is 16, so the limit is 240, which is 8 * 30: each character is hit by exactly 8 byte
  // values. Without the cut-off the first 16 characters would get a ninth.
  constexpr uint8_t kLimit = 256 - 256 % kAlphabet.size();
  for (;;) {
    uint8_t b = 0;
    if (auto st = base::RandomBytes(&b, 1); !st) return base::Fail(st.error());
    if (b < kLimit) return kAlphabet[b % kAlphabet.size()];
  }
}

}  // namespace

std::string signupTokenKey(const std::string& code) { return fmt::format("foodbank:client:signupTokens:{}", code); }
std::string familySignupTokenKey(int64_t familyID) { return fmt::format("foodbank:family:signupToken:{}", familyID); }

// For length 20 a quarter is 5, so dashes go before positions 5, 10 and 15 and the result has 23
// characters. The minimum of 5 also keeps the quarter above zero, which the modulo below depends
// on.
base::Result<std::string> GenerateSignupToken(int length) {
  if (length < 5) length = 20;
  const int quarter = length / 4;
  std::string out;
  out.reserve(static_cast<size_t>(length + 3));
  for (int i = 0; i < length; ++i) {
    if (i > 0 && i % quarter == 0) out.push_back('-');
    auto ch = randomCharacter();
    if (!ch) return base::Fail(ch.error());
    out.push_back(*ch);
  }
  return out;
}

// A failed write still returns the code, with err set, so callers must check err as well as the
// result. If only the second write fails, the code key stays in Redis until it expires, but the
// household lookup cannot find that code.
base::Result<CreatedToken> CreateClientTokenForFamily(int64_t familyID) {
  auto code = GenerateSignupToken(signupTokenLength);
  if (!code) return base::Fail(code.error());
  CreatedToken out{*code, std::nullopt};
  auto client = core::GetRedis();
  const auto ctx = logging::Context::Background();
  if (auto st = core::RedisInsertObject(signupTokenKey(out.code), ctx, client, familyID, signupTokenTTL); !st) {
    out.err = st.error();
    return out;
  }
  if (auto st = core::RedisInsertObject(familySignupTokenKey(familyID), ctx, client, out.code, signupTokenTTL); !st) {
    out.err = st.error();
  }
  return out;
}

base::Result<std::string> GetTokenForFamily(int64_t familyID) {
  auto got = core::RedisGetObject<std::string>(familySignupTokenKey(familyID), logging::Context::Background(),
                                               core::GetRedis());
  if (!got.ok()) return base::Fail(*got.err);
  return got.value;
}

base::Result<std::string> GetOrCreateTokenForFamily(int64_t familyID) {
  auto existing = GetTokenForFamily(familyID);
  if (existing) return existing;
  // Only the nil error means that there is no code yet. Any other error is passed on, so a Redis
  // failure does not lead to a second code for the household.
  if (!core::IsNil(existing.error())) return existing;
  auto created = CreateClientTokenForFamily(familyID);
  if (!created) return base::Fail(created.error());
  // A code that was not fully stored is not handed out.
  if (created->err) return base::Fail(*created->err);
  return created->code;
}

base::Result<base::TimePoint> GetOnlineOrderTokenExpireDate(const std::string& code) {
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis client is not configured", "redis");
  auto ttl = client->Do({"TTL", signupTokenKey(code)});
  if (!ttl) return base::Fail(ttl.error());
  // -2: no such key, -1: no expiry.
  if (ttl->integer < 0) return base::TimePoint{};
  // TTL counts whole seconds, so the current time is cut to the second first: 90 seconds left at
  // 12:00:00.7 gives 12:01:30.
  return std::chrono::floor<std::chrono::seconds>(base::Now()) + std::chrono::seconds(ttl->integer);
}

}  // namespace clients
