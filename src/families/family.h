#pragma once
// The household record and its members, as every subsystem sees them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace families {

struct Family;

// One household member.
struct Member {
  int64_t ID = 0;
  std::string FirstName;
  int64_t FamilyID = 0;
  bool EmailAlerts = false;
  std::string Email;
  std::shared_ptr<families::Family> Family;  // the member's household, when loaded
  std::string Username;            // the client account's user name, empty without one
  std::optional<std::string> ExternalID;
  std::optional<std::string> DateOfBirth;  // YYYY-MM-DD
  std::optional<std::string> LastNameOverride;
  std::optional<std::string> DeletedAt;
};
void to_json(nlohmann::json& j, const Member& m);

// One household of a food bank.
struct Family {
  int64_t ID = 0;
  double PointsAvailable = 0;
  double MonthlyPoints = 0;
  std::string Address;
  int64_t Children = 0;
  int64_t Infants = 0;
  int64_t Adults = 0;
  int64_t FBID = 0;
  std::string LastName;
  int64_t FamilySize = 0;
  std::string OtherInfo;
  std::vector<Member> Members;
  int64_t LastPointRefresh = 0;
  std::optional<int64_t> LastResetPeriod;
  int64_t RefreshDay = 0;
  bool SupportsOnlineOrders = false;
  std::optional<int64_t> NextResetDate;
  std::optional<std::string> ExternalID;
  std::string FulfillmentMode;
  std::string PickupAppointmentMode;
  std::string DeliveryAppointmentMode;
};
void to_json(nlohmann::json& j, const Family& f);

// The member's own last-name override when set and not blank, else the household's last name
// (the given household, or the member's own record when none is given), else empty.
std::string ResolvedLastName(const Member& m, const Family* household = nullptr);

}  // namespace families
