#pragma once
// One table of tokens for three uses of a volunteer: the sliding session, the second-factor
// remember-me value and the e-mail link token.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "featureFlags/feature_flag.h"

namespace accounts {

struct Volunteer;

// A pending second-factor login, kept in Redis; its code goes out by e-mail.
struct MFADetails {
  std::string MFAToken;
  std::string EmailMFACode;
  int64_t VolunteerID = 0;
};
void to_json(nlohmann::ordered_json& j, const MFADetails& d);
void from_json(const nlohmann::ordered_json& j, MFADetails& d);

struct Token {
  int32_t ID = 0;                    // 0 or less: not stored yet
  std::optional<std::string> Token;  // the client's value; null once cleared
  int64_t Expire = 0;                // Unix milliseconds; 0 once cleared
  std::optional<int64_t> MaxExpire;  // absolute cap in Unix milliseconds
  std::optional<std::string> RemoteIP;
  // Session and e-mail values are stored as their SHA-256 digest only. The remember-me value is
  // handed out again while it is valid, so it is kept as it is.
  bool StoreDigest = true;

  base::TimePoint ExpireTime() const;
  void SetExpireTime(base::TimePoint t);
  std::optional<base::TimePoint> MaxExpireTime() const;
  void SetMaxExpireTime(base::TimePoint t);

  base::Status ReGenerate(const std::string& clientIP, base::TimePoint expire);
  base::Status Upsert();
  base::Status Delete();
  base::Status ClearToken();
};

enum tokenKind : int { tokenKindSession = 1, tokenKindEmail = 2 };

inline const base::Error errTokenExpired{"token expired", "token.expired"};
inline const base::Error errTokenMissing{"no token exists of this type", "token.missing"};
inline const base::Error errTokenKindUnsupported{"tokens are not supported for this type", "token.unsupported"};

inline constexpr std::chrono::minutes kSessionIdleWindow{45};
inline constexpr std::chrono::hours kSessionAbsoluteCap{12};

// The text kept in the `token` column for a value: its SHA-256 digest in lower-case hex.
std::string tokenDigest(const std::string& value);

// A zero cap time means no cap.
base::Result<Token> CreateNewToken(const std::string& clientIP, base::TimePoint expire, base::TimePoint cap,
                                   bool storeDigest = true);
// A new e-mail link token for the volunteer; empties its Password, links the token as its newest
// e-mail token and saves the volunteer. The token is returned with the save error.
std::pair<Token, base::Status> CreateEmailVerificationToken(Volunteer& v, base::TimePoint expire);

// Marks a live value as used; true when exactly one row changed.
base::Result<bool> consumeToken_DB(const std::string& value);
// Digested values are looked up by digest; storeDigest=false looks the value up as it is.
base::Result<Token> getTokenFromDBViaValue(const std::string& value, bool storeDigest = true);
base::Result<Token> getTokenFromDBViaID(int32_t id);
base::Result<Volunteer> getVolunteerViaTokenID(int32_t id, int kind);

// Verification for an owner type; only Volunteer owners exist in this layer so far.
base::Result<Volunteer> VerifyToken(const std::string& value, int kind);
struct Extended {
  bool written = false;
  std::optional<base::Error> err;  // a failed write; the owner is still returned
};
// The tenant chain's next read, carried by a session token's own statement: the owner's approved
// membership of the food bank fbID and that food bank's flags in the order their loader reads them.
// read stays false when the statement did not carry them (the chain then reads them itself).
struct MembershipAhead {
  int64_t fbID = 0;
  bool read = false;
  bool member = false;
  std::vector<featureFlags::FeatureFlag> flags;
};
// ahead (session tokens only; nullptr for none) is filled when the token's read could carry it.
base::Result<std::pair<Volunteer, Extended>> VerifyTokenAndExtend(const std::string& value, int kind,
                                                                  std::chrono::milliseconds idle,
                                                                  std::chrono::milliseconds cap,
                                                                  MembershipAhead* ahead = nullptr);

// Clears the remember-me token, then the session token; a token id not set is nothing to do.
base::Status InvalidateMFARememberMe(Volunteer& v);
base::Status InvalidateSession(Volunteer& v);
base::Status InvalidateTokens(Volunteer& v);

}  // namespace accounts
