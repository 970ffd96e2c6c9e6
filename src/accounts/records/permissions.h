#pragma once
// The per-food-bank permission model: built-in permission types, stored weighted values, permission
// groups with their second-factor policy, and their storage. The check and its cache are in
// permission_check.h.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
}

namespace accounts {

using PERMISSION_ID = int64_t;

inline constexpr PERMISSION_ID PERMISSION_APPROVE_VOLUNTEER_SIGNUP = 1;
inline constexpr PERMISSION_ID PERMISSION_VIEW_VOLUNTEERS = 2;
inline constexpr PERMISSION_ID PERMISSION_VIEW_SHIFTS = 3;
inline constexpr PERMISSION_ID PERMISSION_CHECK_VOLUNTEER_TIME = 4;
inline constexpr PERMISSION_ID PERMISSION_CREATE_SLIDESHOW_TOKEN = 5;
inline constexpr PERMISSION_ID PERMISSION_DELETE_SLIDESHOW_TOKEN = 6;
inline constexpr PERMISSION_ID PERMISSION_CREATE_SLIDESHOW = 7;
inline constexpr PERMISSION_ID PERMISSION_VIEW_FB_SLIDESHOWS = 8;
inline constexpr PERMISSION_ID PERMISSION_SET_ACTIVE_SLIDESHOW = 9;
inline constexpr PERMISSION_ID PERMISSION_GET_SLIDESHOW_DISPLAYS = 10;
inline constexpr PERMISSION_ID PERMISSION_UPLOAD_SLIDESHOW_PPTx = 11;
inline constexpr PERMISSION_ID PERMISSION_DELETE_SLIDESHOW = 12;
inline constexpr PERMISSION_ID PERMISSION_UPDATE_SLIDESHOW = 13;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_MOST_NEEDED_ITEMS = 14;
inline constexpr PERMISSION_ID PERMISSION_VIEW_ORDER_HISTORY = 15;
inline constexpr PERMISSION_ID PERMISSION_CREATE_SHIFTS = 16;
inline constexpr PERMISSION_ID PERMISSION_ADMIN_VIEW_SHIFTS = 17;
inline constexpr PERMISSION_ID PERMISSION_DELETE_SHIFT = 18;
inline constexpr PERMISSION_ID PERMISSION_UPDATE_SHIFT = 19;
inline constexpr PERMISSION_ID PERMISSION_SIGNUP_FOR_SHIFT = 20;
inline constexpr PERMISSION_ID PERMISSION_PUNCH_CLOCK = 21;
inline constexpr PERMISSION_ID PERMISSION_VIEW_ALL_FAMILIES = 22;
inline constexpr PERMISSION_ID PERMISSION_LOOKUP_FAMILY = 23;
inline constexpr PERMISSION_ID PERMISSION_EDIT_FAMILIES = 24;
inline constexpr PERMISSION_ID PERMISSION_ADD_FAMILY = 25;
inline constexpr PERMISSION_ID PERMISSION_DELETE_FAMILY = 26;
inline constexpr PERMISSION_ID PERMISSION_GET_ALL_ITEMS = 27;
inline constexpr PERMISSION_ID PERMISSION_UPDATE_ITEM_INVENTORY = 28;
inline constexpr PERMISSION_ID PERMISSION_EDIT_ITEM = 29;
inline constexpr PERMISSION_ID PERMISSION_DELETE_ITEM = 30;
inline constexpr PERMISSION_ID PERMISSION_CHECKOUT_CART = 31;
inline constexpr PERMISSION_ID PERMISSION_EDIT_MONTHLY_POINTS = 32;
inline constexpr PERMISSION_ID PERMISSION_VIEW_MONTHLY_POINTS = 33;
inline constexpr PERMISSION_ID PERMISSION_VIEW_STATS_VOLUNTEER = 34;
inline constexpr PERMISSION_ID PERMISSION_EDIT_FOODBANK_PERMISSIONS = 35;
inline constexpr PERMISSION_ID PERMISSION_EDIT_GROUP_PERMISSIONS = 36;
inline constexpr PERMISSION_ID PERMISSION_EDIT_USER_PERMISSIONS = 37;
inline constexpr PERMISSION_ID PERMISSION_ASSIGN_USER_TO_GROUP = 38;
inline constexpr PERMISSION_ID PERMISSION_GET_ALL_MEMBERS = 39;
inline constexpr PERMISSION_ID PERMISSION_VIEW_STATS_FAMILY = 40;
inline constexpr PERMISSION_ID PERMISSION_VIEW_STATS_POINTS = 41;
inline constexpr PERMISSION_ID PERMISSION_CREATE_CART = 42;
inline constexpr PERMISSION_ID PERMISSION_GET_CARTS = 43;
inline constexpr PERMISSION_ID PERMISSION_DELETE_CART = 44;
inline constexpr PERMISSION_ID PERMISSION_UPDATE_CART = 45;
inline constexpr PERMISSION_ID PERMISSION_UPDATE_FOODBANK_PREFRENCES = 46;
inline constexpr PERMISSION_ID PERMISSION_HANDLE_DONATIONS = 47;
inline constexpr PERMISSION_ID PERMISSION_ITEM_STATS = 48;
inline constexpr PERMISSION_ID PERMISSION_RUN_REPORT = 49;
inline constexpr PERMISSION_ID PERMISSION_CREATE_REPORT = 50;
inline constexpr PERMISSION_ID PERMISSION_UPDATE_TIMEZONE = 51;
inline constexpr PERMISSION_ID PERMISSION_EDIT_ORDERS = 52;
inline constexpr PERMISSION_ID PERMISSION_CREATE_DOCUMENTS = 53;
inline constexpr PERMISSION_ID PERMISSION_EDIT_DOCUMENT_PERMISSIONS = 54;
inline constexpr PERMISSION_ID PERMISSION_VIEW_OTHERS_REVIEWS = 55;
inline constexpr PERMISSION_ID PERMISSION_REQUEST_DOCUMENT_REVIEW = 56;
inline constexpr PERMISSION_ID PERMISSION_DELETE_DOCUMENT = 57;
inline constexpr PERMISSION_ID PERMISSION_REMOVE_VOLUNTEER = 58;
inline constexpr PERMISSION_ID PERMISSION_EDIT_OPEN_TIMES = 59;
inline constexpr PERMISSION_ID PERMISSION_EDIT_FOODBANK_HOMEPAGE = 60;
inline constexpr PERMISSION_ID PERMISSION_CREATE_PACKING_LIST = 61;
inline constexpr PERMISSION_ID PERMISSION_VIEW_PACKING_LISTS = 62;
inline constexpr PERMISSION_ID PERMISSION_EDIT_PACKING_LIST = 63;
inline constexpr PERMISSION_ID PERMISSION_DELETE_PACKING_LIST = 64;
inline constexpr PERMISSION_ID PERMISSION_CHECKOUT_PACKING_LIST = 65;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_VOLUNTEER_GROUPS = 66;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_ITEM_GROUPS = 67;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_FAMILY_GROUPS = 68;
inline constexpr PERMISSION_ID PERMISSION_VIEW_REPORTS = 69;
inline constexpr PERMISSION_ID PERMISSION_SCHEDULE_REPORTS = 70;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_RESET_MODE = 71;
inline constexpr PERMISSION_ID PERMISSION_VIEW_SCALES = 72;
inline constexpr PERMISSION_ID PERMISSION_VIEW_WEIGHT_STATS = 73;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_BUNDLES = 74;
inline constexpr PERMISSION_ID PERMISSION_CHANGE_KG_PER_MEAL = 75;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_ALERT_SUBSCRIPTIONS = 76;
inline constexpr PERMISSION_ID PERMISSION_REORDER_PREVIOUS_ORDER = 77;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_OUTBOUND_LOCATIONS = 78;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_OUTBOUND_TRANSFERS = 79;
inline constexpr PERMISSION_ID PERMISSION_VIEW_INVENTORY_DASHBOARD = 80;
inline constexpr PERMISSION_ID PERMISSION_IMPORT_FAMILIES = 81;
inline constexpr PERMISSION_ID PERMISSION_IMPORT_ITEMS = 82;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_TIERED_POINTS = 83;
inline constexpr PERMISSION_ID PERMISSION_OVERRIDE_CART_WEIGHT = 84;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_ORDER_TAGS = 85;
inline constexpr PERMISSION_ID PERMISSION_APPLY_ORDER_TAGS = 86;
inline constexpr PERMISSION_ID PERMISSION_VIEW_FORECASTS = 87;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_PACK_DEFINITIONS = 88;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_INVENTORY_MODE = 89;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_PARTNER_REQUESTERS = 90;
inline constexpr PERMISSION_ID PERMISSION_REQUEST_SURPLUS = 91;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_LISTINGS = 92;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_VISIBILITY = 93;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_KEEP_FLOOR_RULES = 94;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_PRICING_RULES = 95;
inline constexpr PERMISSION_ID PERMISSION_VIEW_REIMBURSEMENT = 96;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_PICKUP_SCHEDULE = 97;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_COMPLIANCE_METRICS = 98;
inline constexpr PERMISSION_ID PERMISSION_MOVE_MEMBER = 99;
inline constexpr PERMISSION_ID PERMISSION_MERGE_FAMILIES = 100;
inline constexpr PERMISSION_ID PERMISSION_DELETE_MEMBER = 101;
inline constexpr PERMISSION_ID PERMISSION_MOVE_ORDER = 102;
inline constexpr PERMISSION_ID PERMISSION_VIEW_AUDIT_LOG = 103;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_DUPLICATE_FLAGS = 104;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_ANONYMOUS_VOLUNTEERS = 105;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_FAMILY_TAGS = 109;
inline constexpr PERMISSION_ID PERMISSION_APPLY_FAMILY_TAGS = 110;
inline constexpr PERMISSION_ID PERMISSION_VIEW_STATS_PARTNERS = 111;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_DONATION_SETTINGS = 112;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_LIMIT_RULES = 113;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_REFERRAL_CODES = 115;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_APPOINTMENT_TYPES = 116;
inline constexpr PERMISSION_ID PERMISSION_VIEW_APPOINTMENT_QUEUE = 117;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_APPOINTMENT_QUEUE = 118;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_APPOINTMENT_REMINDER_RULES = 119;
inline constexpr PERMISSION_ID PERMISSION_MANAGE_ONLINE_ORDERING_SETTINGS = 120;

// Weight of a group's value; a food-bank default weighs 1 and a user override 4, so an override
// decides alone, then the group, then the default.
inline constexpr int64_t permissionMagnitudeDefault = 1;
inline constexpr int64_t permissionMagnitudeGroup = 2;
inline constexpr int64_t permissionMagnitudeUser = 4;

struct PermissionType {
  PERMISSION_ID TypeID = 0;
  std::string Name;
  std::string Desc;
  bool Deprecated = false;
  std::string FeatureFlag;
};

struct Permission : PermissionType {
  int64_t ID = 0;  // row id in `permissions`; 0 when not stored
  int64_t Value = 0;

