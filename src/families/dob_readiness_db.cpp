// The food bank's rule that every member has a date of birth: the setting, and the households and
// age groups that keep it from being switched on.
#include "core/redis.h"
#include "database/database.h"
#include "database/rows.h"
#include "families/dob_readiness.h"
#include "foodbanks/foodbank.h"

namespace families {

// Object keys keep insertion order here, so the answer reads id, lastName, reasons.
void to_json(nlohmann::ordered_json& j, const offendingFamily& f) {
  j = nlohmann::ordered_json::object();
  j["id"] = f.ID;
  j["lastName"] = f.LastName;
  j["reasons"] = f.Reasons;
}

void to_json(nlohmann::ordered_json& j, const dobReadinessResponse& r) {
  j = nlohmann::ordered_json::object();
  j["canEnable"] = r.CanEnable;
  j["ageGroupsConfigured"] = r.AgeGroupsConfigured;
  j["offendingFamilyCount"] = r.OffendingFamilyCount;
  // Set before the loop so that a food bank with no offenders answers [] and not null.
  j["offendingFamilies"] = nlohmann::ordered_json::array();
  for (const auto& f : r.OffendingFamilies) j["offendingFamilies"].push_back(f);
}

constexpr std::string_view kSetRequireMemberDOB = "UPDATE foodbank SET require_member_dob = ? WHERE id = ?";

base::Status setRequireMemberDOB_DB(int64_t fbID, bool required) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  // The row is written before the cached record goes: the other way round, a read in between could
  // cache the old value again.
  if (auto r = (*db)->Exec(kSetRequireMemberDOB, required, fbID); !r) return base::Fail(r.error());
  // The cached record would keep the old value for its lifetime; a failed removal is only that.
  if (auto redis = core::GetRedis()) (void)redis->Del({foodbanks::foodbankCacheKey(fbID)});
  return {};
}

// The member's deleted_at test sits in the join, so a household without live members still gives a
// row, with COUNT(m.id) 0. That row's date of birth is null too, and m.id IS NOT NULL keeps it
// from counting as a missing date.
constexpr std::string_view kSelectOffenders =
    "SELECT f.id, f.LastName, f.FamilySize, COUNT(m.id), COALESCE(MAX(m.id IS NOT NULL AND m.date_of_birth IS NULL), 0) "
    "FROM family f LEFT JOIN members m ON m.FamilyID = f.id AND m.deleted_at IS NULL "
    "WHERE f.fbID = ? AND f.deleted_at IS NULL GROUP BY f.id, f.LastName, f.FamilySize ORDER BY f.LastName, f.id";

base::Result<std::vector<offendingFamily>> getDOBReadinessOffenders_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectOffenders, fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<offendingFamily> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    offendingFamily f;
    int64_t size = 0, members = 0, missing = 0;
    if (auto s = row.Scan(f.ID, f.LastName, size, members, missing); !s) return s;
    if (missing != 0) f.Reasons.emplace_back("missing_dob");
    // Both reasons can apply: size 4 with three live members, one of them undated, gives
    // missing_dob and then member_count_mismatch.
    if (members != size) f.Reasons.emplace_back("member_count_mismatch");
    if (!f.Reasons.empty()) out.push_back(std::move(f));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// A failed read of the offenders or of the categories fails the whole answer, so a database error
// is not reported as ready or not ready.
base::Result<dobReadinessResponse> buildDOBReadiness(int64_t fbID) {
  auto offenders = getDOBReadinessOffenders_DB(fbID);
  if (!offenders) return base::Fail(offenders.error());
  auto categories = getCategoriesForFoodbank_DB(fbID);
  if (!categories) return base::Fail(categories.error());
  dobReadinessResponse r;
  r.AgeGroupsConfigured = validateAgeGroupCoverage(*categories).has_value();
  // This and the count are taken while the list is whole; with 40 offenders the answer says 40 and
  // lists 25.
  r.CanEnable = r.AgeGroupsConfigured && offenders->empty();
  r.OffendingFamilyCount = static_cast<int64_t>(offenders->size());
  if (offenders->size() > kDOBReadinessListed) offenders->resize(kDOBReadinessListed);
  r.OffendingFamilies = std::move(*offenders);
  return r;
}

}  // namespace families
