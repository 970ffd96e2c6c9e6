#pragma once
// The household record and its members, as every subsystem sees them, with the reads of households,
// members and family groups.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tags/family_tags.h"

namespace database {
class Tx;
class querier;
}  // namespace database
namespace date {
class time_zone;
}  // namespace date

namespace http {
class JSONWriter;
}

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
  std::optional<std::string> DeletedAt;  // RFC 3339, UTC

  bool IsDeleted() const { return DeletedAt.has_value(); }
  // FirstName and the resolved last name, or FirstName alone when that is empty.
  std::string FullName() const;
  // Loads the household FamilyID into Family; on failure Family stays as it was.
  base::Status LoadFamily();
};
void to_json(nlohmann::json& j, const Member& m);
void to_json(nlohmann::ordered_json& j, const Member& m);
void from_json(const nlohmann::ordered_json& j, Member& m);
// The member's to_json form written straight into a larger answer, byte for byte.
void writeMemberJSON(http::JSONWriter& w, const Member& m);

// A named group of a food bank's households.
struct FamilyGroup {
  int64_t ID = 0;
  int64_t FoodBankID = 0;
  std::string Name;
  std::string Description;
  bool OnlineOrders = false;
  std::optional<std::vector<Family>> Families;  // null when no household is attached

  base::Status LoadFamilies();
};
void to_json(nlohmann::json& j, const FamilyGroup& g);
void to_json(nlohmann::ordered_json& j, const FamilyGroup& g);
void from_json(const nlohmann::ordered_json& j, FamilyGroup& g);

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
  std::vector<FamilyGroup> Groups;
  std::optional<std::string> ExternalID;
  std::vector<tags::FamilyTagInstance> Tags;
  std::string FulfillmentMode;
  std::string PickupAppointmentMode;
  std::string DeliveryAppointmentMode;

  // Replaces Members with the household's live members and their client-account user names. On a
  // failure the members read so far stay in the list.
  base::Status loadMembers();
  // Reads the household's columns again (read pool); members, groups and tags stay.
  base::Status Reload();
  // Sets Groups from the household's family groups; on failure they stay.
  base::Status LoadGroups();
  // Whether the household may order online: its own switch, or one of its groups'.
  base::Result<bool> CanOrderOnline();
  // Whether a live member has a client account with a user name.
  base::Result<bool> HasFamilySignedUpForOnlineOrders() const;
  // Sets lastPointRefresh (main pool), and the record's on success.
  base::Status UpdateLastRefreshTime(int64_t unixSeconds);
};
void to_json(nlohmann::json& j, const Family& f);
void to_json(nlohmann::ordered_json& j, const Family& f);
// The households' to_json array written as text, byte for byte, for a whole food bank's list: no
// tree of it is built, and on a coroutine the loop serves others every few milliseconds meanwhile.
void writeFamiliesJSON(std::string& out, const std::vector<Family>& list);
void from_json(const nlohmann::ordered_json& j, Family& f);

// ---- Household reads ----
// The household with that id, live or deleted, without members; the database's no-rows error for
// an unknown id.
base::Result<Family> getFamilyByID_DB(int64_t familyID);
// The food bank's live households, without members, in the database's order.
base::Result<std::vector<Family>> getFamiliesForFB_DB(int64_t fbID);
base::Result<std::map<int64_t, Family>> getFamilyMapForFB(int64_t fbID);
// The live households of the food bank that have a point history row in [start, end], by id.
base::Result<std::map<int64_t, Family>> getFamilyMapForOrderWindow_DB(int64_t fbID, int64_t start, int64_t end);
// Whether a household row, live or deleted, has that id and belongs to that food bank.
base::Result<bool> doesFamilyBelongToFB_DB(int64_t familyID, int64_t fbID);
// The ids of the household's live members, inside the caller's transaction.
base::Result<std::vector<int64_t>> liveMemberIDsForFamily(database::Tx& tx, int64_t familyID);
// The live households whose own external id, or a live member's, equals the text exactly.
base::Result<std::vector<Family>> searchFamiliesByExternalID_DB(int64_t fbID, const std::string& externalID);
base::Result<bool> CheckIfFamilyAddressExistsInDB(int64_t fbID, const std::string& address);
base::Result<bool> checkFamilyExternalIDDuplicate_DB(int64_t fbID, const std::string& externalID,
                                                     int64_t excludeFamilyID);
