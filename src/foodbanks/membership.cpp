// Memberships of volunteers in food banks.
#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace foodbanks {

void to_json(nlohmann::json& j, const FoodBank& fb) {
  j = nlohmann::json{{"id", fb.ID},     {"name", fb.Name},   {"address", fb.Address},
                     {"city", fb.City}, {"postalCode", fb.PostalCode}, {"phone", nullptr},
                     {"email", fb.Email}, {"lat", fb.Lat},   {"lng", fb.Lng}};
  if (fb.Phone) j["phone"] = *fb.Phone;
  if (fb.Status != 0) j["status"] = fb.Status;
}

void from_json(const nlohmann::json& j, FoodBank& fb) {
  fb.ID = j.value("id", int64_t{0});
  fb.Name = j.value("name", std::string{});
  fb.Address = j.value("address", std::string{});
  fb.City = j.value("city", std::string{});
  fb.PostalCode = j.value("postalCode", std::string{});
  fb.Phone.reset();
  if (auto it = j.find("phone"); it != j.end() && it->is_string()) fb.Phone = it->get<std::string>();
  fb.Email = j.value("email", std::string{});
  fb.Lat = j.value("lat", 0.0);
  fb.Lng = j.value("lng", 0.0);
  fb.Status = j.value("status", int64_t{0});
}

constexpr std::string_view kDeleteMembership =
    "DELETE FROM volunteer_foodbanks WHERE foodbankID = ? AND volunteerID = ?";

base::Status removeVolunteerFromFoodbank_DB(int64_t fbID, int64_t volunteerID, int64_t actingVolunteerID,
                                            const std::string& clientIP, database::Tx* tx) {
  std::optional<database::Tx> own;
  if (tx == nullptr) {
    auto begun = database::GetTx();
    if (!begun) return base::Fail(begun.error());
    own.emplace(std::move(*begun));
    tx = &*own;
  }
  auto res = tx->Exec(kDeleteMembership, fbID, volunteerID);
  if (!res) return base::Fail(res.error());
  if (res->rowsAffected > 1) {
    // The own transaction rolls back as it goes out of scope.
    return base::Fail(fmt::format(
        "attempt to remove {} from {} resulted in {} rows being deleted when no more then one row should have been "
        "deleted",
        volunteerID, fbID, res->rowsAffected));
  }
  auto refs = auditLog::RefsForIDs("volunteer", {actingVolunteerID, volunteerID});
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} deleted volunteer {} from food bank {}", actingVolunteerID, volunteerID, fbID),
          "DELETE", actingVolunteerID, fbID, clientIP, tx, refs);
      !st) {
    return st;
  }
  if (own) return own->Commit();
  return {};
}

}  // namespace foodbanks
