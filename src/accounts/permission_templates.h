#pragma once
// Permission-group templates: the system-wide catalogue from which food banks get ready-made
// permission groups, its storage, and making and resetting groups from it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/records/permissions.h"
#include "base/error.h"

namespace database {
class Tx;
}

namespace accounts {

struct PermissionTemplatePermission {
  PERMISSION_ID PermID = 0;
  int64_t Value = 0;  // 1 allows, -1 denies
};

struct PermissionGroupTemplate {
  std::string TemplateKey;
  std::string Name;
  std::string Description;
  int64_t Version = 0;
  std::string FeatureFlag;
  std::vector<PermissionTemplatePermission> Permissions;
};

// One element of a food bank's template list.
struct FoodbankPermissionTemplate {
  PermissionGroupTemplate Template;
  bool Instantiated = false;
  std::optional<int64_t> GroupID;
  std::optional<int64_t> GroupTemplateVersion;
  bool UpdateAvailable = false;
};

void to_json(nlohmann::ordered_json& j, const PermissionTemplatePermission& p);
void from_json(const nlohmann::ordered_json& j, PermissionTemplatePermission& p);
void to_json(nlohmann::ordered_json& j, const PermissionGroupTemplate& t);
void to_json(nlohmann::ordered_json& j, const FoodbankPermissionTemplate& t);

inline const base::Error errTemplateNotFound{"permission group template not found", "permissions.template_not_found"};
inline const base::Error errPermissionGroupNameTaken{"a permission group with that name already exists",
                                                     "permissions.group_name_taken"};

// The five templates seeded at every start when missing.
const std::vector<PermissionGroupTemplate>& PermissionGroupTemplateSeeds();

// An unsaved group made from the template for the food bank; entries naming an id that is not
// built in are left out (and logged).
PermissionGroup buildGroupFromTemplate(const PermissionGroupTemplate& t, int64_t fbID);
// Stores a group made from the template; errPermissionGroupNameTaken when its name is used.
base::Result<PermissionGroup> InstantiateTemplateForFoodbank(const PermissionGroupTemplate& t, int64_t fbID,
                                                             database::Tx* tx);

// Same name, description and feature flag, and the same entries in any order.
bool templatesAreEquivalent(const PermissionGroupTemplate& stored, const PermissionGroupTemplate& candidate);
// The entries' ids in ascending order, joined by ",".
std::string describePermissions(const std::vector<PermissionTemplatePermission>& entries);

// ---- Storage ----
base::Result<std::set<std::string>> loadAllPermissionGroupTemplateKeys_DB();
// In key order, entries by permission id.
base::Result<std::vector<PermissionGroupTemplate>> loadAllPermissionGroupTemplates_DB();
base::Result<PermissionGroupTemplate> loadPermissionGroupTemplate_DB(const std::string& key);
base::Status insertPermissionGroupTemplate_DB(PermissionGroupTemplate& t, database::Tx* tx);
base::Status replaceTemplatePermissions_DB(const std::string& key,
                                           const std::vector<PermissionTemplatePermission>& entries, database::Tx& tx);
// The new version.
base::Result<int64_t> updatePermissionGroupTemplate_DB(const PermissionGroupTemplate& t);
base::Status deletePermissionGroupTemplate_DB(const std::string& key);
base::Result<bool> permissionGroupNameExists_DB(int64_t fbID, const std::string& name, database::Tx* tx);
// Per template key, the food bank's linked group with the lowest id (id, name, key, version).
base::Result<std::map<std::string, PermissionGroup>> loadTemplateLinkedGroupsForFB_DB(int64_t fbID);
// Brings the group's description, link and rows to the template's current content, in one
// transaction, then drops its members' cached answers.
base::Status resetPermissionGroupToTemplate_DB(const PermissionGroup& g, const PermissionGroupTemplate& t);

}  // namespace accounts
