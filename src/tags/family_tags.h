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

namespace database {
class Tx;
}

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
  std::optional<int64_t> TagType;
  std::optional<std::string> SourceField;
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

// An automatic tag staff switched off for one household.
struct FamilyTagSuppression {
  int64_t ID = 0;
  int64_t TagID = 0;
  int64_t FamilyID = 0;
  int64_t SuppressionType = 0;
  std::optional<int64_t> SuppressedBy;
  int64_t SuppressedAt = 0;
  std::string TagName;
  std::string TagColor;
};
void to_json(nlohmann::ordered_json& j, const FamilyTagSuppression& s);

// The household's tags marked for cart selection, by name (read pool); empty when it has none.
base::Result<std::vector<CartFamilyTag>> getCartFamilyTagSnapshot_DB(int64_t familyID);

// Household id -> its family-tag instances, oldest applied first. An empty id list reads nothing.
base::Result<std::map<int64_t, std::vector<FamilyTagInstance>>> getTagInstancesForFamilies_DB(
    const std::vector<int64_t>& familyIDs);

// The pair's instance of either origin (no tag fields), read in the transaction; none without a row.
base::Result<std::optional<FamilyTagInstance>> getFamilyTagInstanceByTagAndFamily_tx(database::Tx& tx, int64_t tagID,
                                                                                      int64_t familyID);
// A person's application: lifts the pair's suppressions, inserts and audits in one transaction;
// false with the stored instance in `inst` when the pair already had one.
base::Result<bool> applyTagToFamily_DB(FamilyTagInstance& inst, int64_t volunteerID, int64_t fbID,
                                       const std::string& clientIP);
// A person's removal; an automatic instance leaves a suppression unless the mode is "none"
// ("until_reset" lasts until the next points reset, any other mode is permanent).
base::Result<bool> removeTagFromFamily_DB(int64_t tagID, int64_t familyID, int64_t volunteerID, int64_t fbID,
                                          const std::string& clientIP, std::string_view suppressMode);
// The household's family-tag suppressions, newest first.
base::Result<std::vector<FamilyTagSuppression>> getSuppressionsForFamily_DB(int64_t familyID);
// Lifts the pair's suppression of a family tag; true when one went.
base::Result<bool> deleteFamilyTagSuppression_DB(int64_t tagID, int64_t familyID);
// A rule's application: nothing on a suppressed pair, a value refresh on an automatic instance;
// true only when an instance was inserted.
base::Result<bool> applyAutoFamilyTag_DB(int64_t tagID, int64_t familyID, const std::optional<std::string>& value);

// Removes the household's tags that end with a points reset and its until-reset suppressions;
// true when anything was removed.
bool expireFamilyTagResetState(int64_t familyID);

// Drops ids of 0 or less and repeats; for what remains starts one background task ("family-change")
// that recomputes duplicate candidates and automatic family tags. Returns at once.
void notifyFamilyChangedAsync(int64_t fbID, const std::vector<int64_t>& familyIDs);
// The background work of notifyFamilyChangedAsync, installed at start by the library that owns it
// (it reaches households, duplicates and carts, which sit above this one).
using FamilyChangeWork = void (*)(int64_t fbID, const std::vector<int64_t>& familyIDs);
void SetFamilyChangeWork(FamilyChangeWork work);
// The ids notifyFamilyChangedAsync works on, in first-seen order.
std::vector<int64_t> familyChangeIDs(const std::vector<int64_t>& familyIDs);

}  // namespace tags