  struct Comparison {
    bool sameType = false;
    bool sameValue = false;
  };
  Comparison Compare(const Permission& other) const {
    return {TypeID == other.TypeID, Value == other.Value};
  }

  // Writes go through CalculatePermissoinValue, so Value may be any allow/deny/neutral number.
  base::Status AddToDB(int64_t fbID, std::optional<int64_t> groupID, std::optional<int64_t> userID,
                       database::Tx* tx = nullptr);
  base::Status AddToDBViaTransaction(int64_t fbID, std::optional<int64_t> groupID, std::optional<int64_t> userID,
                                     database::Tx& tx);
  base::Status UpdateValueInDBViaTransaction(std::optional<int64_t> groupID, std::optional<int64_t> userID,
                                             database::Tx& tx);
  base::Status UpsertViaTransaction(int64_t fbID, std::optional<int64_t> groupID, std::optional<int64_t> userID,
                                    database::Tx& tx);
};

struct MFARequirements {
  int64_t MFARequired = 0;  // bit 0: members must pass a second factor
  int64_t MaxRemember = 0;  // days a member's remember-me token stays valid
};

struct PermissionGroup {
  std::string Name;
  int64_t ID = 0;  // 0 or negative: not stored yet
  int64_t FbID = 0;
  std::string Description;
  std::vector<Permission> Permissions;
  MFARequirements MFADetails;
  int64_t AssignedVolunteerCount = 0;
  std::optional<std::string> TemplateKey;
  std::optional<int64_t> TemplateVersion;

