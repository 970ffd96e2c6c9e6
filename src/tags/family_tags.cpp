// Family tags on households. Tag instances, rules and suppressions are not stored yet, so the reads
// find none and the fan-out recomputes only duplicate candidates.
#include "tags/family_tags.h"

#include <mutex>
#include <set>

#include "base/background.h"

namespace tags {
namespace {

template <class J>
void tagToJSON(J& j, const FamilyTagInstance& t) {
  j = J::object();
  j["id"] = t.ID;
  j["tagID"] = t.TagID;
  j["familyID"] = t.FamilyID;
  j["value"] = t.Value ? J(*t.Value) : J(nullptr);
  j["origin"] = t.Origin;
  j["appliedBy"] = t.AppliedBy ? J(*t.AppliedBy) : J(nullptr);
  j["appliedAt"] = t.AppliedAt;
  if (!t.TagName.empty()) j["tagName"] = t.TagName;
  if (!t.TagColor.empty()) j["tagColor"] = t.TagColor;
  if (!t.TagType.empty()) j["tagType"] = t.TagType;
  if (!t.SourceField.empty()) j["sourceField"] = t.SourceField;
  if (t.ShowOnCartPicker) j["showOnCartPicker"] = true;
  if (t.ShowInFamilyTable) j["showInFamilyTable"] = true;
  if (t.ShowOnCartSelect) j["showOnCartSelect"] = true;
  if (t.ResetsOnPointReset) j["resetsOnPointReset"] = true;
}

}  // namespace

void to_json(nlohmann::json& j, const FamilyTagInstance& t) { tagToJSON(j, t); }
void to_json(nlohmann::ordered_json& j, const FamilyTagInstance& t) { tagToJSON(j, t); }

base::Result<std::map<int64_t, std::vector<FamilyTagInstance>>> getTagInstancesForFamilies_DB(
    const std::vector<int64_t>&) {
  return std::map<int64_t, std::vector<FamilyTagInstance>>{};
}

bool expireFamilyTagResetState(int64_t) { return false; }

void to_json(nlohmann::ordered_json& j, const CartFamilyTag& t) {
  j = nlohmann::ordered_json::object();
  j["tagID"] = t.TagID;
  j["name"] = t.Name;
  j["color"] = t.Color;
  if (t.Value) j["value"] = *t.Value;
}

void from_json(const nlohmann::ordered_json& j, CartFamilyTag& t) {
  t.TagID = j.value("tagID", int64_t{0});
  t.Name = j.value("name", std::string{});
  t.Color = j.value("color", std::string{});
  if (auto it = j.find("value"); it != j.end() && it->is_string()) t.Value = it->get<std::string>();
}

// Tag instances are not kept yet: no household has a tag to show.
base::Result<std::vector<CartFamilyTag>> getCartFamilyTagSnapshot_DB(int64_t) { return std::vector<CartFamilyTag>{}; }

std::vector<int64_t> familyChangeIDs(const std::vector<int64_t>& familyIDs) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : familyIDs) {
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

namespace {
std::mutex recomputeMu;
std::function<void(int64_t, const std::vector<int64_t>&)>& duplicateRecompute() {
  static std::function<void(int64_t, const std::vector<int64_t>&)> f;
  return f;
}
}  // namespace

void SetFamilyDuplicateRecompute(std::function<void(int64_t, const std::vector<int64_t>&)> recompute) {
  std::lock_guard lock(recomputeMu);
  duplicateRecompute() = std::move(recompute);
}

void notifyFamilyChangedAsync(int64_t fbID, const std::vector<int64_t>& familyIDs) {
  auto ids = familyChangeIDs(familyIDs);
  if (ids.empty()) return;
  std::function<void(int64_t, const std::vector<int64_t>&)> recompute;
  {
    std::lock_guard lock(recomputeMu);
    recompute = duplicateRecompute();
  }
  // Automatic family tags are not kept yet; they follow the duplicates here once they are.
  base::Go("family-change", [fbID, ids = std::move(ids), recompute = std::move(recompute)] {
    if (recompute) recompute(fbID, ids);
  });
}

}  // namespace tags
