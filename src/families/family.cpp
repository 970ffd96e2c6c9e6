/*
 * Turns households, members and family groups into JSON and back, and works out the name a member
 * is shown under. Output has two routes that must agree: the templates fill a JSON tree, while the
 * writers put the same keys in the same order straight into text. Households and members nest in
 * each other on both routes, so the records passed in must not form a loop. Input goes through the
 * from_json overloads, which refuse a body of the wrong shape, texts over their limits and head
 * counts whose sum does not fit.
 */
#include "families/family.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/time_slice.h"
#include "families/json_keys.h"
#include "http/bind.h"
#include "http/json_text.h"

namespace families {
namespace {
using namespace jsonkeys;

// One body serves both json, which sorts its keys by name, and ordered_json, which keeps the order
// written here. Optional fields that are unset are left out, not sent as null.
template <class J>
void memberToJSON(J& j, const Member& m) {
  j = J::object();
  j["id"] = m.ID;
  j["firstname"] = m.FirstName;
  j["familyID"] = m.FamilyID;
  j["emailAlerts"] = m.EmailAlerts;
  j["email"] = m.Email;
  // The household goes in whole, with its own Members. If one of those pointed back to the same
  // household, the nesting would not end.
  if (m.Family) j["Family"] = *m.Family;
  if (!m.Username.empty()) j["username"] = m.Username;
  if (m.ExternalID) j["external_id"] = *m.ExternalID;
  if (m.DateOfBirth) j["date_of_birth"] = *m.DateOfBirth;
  if (m.LastNameOverride) j["last_name_override"] = *m.LastNameOverride;
  if (m.DeletedAt) j["deleted_at"] = *m.DeletedAt;
}

template <class J>
void groupToJSON(J& j, const FamilyGroup& g) {
  j = J::object();
  j["id"] = g.ID;
  j["fbID"] = g.FoodBankID;
  j["name"] = g.Name;
  j["description"] = g.Description;
  j["online_orders_enabled"] = g.OnlineOrders;
  // The key is written either way: an unset list gives null, a set but empty one gives [].
  if (g.Families) {
    J list = J::array();
    for (const auto& f : *g.Families) list.push_back(f);
    j["families"] = std::move(list);
  } else {
    j["families"] = nullptr;
  }
}

template <class J>
void familyToJSON(J& j, const Family& f) {
  j = J::object();
  j["id"] = f.ID;
  j["points"] = f.PointsAvailable;
  // A quota or head count of 0 is left out, so a client has to take a missing key as 0. The points
  // and family_size are sent even at 0.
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
  if (!f.Groups.empty()) j["groups"] = f.Groups;
  if (f.ExternalID) j["external_id"] = *f.ExternalID;
  if (!f.Tags.empty()) j["tags"] = f.Tags;
  j["fulfillment_mode"] = f.FulfillmentMode;
  j["pickup_appointment_mode"] = f.PickupAppointmentMode;
  j["delivery_appointment_mode"] = f.DeliveryAppointmentMode;
}

}  // namespace

// These plain overloads are what the JSON library finds by argument type. The nested values in the
// templates above, such as a group's households, come back through them.
void to_json(nlohmann::json& j, const Member& m) { memberToJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const Member& m) { memberToJSON(j, m); }
void to_json(nlohmann::json& j, const FamilyGroup& g) { groupToJSON(j, g); }
void to_json(nlohmann::ordered_json& j, const FamilyGroup& g) { groupToJSON(j, g); }
void to_json(nlohmann::json& j, const Family& f) { familyToJSON(j, f); }
void to_json(nlohmann::ordered_json& j, const Family& f) { familyToJSON(j, f); }

namespace {

// The bytes of familyToJSON, key for key; groups and tags, rarely loaded on a member's household,
// go through their trees.
void writeFamily(http::JSONWriter& w, const Family& f) {
  // Any key added, moved or made conditional here needs the same change in familyToJSON, or the
  // two answers drift apart.
  w.BeginObject();
  w.Field("id", f.ID);
  w.Field("points", f.PointsAvailable);
  if (f.MonthlyPoints != 0) w.Field("point_quota", f.MonthlyPoints);
  if (!f.Address.empty()) w.Field("address", f.Address);
  if (f.Children != 0) w.Field("children", f.Children);
  if (f.Infants != 0) w.Field("infants", f.Infants);
  if (f.Adults != 0) w.Field("adults", f.Adults);
  w.Field("fbID", f.FBID);
  w.Field("lastName", f.LastName);
  w.Field("family_size", f.FamilySize);
  w.Field("other_info", f.OtherInfo);
  if (!f.Members.empty()) {
    w.Key("members").BeginArray();
    // writeMemberJSON calls back into writeFamily for a member whose household is loaded.
    for (const auto& m : f.Members) writeMemberJSON(w, m);
    w.EndArray();
  }
  w.Field("last_refresh", f.LastPointRefresh);
  if (f.LastResetPeriod) w.Field("last_reset_period", *f.LastResetPeriod);
  w.Field("refresh_day", f.RefreshDay);
  w.Field("online_orders_enabled", f.SupportsOnlineOrders);
  if (f.NextResetDate) w.Field("next_reset_date", *f.NextResetDate);
  // Built as ordered_json because a plain json tree would sort the group's keys and change the
  // bytes.
  if (!f.Groups.empty()) w.Key("groups").Value(nlohmann::ordered_json(f.Groups));
  if (f.ExternalID) w.Field("external_id", *f.ExternalID);
  if (!f.Tags.empty()) w.Key("tags").Value(nlohmann::ordered_json(f.Tags));
  w.Field("fulfillment_mode", f.FulfillmentMode);
  w.Field("pickup_appointment_mode", f.PickupAppointmentMode);
  w.Field("delivery_appointment_mode", f.DeliveryAppointmentMode);
  w.EndObject();
}

}  // namespace

void writeFamiliesJSON(std::string& out, const std::vector<Family>& list) {
  http::JSONWriter w(out);
  base::fiber::TimeSlice slice;
  w.BeginArray();
  for (const auto& f : list) {
    writeFamily(w, f);
    // Counted once per household, so a single household is written without a pause. Other work may
    // run at a pause, and the list is held by reference: it must stay unchanged until the call
    // returns.
    slice.Step();
  }
  w.EndArray();
}

// The bytes of memberToJSON, key for key.
void writeMemberJSON(http::JSONWriter& w, const Member& m) {
  w.BeginObject();
  w.Field("id", m.ID);
  w.Field("firstname", m.FirstName);
  w.Field("familyID", m.FamilyID);
  w.Field("emailAlerts", m.EmailAlerts);
  w.Field("email", m.Email);
  // The household comes fifth after id among the keys, before the optional texts, as in
  // memberToJSON.
  if (m.Family) {
    w.Key("Family");
    writeFamily(w, *m.Family);
  }
  if (!m.Username.empty()) w.Field("username", m.Username);
  if (m.ExternalID) w.Field("external_id", *m.ExternalID);
  if (m.DateOfBirth) w.Field("date_of_birth", *m.DateOfBirth);
  if (m.LastNameOverride) w.Field("last_name_override", *m.LastNameOverride);
  if (m.DeletedAt) w.Field("deleted_at", *m.DeletedAt);
  w.EndObject();
}

// Family and deleted_at are written out but not read here, so a body can neither attach a
// household to a member nor mark the member deleted.
void from_json(const nlohmann::ordered_json& j, Member& m) {
  if (!j.is_object()) http::refuseBody("member must be an object");
  readKey(j, "id", m.ID);
  readText(j, "firstname", m.FirstName, http::varchar(255));
  readKey(j, "familyID", m.FamilyID);
  readKey(j, "emailAlerts", m.EmailAlerts);
  readText(j, "email", m.Email, http::varchar(255));
  readText(j, "username", m.Username, http::varchar(255));
  readOptionalText(j, "external_id", m.ExternalID, http::varchar(255));
  // Checked as a date by the routes, which name the member in their refusal.
  readOptionalText(j, "date_of_birth", m.DateOfBirth, http::kUnstored);
  readOptionalText(j, "last_name_override", m.LastNameOverride, http::varchar(255));
}

void from_json(const nlohmann::ordered_json& j, FamilyGroup& g) {
  if (!j.is_object()) http::refuseBody("group must be an object");
  readKey(j, "id", g.ID);
  readKey(j, "fbID", g.FoodBankID);
  readText(j, "name", g.Name, http::varchar(255));
  readText(j, "description", g.Description, http::kTextColumn);
  readKey(j, "online_orders_enabled", g.OnlineOrders);
  readOptional(j, "families", g.Families);
}

// Of the keys familyToJSON writes, tags alone is not read back.
void from_json(const nlohmann::ordered_json& j, Family& f) {
  if (!j.is_object()) http::refuseBody("family must be an object");
  readKey(j, "id", f.ID);
  readKey(j, "points", f.PointsAvailable);
  readKey(j, "point_quota", f.MonthlyPoints);
  readText(j, "address", f.Address, http::varchar(512));
  readKey(j, "children", f.Children);
  readKey(j, "infants", f.Infants);
  readKey(j, "adults", f.Adults);
  readKey(j, "fbID", f.FBID);
  readText(j, "lastName", f.LastName, http::varchar(255));
  readKey(j, "family_size", f.FamilySize);
  readText(j, "other_info", f.OtherInfo, http::kTextColumn);
  readKey(j, "members", f.Members);
  readKey(j, "last_refresh", f.LastPointRefresh);
  readOptional(j, "last_reset_period", f.LastResetPeriod);
  readKey(j, "refresh_day", f.RefreshDay);
  readKey(j, "online_orders_enabled", f.SupportsOnlineOrders);
  readOptional(j, "next_reset_date", f.NextResetDate);
  readKey(j, "groups", f.Groups);
  readOptionalText(j, "external_id", f.ExternalID, http::varchar(255));
  // The modes are checked against their names by the edit route, which answers with the field.
  readText(j, "fulfillment_mode", f.FulfillmentMode, http::kUnstored);
  readText(j, "pickup_appointment_mode", f.PickupAppointmentMode, http::kUnstored);
  readText(j, "delivery_appointment_mode", f.DeliveryAppointmentMode, http::kUnstored);
  // The database keeps the household size as the sum of the three counts.
  const auto tooBig = [](int64_t a, int64_t b) {
    // Compares against the limit less b, because adding first could itself overflow, which is
    // undefined for signed numbers. With a one below the maximum, b = 1 passes and b = 2 is
    // refused.
    return (b > 0 && a > std::numeric_limits<int64_t>::max() - b) || (b < 0 && a < std::numeric_limits<int64_t>::min() - b);
  };
  // The second sum is formed only when the first pair is known to fit. A refusal names adults
  // whichever count is the large one.
  if (tooBig(f.Adults, f.Children) || tooBig(f.Adults + f.Children, f.Infants)) {
    http::refuseField("adults", "adults, children and infants together are out of range");
  }
}

namespace {
bool IsBlank(const std::string& s) {
  // An empty string counts as blank too.
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}
}  // namespace

// The override is returned as stored, spaces included. A household passed in settles the matter
// even when its last name is empty; the member's own record is then not tried.
std::string ResolvedLastName(const Member& m, const Family* household) {
  if (m.LastNameOverride && !IsBlank(*m.LastNameOverride)) return *m.LastNameOverride;
  if (household != nullptr) return household->LastName;
  if (m.Family) return m.Family->LastName;
  return "";
}

std::string Member::FullName() const {
  // No household is passed, so the name depends on Family being loaded: Ana of the Ruiz household
  // gives "Ana Ruiz" with it, and just "Ana" without it or an override.
  const std::string last = ResolvedLastName(*this);
  return last.empty() ? FirstName : FirstName + " " + last;
}

}  // namespace families
