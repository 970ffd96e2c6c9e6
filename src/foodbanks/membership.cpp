// The record's JSON form and the memberships of volunteers in food banks.
#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"

namespace foodbanks {

namespace {
nlohmann::ordered_json optionalText(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
std::optional<std::string> readOptionalText(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const FoodBank& fb) {
  j = nlohmann::ordered_json{{"id", fb.ID}, {"name", fb.Name}, {"address", fb.Address}, {"city", fb.City}};
  if (fb.CountryID != 0) j["country_id"] = fb.CountryID;
  if (!fb.Province.empty()) j["province"] = fb.Province;
  if (fb.ProvinceID != 0) j["province_id"] = fb.ProvinceID;
  j["postalCode"] = fb.PostalCode;
  j["phone"] = optionalText(fb.Phone);
  j["email"] = fb.Email;
  j["lat"] = fb.Lat;
  j["lng"] = fb.Lng;
  if (fb.Active) j["active"] = *fb.Active;
  if (!fb.TimeZone.empty()) j["time_zone"] = fb.TimeZone;
  j["reset_mode"] = fb.ResetMode;
  j["reset_interval_days"] = fb.ResetIntervalDays;
  j["kg_per_meal"] = fb.KgPerMeal;
  j["use_tiered_points"] = fb.UseTieredPoints;
  j["ml_opt_in"] = fb.MLOptIn;
  j["require_member_dob"] = fb.RequireMemberDOB;
  j["inventory_mode"] = fb.InventoryMode;
  if (fb.Status != 0) j["status"] = fb.Status;
  j["receipt_send_hour"] = fb.ReceiptSendHour;
  j["receipt_reply_to"] = optionalText(fb.ReceiptReplyTo);
  j["receipt_footer_text"] = optionalText(fb.ReceiptFooterText);
  j["receipt_signatory_name"] = optionalText(fb.ReceiptSignatoryName);
  j["receipt_signatory_title"] = optionalText(fb.ReceiptSignatoryTitle);
  j["receipt_default_weight_unit"] = fb.ReceiptDefaultWeightUnit;
  j["low_stock_digest_hour"] = fb.LowStockDigestHour;
}

void from_json(const nlohmann::ordered_json& j, FoodBank& fb) {
  if (!j.is_object()) throw nlohmann::ordered_json::type_error::create(302, "a food bank must be a JSON object", &j);
  fb.ID = j.value("id", int64_t{0});
  fb.Name = j.value("name", std::string{});
  fb.Address = j.value("address", std::string{});
  fb.City = j.value("city", std::string{});
  fb.CountryID = j.value("country_id", int64_t{0});
  fb.Province = j.value("province", std::string{});
  fb.ProvinceID = j.value("province_id", int64_t{0});
  fb.PostalCode = j.value("postalCode", std::string{});
  fb.Phone = readOptionalText(j, "phone");
  fb.Email = j.value("email", std::string{});
  fb.Lat = j.value("lat", 0.0);
  fb.Lng = j.value("lng", 0.0);
  fb.Active.reset();
  if (auto it = j.find("active"); it != j.end() && !it->is_null()) fb.Active = it->get<bool>();
  fb.TimeZone = j.value("time_zone", std::string{});
  fb.ResetMode = j.value("reset_mode", int64_t{0});
  fb.ResetIntervalDays = j.value("reset_interval_days", int64_t{0});
  fb.KgPerMeal = j.value("kg_per_meal", 0.0);
  fb.UseTieredPoints = j.value("use_tiered_points", false);
  fb.MLOptIn = j.value("ml_opt_in", false);
  fb.RequireMemberDOB = j.value("require_member_dob", false);
  fb.InventoryMode = j.value("inventory_mode", std::string{});
  fb.Status = j.value("status", int64_t{0});
  fb.ReceiptSendHour = j.value("receipt_send_hour", int64_t{0});
  fb.ReceiptReplyTo = readOptionalText(j, "receipt_reply_to");
  fb.ReceiptFooterText = readOptionalText(j, "receipt_footer_text");
  fb.ReceiptSignatoryName = readOptionalText(j, "receipt_signatory_name");
  fb.ReceiptSignatoryTitle = readOptionalText(j, "receipt_signatory_title");
  fb.ReceiptDefaultWeightUnit = j.value("receipt_default_weight_unit", std::string("KG"));
  fb.LowStockDigestHour = j.value("low_stock_digest_hour", int64_t{0});
  fb.ReceiptCharityNumber.reset();
}

// A refused sign-up (pending 0, aproved 0) waits again; a waiting or approved membership is left
// as it is, so repeating a sign-up never adds a row or undoes an approval.
constexpr std::string_view kInsertSignup =
    "INSERT INTO volunteer_foodbanks (volunteerID, foodbankID) VALUES (?, ?) "
    "ON DUPLICATE KEY UPDATE pending = IF(aproved = 0, 1, pending)";

base::Status signupVolunteerToFoodbank_DB(int64_t volunteerID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kInsertSignup, volunteerID, fbID); !res) return base::Fail(res.error());
  return {};
}

constexpr std::string_view kInsertAdmin =
    "INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, pending, aproved, isAdmin) VALUES (?, ?, 0, 1, 1)";

base::Status FoodBank::addNewAdmin(int64_t volunteerID, database::Tx* tx) const {
  base::Result<database::ExecResult> res;
  if (tx != nullptr) {
    res = tx->Exec(kInsertAdmin, volunteerID, ID);
  } else {
    auto db = database::GetDB(/*readOnly=*/false);
    if (!db) return base::Fail(db.error());
    res = (*db)->Exec(kInsertAdmin, volunteerID, ID);
  }
  if (!res) return base::Fail(res.error());
  return {};
}

constexpr std::string_view kApproveVolunteer =
    "UPDATE volunteer_foodbanks SET pending = 0, aproved = ?, isAdmin = ? WHERE volunteerID = ? AND foodbankID = ?";

base::Status FoodBank::approveVolunteer(int64_t volunteerID, bool approved, bool admin) const {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kApproveVolunteer, approved ? 1 : 0, admin ? 1 : 0, volunteerID, ID); !res) {
    return base::Fail(res.error());
  }
  return {};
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
