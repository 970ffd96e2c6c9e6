#pragma once
// Family tags as households carry them, and the family-change fan-out that keeps derived household
// data current after a change.
#include <cstdint>
#include <functional>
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

// One tag shown on a cart: a household tag marked for cart selection.
struct CartFamilyTag {
  int64_t TagID = 0;
  std::string Name;
  std::string Color;
  std::optional<std::string> Value;
  friend bool operator==(const CartFamilyTag&, const CartFamilyTag&) = default;
};
void to_json(nlohmann::ordered_json& j, const CartFamilyTag& t);
void from_json(const nlohmann::ordered_json& j, CartFamilyTag& t);

// The household's tags marked for cart selection, by name (read pool); empty when it has none.
base::Result<std::vector<CartFamilyTag>> getCartFamilyTagSnapshot_DB(int64_t familyID);

// Household id -> its family-tag instances, oldest applied first. An empty id list reads nothing.
base::Result<std::map<int64_t, std::vector<FamilyTagInstance>>> getTagInstancesForFamilies_DB(
    const std::vector<int64_t>& familyIDs);

// Removes the household's tags that end with a points reset and its until-reset suppressions;
// true when anything was removed.
bool expireFamilyTagResetState(int64_t familyID);

// Drops ids of 0 or less and repeats; for what remains starts one background task ("family-change")
// that recomputes duplicate candidates and automatic family tags. Returns at once.
void notifyFamilyChangedAsync(int64_t fbID, const std::vector<int64_t>& familyIDs);
// The duplicate recomputation the fan-out runs first. Duplicate detection sits above this library,
// so start-up installs it; until then the fan-out recomputes no duplicates.
void SetFamilyDuplicateRecompute(std::function<void(int64_t fbID, const std::vector<int64_t>& familyIDs)> recompute);
// The ids notifyFamilyChangedAsync works on, in first-seen order.
std::vector<int64_t> familyChangeIDs(const std::vector<int64_t>& familyIDs);

}  // namespace tags
