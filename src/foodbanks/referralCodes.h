/*
 * Declares the referral code record, its limits and errors, and the calls that list, create and
 * switch codes. The lookups and the switch take the food bank's id beside the code's id, so a code
 * is reached only through the food bank that owns it.
 */
#pragma once
// Referral codes a food bank hands out, with the use and credit totals of their redemptions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class rowScanner;
}

namespace foodbanks {

// Counts active codes only, so switching one off makes room for another.
inline constexpr int64_t kMaxActiveReferralCodes = 20;
// Bounds how often creation draws a new code after hitting one that is already taken.
inline constexpr int kReferralCodeAttempts = 10;
// Leaves out I, L, O, 0 and 1, which are easily confused when read or typed.
inline constexpr std::string_view kReferralCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

inline const base::Error errReferralCodeNotFound{"referral code not found", "referral.not_found"};
inline const base::Error errReferralCodeLimitHit{"this foodbank has reached its limit of active referral codes",
                                                 "referral.limit"};
inline const base::Error errReferralCodeGeneration{"could not generate a unique referral code", "referral.generation"};

struct ReferralCode {
  int64_t ID = 0;
  std::string Code;
  std::string Type;
  int64_t FbID = 0;
  std::optional<int64_t> MaxUses;  // absent: unlimited
  int64_t UseCount = 0;
  bool Active = false;
  std::string CreatedBy;
  std::string CreatedAt;  // RFC 3339
  int64_t PendingCount = 0;
  int64_t GrantedCount = 0;
  int64_t GrantedCreditCents = 0;
  int64_t PendingCreditCents = 0;

  // uses has a meaning only when capped is true; an unlimited code also carries 0 there.
  struct Remaining {
    int64_t uses = 0;
    bool capped = false;
  };
  Remaining RemainingUses() const;
  bool Exhausted() const;
};
void to_json(nlohmann::ordered_json& j, const ReferralCode& c);

using referralRowScanner = database::rowScanner;
base::Result<ReferralCode> scanReferralCodeRow(referralRowScanner& row);

base::Result<std::vector<ReferralCode>> GetReferralCodesForFB(int64_t fbID);
// errReferralCodeNotFound when the food bank has no such code. mainPool reads a row just written.
base::Result<ReferralCode> GetReferralCodeForFB(int64_t codeID, int64_t fbID, bool mainPool = false);
base::Result<int64_t> CountActiveReferralCodesForFB(int64_t fbID);
base::Result<ReferralCode> CreateReferralCodeForFB(int64_t fbID, std::optional<int64_t> maxUses, int64_t volunteerID);
base::Status SetReferralCodeActiveForFB(int64_t codeID, int64_t fbID, bool active);
base::Result<std::string> generateReferralCodeString();

}  // namespace foodbanks
