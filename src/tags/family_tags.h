#pragma once
// Family tags as households carry them, and the family-change fan-out that keeps derived household
// data current after a change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tags {

// One tag on a household.
struct FamilyTagInstance {
  int64_t ID = 0;
  int64_t TagID = 0;
  int64_t FamilyID = 0;
  std::optional<std::string> Value;
  int64_t Origin = 0;
  std::optional<int64_t> AppliedBy;
  int64_t AppliedAt = 0;
  std::string TagName;
  std::string TagColor;
  std::string TagType;
  std::string SourceField;
  bool ShowOnCartPicker = false;
  bool ShowInFamilyTable = false;
  bool ShowOnCartSelect = false;
  bool ResetsOnPointReset = false;
};
void to_json(nlohmann::json& j, const FamilyTagInstance& t);
void to_json(nlohmann::ordered_json& j, const FamilyTagInstance& t);

// Household id -> its family-tag instances, oldest applied first. An empty id list reads nothing.
base::Result<std::map<int64_t, std::vector<FamilyTagInstance>>> getTagInstancesForFamilies_DB(
    const std::vector<int64_t>& familyIDs);

// Removes the household's tags that end with a points reset and its until-reset suppressions;
// true when anything was removed.
bool expireFamilyTagResetState(int64_t familyID);

// Drops ids of 0 or less and repeats; for what remains starts one background task that recomputes
// duplicate candidates and automatic family tags. Returns at once.
void notifyFamilyChangedAsync(int64_t fbID, const std::vector<int64_t>& familyIDs);
// The ids notifyFamilyChangedAsync works on, in first-seen order.
std::vector<int64_t> familyChangeIDs(const std::vector<int64_t>& familyIDs);

}  // namespace tags