base::Result<bool> checkMemberExternalIDDuplicate_DB(int64_t fbID, const std::string& externalID,
                                                     int64_t excludeMemberID);
// The household's own external id against other households, then each member's against other
// members; stops at the first hit.
base::Result<bool> hasDuplicateExternalID(int64_t fbID, const Family& f);
// Household id -> time of its last checkout (rows with a member); one grouped query.
base::Result<std::map<int64_t, int64_t>> getLastCartCheckoutTimesForFamilies_DB(const std::vector<int64_t>& ids);
// Sets onlineOrdersEnabled, inside tx when given.
base::Status ToggleOnlineOrdersForFamily_DB(int64_t familyID, bool enabled, database::Tx* tx);

struct FamilySizeKPIs {
  int64_t newFamilies = 0;
  int64_t individualsServed = 0;
  int64_t orders = 0;
  int64_t familiesServed = 0;
  double avgVisits = 0;
};
// The month's figures of the family statistics; bounds in Unix seconds, inclusive.
base::Result<FamilySizeKPIs> getFamilySizeKPIs_DB(int64_t fbID, int64_t monthStart, int64_t monthEnd);

// ---- Members ----
// The member's own last-name override when set and not blank, else the household's last name
// (the given household, or the member's own record when none is given), else empty.
std::string ResolvedLastName(const Member& m, const Family* household = nullptr);
// What to store as a member's override: absent for none, blank, or the household's last name.
std::optional<std::string> normalizeLastNameOverride(const std::optional<std::string>& override,
                                                     const std::string& lastName);
// The age in whole years on the moment's calendar day in the zone (UTC when null); not ok without a
// date of birth or with one that is not a real YYYY-MM-DD date.
struct Age {
  int64_t years = 0;
  bool ok = false;
};
Age AgeAsOf(const Member& m, std::chrono::sys_seconds moment, const date::time_zone* zone);
// The reason the members' dates of birth refuse a save, or ok.
struct DOBCheck {
  std::string reason;
  bool ok = true;
};
DOBCheck validateMembersDOB(const std::vector<Member>& members, bool required, std::chrono::sys_seconds now,
                            const date::time_zone* zone);
base::Result<Member> getMemberByID_DB(int64_t memberID, bool includeDeleted);
base::Result<bool> verifyMemberBelongsToFB_DB(int64_t memberID, int64_t fbID, bool includeDeleted);
base::Result<std::vector<Member>> getAllMembersForFoodbank(int64_t fbID, bool showDeleted);
base::Result<std::map<int64_t, std::vector<Member>>> getMembersForFamiliesInFB_DB(int64_t fbID);
base::Status softDeleteMember_DB(database::Tx& tx, int64_t memberID, std::chrono::sys_seconds when);
base::Status restoreMember_DB(database::Tx& tx, int64_t memberID);
base::Result<std::vector<Member>> getDeletedMembersForFoodbank_DB(int64_t fbID);
base::Result<bool> getRequireMemberDOBForFB_DB(int64_t fbID);

// ---- Family groups ----
base::Result<std::vector<FamilyGroup>> GetFamilyGroupsForFoodBank_DB(int64_t fbID);
base::Result<std::vector<FamilyGroup>> GetFamilyGroups_DB(int64_t familyID);
base::Result<std::map<int64_t, std::vector<FamilyGroup>>> getGroupsForFamiliesInFB_DB(int64_t fbID);
base::Result<std::map<int64_t, std::vector<Family>>> getFamiliesForGroupsInFB_DB(int64_t fbID);
base::Result<int64_t> createFamilyGroup_DB(const FamilyGroup& g);
base::Result<FamilyGroup> getFamilyGroupByID_DB(int64_t groupID, int64_t fbID);
base::Status updateFamilyGroup_DB(const FamilyGroup& g);
base::Status addFamilyToGroup_DB(int64_t familyID, int64_t groupID, database::Tx* tx);
base::Status removeFamilyFromGroup_DB(int64_t familyID, int64_t groupID, database::Tx* tx);
base::Result<std::vector<Family>> getFamiliesInGroup_DB(int64_t groupID);

}  // namespace families
