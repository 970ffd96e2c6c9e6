#pragma once
// The account every user holds, its storage, the password rules and the membership queries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/records/permissions.h"
#include "accounts/records/tokens.h"
#include "base/error.h"
#include "foodbanks/foodbank.h"
#include "groups/groups.h"

namespace database {
class Tx;
}

namespace accounts {

struct MFASettings {
  bool required = false;
  int64_t rememberDays = 0;
};

struct Volunteer {
  int64_t ID = 0;  // 0: not stored yet
  std::string FirstName;
  std::string LastName;
  std::string UserName;
  std::string Password;  // a new plain-text password on its way in; never loaded
  std::string Email;
  bool IsActive = false;
  bool EmailAlerts = false;
  int64_t PermissionGroup = 0;
  std::vector<groups::VolunteerGroup> Groups;  // filled only by LoadGroups
  bool IsQuorvaleEmployee = false;
  std::optional<int32_t> MFARememberMeTokenID;
  std::optional<int32_t> SessionTokenID;
  std::optional<int32_t> EmailTokenID;
  // The linked rows once loaded (never serialised).
  std::optional<Token> SessionToken;
  std::optional<Token> MFARememberMeToken;

  int64_t GetID() const { return ID; }

  base::Status refreshFromDB();
  // The same read on the main pool, for reads that must see a write just made.
  base::Status refreshFromMainDB();
  base::Status insertIntoDB();
  // The same insert inside the caller's transaction (an invitation's acceptance).
  base::Status insertIntoDB(database::Tx& tx);
  base::Status saveUpdatesToDB();
  base::Status deactivate(const std::string& clientIP);
  base::Status removeFromAllFoodbanks(const std::string& clientIP, database::Tx& tx);

  // Sets Groups to the volunteer's groups in that food bank; the no-rows error when there are none.
  base::Status LoadGroups(int64_t fbID);
  base::Status signupToFoodbankByID(int64_t fbID);
  base::Result<std::vector<int64_t>> getFoodbanksWhereIAmAdmin() const;
  base::Result<bool> BelongsToFB(int64_t fbID) const;
  base::Result<std::vector<foodbanks::FoodBank>> getFoodbanks() const;
  base::Result<std::vector<foodbanks::FoodBank>> getAllFoodBanks() const;
  base::Result<std::vector<foodbanks::FoodBank>> GetAvailableFoodbanks() const;
  // The only approved food bank, or none when there are zero or several.
  base::Result<std::optional<foodbanks::FoodBank>> getDefaultFoodbankFromDB() const;

  // ---- Tokens ----
  base::Status loadSessionTokenFromDB();
  base::Status loadRememberMeTokenFromDB();
  // The new session value; one session per volunteer, so a second login replaces the first.
  base::Result<std::string> CreateSessionToken(const std::string& clientIP);
  // The current remember-me value, issued or renewed as needed.
  base::Result<std::string> CreateMFARememberMeToken();

  int checkPasswordStrength() const;
  base::Status validateNewVolunteer();

  // ---- Permissions at one food bank ----
  struct PermissionGroupSetting {
    int64_t id = 0;
    bool set = false;
  };
  base::Result<PermissionGroupSetting> getPermissionGroup(int64_t fbID) const;
  base::Result<std::optional<int64_t>> getPermissionGroupAsPtr(int64_t fbID) const;
  base::Result<std::vector<Permission>> getUserPermissions(int64_t fbID) const;
  base::Result<std::vector<Permission>> getUserOverridePermissions(int64_t fbID) const;
  base::Status setUserOverridePermissions(int64_t fbID, const std::vector<Permission>& permissions);
  // Over the groups of the approved memberships: a second factor is required when any of them
  // asks for one, and the shortest remember-me period wins; both zero without such a group.
  base::Result<MFASettings> getMostRestrictiveMFASettings_DB() const;
};

void to_json(nlohmann::ordered_json& j, const Volunteer& v);
void from_json(const nlohmann::ordered_json& j, Volunteer& v);

// The volunteer whose user name and password match; does not look at IsActive.
// The stored spelling of the account a typed user name reaches under the column's collation
// (case, trailing blanks and accents ignored); ErrNoRows when none does.
base::Result<std::string> storedUserName_DB(const std::string& userName);
base::Result<Volunteer> authVolunteerViaUsernameAndPassword_DB(const std::string& userName,
                                                               const std::string& password);
// The volunteer whose session (or e-mail) token link holds the token id, in one read of the main
// pool; the no-rows error when none does.
base::Result<Volunteer> getVolunteerByTokenLink_DB(bool sessionToken, int32_t tokenID);
// The token row stored as storedValue (a digest or a plain value) with the volunteer whose session
// (or e-mail) link holds it, in one read of the main pool; the no-rows error when either is missing.
// Token.Token is left as the stored column holds it.
// With ahead (session tokens only), the same statement also reads the owner's membership of
// ahead->fbID and that food bank's flags and sets ahead->read. Should the server refuse that
// statement, the token is read alone and ahead is left unread, so that the failure is the
// membership step's own; a connection that fails or runs out of time fails the read.
base::Result<std::pair<Token, Volunteer>> getTokenWithOwner_DB(const std::string& storedValue, bool sessionToken,
                                                               MembershipAhead* ahead = nullptr);
base::Result<int64_t> getVolunteerIDByEmail_DB(const std::string& email);
base::Result<Volunteer> getVolunteerObjByEmail(const std::string& email);
// Active volunteers in a live volunteer group of the food bank (id, names, user name, e-mail).
base::Result<std::vector<Volunteer>> getVolunteersInGroup(int64_t groupID, int64_t fbID);

// ---- Passwords ----
// A bcrypt hash of cost 12 with a salt from the process's random source.
base::Result<std::string> hashPassword(const std::string& password);
// True when the password matches the hash; false for a mismatch or an unusable hash.
bool passwordMatchesHash(const std::string& password, const std::string& hash);
inline const base::Error errPasswordMismatch{"crypto/bcrypt: hashedPassword is not the hash of the given password",
                                             "bcrypt.mismatch"};

// Whether text is one address in the sense of RFC 5322 (a display name with the address in angle
// brackets included); the parser's error otherwise.
base::Status parseEmailAddress(const std::string& text);

// n random characters of the RFC 4648 base32 alphabet (A-Z, 2-7), 5 random bits each.
base::Result<std::string> randomBase32Text(size_t n);

}  // namespace accounts
