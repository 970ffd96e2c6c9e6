#pragma once
// Whether a food bank can require every member's date of birth: the households in the way, the age
// groups it needs, and the setting itself (its reader is in family.h).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "families/points.h"

namespace families {

// A live household that blocks the rule; reasons "missing_dob", then "member_count_mismatch".
struct offendingFamily {
  int64_t ID = 0;
  std::string LastName;
  std::vector<std::string> Reasons;
};
void to_json(nlohmann::ordered_json& j, const offendingFamily& f);

inline constexpr size_t kDOBReadinessListed = 25;

struct dobReadinessResponse {
  bool CanEnable = false;
  bool AgeGroupsConfigured = false;
  int64_t OffendingFamilyCount = 0;
  std::vector<offendingFamily> OffendingFamilies;  // the first 25 by last name, then id
};
void to_json(nlohmann::ordered_json& j, const dobReadinessResponse& r);

// Stores the setting and drops the food bank's cached record.
base::Status setRequireMemberDOB_DB(int64_t fbID, bool required);
// Every offending live household, by last name, then id.
base::Result<std::vector<offendingFamily>> getDOBReadinessOffenders_DB(int64_t fbID);
base::Result<dobReadinessResponse> buildDOBReadiness(int64_t fbID);

}  // namespace families