  base::Status LoadPermissions();
  base::Status AddToDB(database::Tx* tx = nullptr);
  base::Status Upsert();
  base::Status UpdateInDB();
};

enum class CategoryAccess { Read, Write };

struct CategoryMember {
  PERMISSION_ID PermID = 0;
  CategoryAccess Access = CategoryAccess::Read;
};

struct PermissionCategory {
  std::string Key;
  std::string Name;
  std::string Desc;
  std::string FeatureFlag;
  std::vector<CategoryMember> Members;
};

void to_json(nlohmann::ordered_json& j, const PermissionType& t);
void from_json(const nlohmann::ordered_json& j, PermissionType& t);
void to_json(nlohmann::ordered_json& j, const Permission& p);
void from_json(const nlohmann::ordered_json& j, Permission& p);
void to_json(nlohmann::ordered_json& j, const MFARequirements& m);
void from_json(const nlohmann::ordered_json& j, MFARequirements& m);
void to_json(nlohmann::ordered_json& j, const PermissionGroup& g);
void from_json(const nlohmann::ordered_json& j, PermissionGroup& g);
void to_json(nlohmann::ordered_json& j, const CategoryMember& m);
void to_json(nlohmann::ordered_json& j, const PermissionCategory& c);

// ---- The built-in table ------------------------------------------------------------------------
// Built once; never changed afterwards. Walkers must not rely on its order.
const std::map<PERMISSION_ID, PermissionType>& PermissionCreationMap();
// The type's entry, or none for an id that is not built in.
const PermissionType* LookupPermissionType(PERMISSION_ID id);
const std::vector<PERMISSION_ID>& deprecatedPermissions();
const std::map<PERMISSION_ID, std::string>& permissionFeatureFlags();
// The 16 categories shown to administrators, in display order; a new copy each call.
std::vector<PermissionCategory> PermissionCategories();

inline const base::Error errUserAndGroupBothSet{"user and group can not both be set", "permissions"};

// The stored value for a wanted one: its sign times the weight of the row kind.
base::Result<int64_t> CalculatePermissoinValue(int64_t requested, std::optional<int64_t> groupID,
                                               std::optional<int64_t> userID);

// ---- Storage -------------------------------------------------------------------------------------
base::Result<std::vector<PermissionType>> getAllPermissionTypes_DB();
base::Status createNewPermissionType(const PermissionType& pType);

// Held when the weighted sum of the applicable rows is positive; the no-rows error when the food
// bank has no row at all for the type. Without a group only rows without a group count.
base::Result<bool> checkPermission_DB(int64_t volID, std::optional<int64_t> groupID, int64_t fbID,
                                      PERMISSION_ID permID);

base::Result<std::vector<Permission>> getFoodbankPermissions(int64_t fbID);
// The Admin group (id, food bank, name, description) inside tx, or in a transaction of its own.
base::Result<PermissionGroup> GetAdminPermissionGroup(int64_t fbID, database::Tx* tx = nullptr);
base::Result<PermissionGroup> LoadAdminPermissionGroup(int64_t fbID);
base::Result<std::vector<PermissionGroup>> LoadAllPermissionGroups(int64_t fbID);
base::Result<PermissionGroup> loadPermissionGroupByID_DB(int64_t groupID, int64_t fbID);
base::Result<bool> verifyPermissionGroupBelongsToFB_DB(int64_t groupID, int64_t fbID);

inline const base::Error errInvalidMFASettings{
    "mfaRequired must be 0 or 1 and maxRemember can not be negative", "permissions"};
base::Status setMFARequiremnts_DB(int64_t groupID, int64_t fbID, const MFARequirements& mfa);

// In tx when one is given (the caller commits), else in a transaction of its own.
base::Status UpsertPermissionBatch(int64_t fbID, std::optional<int64_t> group, std::optional<int64_t> user,
                                   std::vector<Permission>& perms, database::Tx* tx = nullptr);
// A save of the food bank's defaults in one transaction: the food bank's row is locked first and
// its default rows are read under that lock, so that the second of two saves sent at once diffs
// against what the first stored. `decide` gets those rows and gives the changes
// to write (none is fine); an error from it ends the save with nothing written.
using DefaultsDecision = std::function<base::Result<std::vector<Permission>>(const std::vector<Permission>& stored)>;
base::Status saveFoodbankPermissions_DB(int64_t fbID, const DefaultsDecision& decide);
// Upsert inside the caller's transaction; true when a permission row changed. The caller drops the
// members' cached answers after its commit.
base::Result<bool> upsertPermissionGroupViaTransaction(PermissionGroup& g, database::Tx& tx);
// The group's own rows (no user) with their row ids, read inside tx.
base::Result<std::vector<Permission>> loadGroupRowsViaTransaction(int64_t fbID, int64_t groupID, database::Tx& tx);
// Clears the group of its members, removes its rows and the group; gives the former members.
base::Result<std::vector<int64_t>> deletePermissionGroup_DB(int64_t groupID, int64_t fbID);
base::Status updateUserPermissionGroup_DB(int64_t groupID, int64_t userID, int64_t fbID,
                                          database::Tx* tx = nullptr);
base::Status clearPermissionGroup_DB(int64_t userID, int64_t fbID);

using PermissionMap = std::map<PERMISSION_ID, Permission>;
base::Result<PermissionMap> convertPermissionsArrayToMap(const std::vector<Permission>& perms);
// The entries to write so that the stored rows (oldMap, with row ids) become newMap.
std::vector<Permission> calculatePermissionsToUpdate(const PermissionMap& oldMap, const PermissionMap& newMap);

}  // namespace accounts
