#pragma once
// The household record and its members, as every subsystem sees them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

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
void to_json(nlohmann::ordered_json& j, const Member& m);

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

  // Replaces Members with the household's live members and their client-account user names. On a
  // failure the members read so far stay in the list.
  base::Status loadMembers();
  // Whether the household may order online: its own switch.
  base::Result<bool> CanOrderOnline();
};
void to_json(nlohmann::ordered_json& j, const Family& f);

// The household with that id, live or deleted, without members; the database's no-rows error for
// an unknown id.
base::Result<Family> getFamilyByID_DB(int64_t familyID);
// Whether a household row, live or deleted, has that id and belongs to that food bank.
base::Result<bool> doesFamilyBelongToFB_DB(int64_t familyID, int64_t fbID);

// The member's own last-name override when set and not blank, else the household's last name
// (the given household, or the member's own record when none is given), else empty.
std::string ResolvedLastName(const Member& m, const Family* household = nullptr);

}  // namespace families
