#include "families/family.h"

#include <nlohmann/json.hpp>


namespace families {

void to_json(nlohmann::ordered_json& j, const Member& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.ID;
  j["firstname"] = m.FirstName;
  j["familyID"] = m.FamilyID;
  j["emailAlerts"] = m.EmailAlerts;
  j["email"] = m.Email;
  if (m.Family) j["Family"] = *m.Family;
  if (!m.Username.empty()) j["username"] = m.Username;
  if (m.ExternalID) j["external_id"] = *m.ExternalID;
  if (m.DateOfBirth) j["date_of_birth"] = *m.DateOfBirth;
  if (m.LastNameOverride) j["last_name_override"] = *m.LastNameOverride;
  if (m.DeletedAt) j["deleted_at"] = *m.DeletedAt;
}

void to_json(nlohmann::ordered_json& j, const Family& f) {
  j = nlohmann::ordered_json::object();
  j["id"] = f.ID;
  j["points"] = f.PointsAvailable;
  if (f.MonthlyPoints != 0) j["point_quota"] = f.MonthlyPoints;
  if (!f.Address.empty()) j["address"] = f.Address;
  if (f.Children != 0) j["children"] = f.Children;
  if (f.Infants != 0) j["infants"] = f.Infants;
  if (f.Adults != 0) j["adults"] = f.Adults;
  j["fbID"] = f.FBID;
  j["lastName"] = f.LastName;
  j["family_size"] = f.FamilySize;
  j["other_info"] = f.OtherInfo;
  if (!f.Members.empty()) j["members"] = f.Members;
  j["last_refresh"] = f.LastPointRefresh;
  if (f.LastResetPeriod) j["last_reset_period"] = *f.LastResetPeriod;
  j["refresh_day"] = f.RefreshDay;
  j["online_orders_enabled"] = f.SupportsOnlineOrders;
  if (f.NextResetDate) j["next_reset_date"] = *f.NextResetDate;
  if (f.ExternalID) j["external_id"] = *f.ExternalID;
  j["fulfillment_mode"] = f.FulfillmentMode;
  j["pickup_appointment_mode"] = f.PickupAppointmentMode;
  j["delivery_appointment_mode"] = f.DeliveryAppointmentMode;
}

namespace {
bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}
}  // namespace

std::string ResolvedLastName(const Member& m, const Family* household) {
  if (m.LastNameOverride && !IsBlank(*m.LastNameOverride)) return *m.LastNameOverride;
  if (household != nullptr) return household->LastName;
  if (m.Family) return m.Family->LastName;
  return "";
}

}  // namespace families
