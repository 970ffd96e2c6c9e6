// The record's JSON form and the memberships of volunteers in food banks.
#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "http/bind.h"

namespace foodbanks {

namespace {
// Converts the food bank record to and from JSON and manages the rows of volunteer_foodbanks,
// which tie a volunteer to a food bank. The flags pending and aproved together give a membership's
// state: 1/0 waits, 0/1 is approved and 0/0 is refused. A sign-up creates or reopens a waiting
// row, approveVolunteer settles it, addNewAdmin inserts one that is already settled, and a removal
// deletes the row and records that in the audit log. The methods that take a transaction can join
// the caller's; the others get their own database handle.
nlohmann::ordered_json optionalText(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// Three ways of showing "no value" are in use, and clients see the difference: country, province,
// time zone and status are left out when zero or empty, active is left out when unset, and the
// optional texts are written as null. ReceiptCharityNumber is not written at all.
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
  // An explicit false is still written; only an unset flag drops the key.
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

// Texts and numbers within the columns of `foodbank` they are stored in.
void from_json(const nlohmann::ordered_json& j, FoodBank& fb) {
  // Checked before any field is touched, because the lookups below expect an object.
  if (!j.is_object()) http::refuseBody("a food bank must be a JSON object");
  fb.ID = http::intField<int64_t>(j, "id");
  fb.Name = http::textField(j, "name", http::varchar(255));
  fb.Address = http::textField(j, "address", http::varchar(255));
  fb.City = http::textField(j, "city", http::varchar(255));
  fb.CountryID = http::intField<int64_t>(j, "country_id");
  fb.Province = http::textField(j, "province", http::kUnstored);  // replaced by the province's own name
  fb.ProvinceID = http::intField<int64_t>(j, "province_id");
  fb.PostalCode = http::textField(j, "postalCode", http::varchar(32));
  fb.Phone = http::optionalTextField(j, "phone", http::varchar(64));
  fb.Email = http::textField(j, "email", http::varchar(320));
  fb.Lat = http::floatField(j, "lat");
  fb.Lng = http::floatField(j, "lng");
  // Unset is kept apart from false: a missing or null key leaves the flag empty, so the caller can
  // tell "not given" from "switched off". The reset drops what a reused record held before.
  fb.Active.reset();
  if (auto it = j.find("active"); it != j.end() && !it->is_null()) fb.Active = http::boolValue(*it, "active");
  fb.TimeZone = http::textField(j, "time_zone", http::varchar(64));
  fb.ResetMode = http::intField<int32_t>(j, "reset_mode");
  fb.ResetIntervalDays = http::intField<int32_t>(j, "reset_interval_days");
  fb.KgPerMeal = http::floatField(j, "kg_per_meal");
  fb.UseTieredPoints = http::boolField(j, "use_tiered_points");
  fb.MLOptIn = http::boolField(j, "ml_opt_in");
  fb.RequireMemberDOB = http::boolField(j, "require_member_dob");
  fb.InventoryMode = http::textField(j, "inventory_mode", http::varchar(32));
  fb.Status = http::intField<int64_t>(j, "status");
  fb.ReceiptSendHour = http::intField<int32_t>(j, "receipt_send_hour");
  fb.ReceiptReplyTo = http::optionalTextField(j, "receipt_reply_to", http::varchar(320));
  fb.ReceiptFooterText = http::optionalTextField(j, "receipt_footer_text", http::kTextColumn);
  fb.ReceiptSignatoryName = http::optionalTextField(j, "receipt_signatory_name", http::varchar(255));
  fb.ReceiptSignatoryTitle = http::optionalTextField(j, "receipt_signatory_title", http::varchar(255));
  fb.ReceiptDefaultWeightUnit = http::textField(j, "receipt_default_weight_unit", http::varchar(8), "KG");
  fb.LowStockDigestHour = http::intField<int32_t>(j, "low_stock_digest_hour");
  // This number is not taken from JSON. Clearing it keeps a value already in fb from passing as
  // part of the request.
  fb.ReceiptCharityNumber.reset();
}

// A refused sign-up (pending 0, aproved 0) waits again; a waiting or approved membership is left
// as it is, so repeating a sign-up never adds a row or undoes an approval.
constexpr std::string_view kInsertSignup =
    "INSERT INTO volunteer_foodbanks (volunteerID, foodbankID) VALUES (?, ?) "
    "ON DUPLICATE KEY UPDATE pending = IF(aproved = 0, 1, pending)";

// A new row takes pending and aproved from the table's defaults, and the upsert depends on a
// unique key over the volunteer and the food bank. Success does not tell the caller whether a row
// was added, reopened or left alone.
base::Status signupVolunteerToFoodbank_DB(int64_t volunteerID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  if (auto res = (*db)->Exec(kInsertSignup, volunteerID, fbID); !res) return base::Fail(res.error());
  return {};
}

// Approved and admin from the start, with no waiting step. Unlike the sign-up there is no ON
// DUPLICATE KEY clause, so a volunteer who already has a membership here gets an error, not a
// promotion.
constexpr std::string_view kInsertAdmin =
    "INSERT INTO volunteer_foodbanks (volunteerID, foodbankID, pending, aproved, isAdmin) VALUES (?, ?, 0, 1, 1)";

// Passing the transaction that creates the food bank lets the bank and its first admin be
// committed or rolled back together. With nullptr the insert runs by itself on a writable handle.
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

// Settles a request either way: approved = false leaves the row with pending 0 and aproved 0, the
// refused state from which a new sign-up can start again. The number of updated rows is not looked
// at, so success means that the statement ran, not that a membership was found.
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
  // In the caller's transaction, or in one of its own that rolls back on any failure.
  return database::InTx(tx, [&](database::Tx& txn) -> base::Status {
    auto res = txn.Exec(kDeleteMembership, fbID, volunteerID);
    if (!res) return base::Fail(res.error());
    // The pair should name one row at most. More than one means the table is not as expected, and
    // failing here lets the transaction undo the delete. Zero rows is no error, and the audit
    // entry below is written then too.
    if (res->rowsAffected > 1) {
      return base::Fail(fmt::format(
          "attempt to remove {} from {} resulted in {} rows being deleted when no more then one row should have been "
          "deleted",
          volunteerID, fbID, res->rowsAffected));
    }
    // Both the acting and the removed volunteer are referenced, so the entry is tied to each of
    // them.
    auto refs = auditLog::RefsForIDs("volunteer", {actingVolunteerID, volunteerID});
    // Written through the same transaction as the delete, so neither is committed without the
    // other: if the entry cannot be recorded, the failure is returned and the removal does not
    // stand.
    if (auto st = auditLog::RecordActionWithRefs(
            fmt::format("Volunteer {} deleted volunteer {} from food bank {}", actingVolunteerID, volunteerID, fbID),
            "DELETE", actingVolunteerID, fbID, clientIP, &txn, refs);
        !st) {
      return st;
    }
    return {};
  });
}

}  // namespace foodbanks
