// The permission administration routes of a food bank: defaults, groups and their second-factor
// rules, members' groups and overrides, and the listings every signed-in user may read.
#include <algorithm>

#include <fmt/format.h>

#include "accounts/permission_check.h"
#include "accounts/permission_grants.h"
#include "accounts/routes/permission_routes.h"
#include "accounts/permission_setup.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "core/request_params.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace accounts {
namespace {

constexpr std::string_view kAuditAction = "PERMISSION";

// One audit entry of a change made by the signed-in volunteer; a failure is logged with failMsg
// and never changes the answer.
void audit(http::Context& c, const std::string& message, std::string_view failMsg,
           std::vector<auditLog::EntityRef> extraRefs = {}) {
  const std::any* v = c.Get("volunteer");
  if (v == nullptr) return;
  const auto* vol = std::any_cast<std::shared_ptr<Volunteer>>(v);
  if (vol == nullptr || !*vol) return;
  std::vector<auditLog::EntityRef> refs{{"volunteer", (*vol)->ID}};
  refs.insert(refs.end(), extraRefs.begin(), extraRefs.end());
  if (auto st = auditLog::RecordActionWithRefs(message, std::string(kAuditAction), (*vol)->ID,
                                               foodbankIDForRequest(c), c.ClientIP(), nullptr, refs);
      !st) {
    logging::Error(c.Ctx(), failMsg, "error", st.error());
  }
}

nlohmann::ordered_json asArray(const std::vector<Permission>& perms) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : perms) out.push_back(p);
  return out;
}

}  // namespace

void checkPermissionEditFoodbankPermissions(http::Context& c) {
  CheckPermission(c, PERMISSION_EDIT_FOODBANK_PERMISSIONS);
}
void checkPermissionEditPermissionGroups(http::Context& c) { CheckPermission(c, PERMISSION_EDIT_GROUP_PERMISSIONS); }
void checkPermissionAssignUserPermissions(http::Context& c) { CheckPermission(c, PERMISSION_EDIT_USER_PERMISSIONS); }
void checkPermissionAssignUserToGroup(http::Context& c) { CheckPermission(c, PERMISSION_ASSIGN_USER_TO_GROUP); }

void bustVolunteerPermissionCacheMiddleware(http::Context& c) {
  c.Next();
  const int status = c.Writer().Status();
  if (status < 200 || status > 299) return;
  auto userID = core::parseDecimalInt64(c.Param("userID"));
  if (!userID) return;
  bustVolunteerPermissionCache(foodbankIDForRequest(c), *userID);
}

void bustAllFoodbankPermissionCacheMiddleware(http::Context& c) {
  c.Next();
  const int status = c.Writer().Status();
  if (status < 200 || status > 299) return;
  bustAllFoodbankPermissionCache(c.Ctx(), foodbankIDForRequest(c));
}

void getAllPermissionTypes_HTTP(http::Context& c) {
  auto types = getAllPermissionTypes_DB();
  if (!types) {
    logging::Error(c.Ctx(), "Error getting permission types", "error", types.error());
    c.AbortWithStatus(500);
    return;
  }
  const auto& deprecated = deprecatedPermissions();
  const auto& flags = permissionFeatureFlags();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& t : *types) {
    t.Deprecated = std::find(deprecated.begin(), deprecated.end(), t.TypeID) != deprecated.end();
    auto it = flags.find(t.TypeID);
    t.FeatureFlag = it == flags.end() ? std::string{} : it->second;
    out.push_back(t);
  }
  c.JSON(200, out);
}

void getPermissionCategories_HTTP(http::Context& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& cat : PermissionCategories()) out.push_back(cat);
  c.JSON(200, out);
}

void getUserPermissions_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  auto perms = v->getUserPermissions(foodbankIDForRequest(c));
  if (!perms) {
    logging::Error(c.Ctx(), "Error getting user permissions", "error", perms.error());
    c.AbortWithStatus(500);
    return;
  }
  c.JSON(200, asArray(*perms));
}

void getFoodbankPermissions_HTTP(http::Context& c) {
  const int64_t fbID = foodbankIDForRequest(c);
  auto fb = foodbanks::getRequestFoodbank(c, fbID);
  if (!fb) {
    logging::Error(c.Ctx(), "Error getting foodbank", "error", fb.error(), "foodbank_id", fbID);
    c.AbortWithStatus(500);
    return;
  }
  auto perms = getFoodbankPermissions(fb->ID);
  if (!perms) {
    logging::Error(c.Ctx(), "Error getting FB permissions", "error", perms.error());
    c.AbortWithStatus(500);
    return;
  }
  c.JSON(200, asArray(*perms));
}

void setFoodbankPermissions_HTTP(http::Context& c) {
  auto body = c.BindJSON<std::vector<Permission>>();
  if (!body) {
    logging::Error(c.Ctx(), "Error getting permissions array from request", "error", body.error());
    c.AbortWithStatus(400);
    return;
  }
  const int64_t fbID = foodbankIDForRequest(c);
  auto fb = foodbanks::getRequestFoodbank(c, fbID);
  if (!fb) {
    logging::Error(c.Ctx(), "Error getting foodbank", "error", fb.error(), "foodbank_id", fbID);
    c.AbortWithStatus(500);
    return;
  }
  auto stored = getFoodbankPermissions(fb->ID);
  if (!stored) {
    logging::Error(c.Ctx(), "Error getting FB permissions", "error", stored.error());
    c.AbortWithStatus(500);
    return;
  }
  auto oldMap = convertPermissionsArrayToMap(*stored);
  if (!oldMap) {
    logging::Error(c.Ctx(), "Foodbank Permissions in DB are messed up", "error", oldMap.error());
    c.AbortWithStatus(500);
    return;
  }
  auto newMap = convertPermissionsArrayToMap(*body);
  if (!newMap) {
    logging::Error(c.Ctx(), "New perms are incorrect", "error", newMap.error());
    c.AbortWithStatus(409);
    return;
  }
  auto changes = calculatePermissionsToUpdate(*oldMap, *newMap);
  if (changes.empty()) {
    c.Status(208);
    return;
  }
  if (refuseUnheldGrants(c, newlyAllowed(*oldMap, changes))) return;
  if (auto st = UpsertPermissionBatch(fb->ID, std::nullopt, std::nullopt, changes); !st) {
    logging::Error(c.Ctx(), "Error UpSerting permission batch", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  auto v = getVolunteerObjectForRequst(c);
  audit(c,
        fmt::format("Volunteer {} updated {} foodbank permission(s) for foodbank {}", v ? v->ID : 0, changes.size(),
                    fbID),
        "Error recording audit log for foodbank permission change");
  c.Status(202);
}

void getFoodbankPermissionGroups_HTTP(http::Context& c) {
  const int64_t fbID = foodbankIDForRequest(c);
  auto fb = foodbanks::getRequestFoodbank(c, fbID);
  if (!fb) {
    logging::Error(c.Ctx(), "Error getting foodbank from DB", "error", fb.error());
    c.AbortWithStatus(500);
    return;
  }
  auto groups = LoadAllPermissionGroups(fb->ID);
  if (!groups) {
    logging::Error(c.Ctx(), "Error getting FB permission groups", "error", groups.error());
    c.AbortWithStatus(500);
    return;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : *groups) out.push_back(g);
  c.JSON(200, out);
}

void setFoodbankPermissionGroups_HTTP(http::Context& c) {
  auto body = c.BindJSON<std::vector<PermissionGroup>>();
  if (!body) {
    logging::Error(c.Ctx(), "Error getting new group json", "error", body.error());
    c.AbortWithStatus(400);
    return;
  }
  const int64_t fbID = foodbankIDForRequest(c);
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  auto grants = groupListGrants(*body, fbID);
  if (!grants) {
    logging::Error(c.Ctx(), "Error updating group permissions", "error", grants.error());
    c.AbortWithStatus(500);
    return;
  }
  if (refuseUnheldGrants(c, *grants)) return;
  const size_t count = body->size();
  if (auto st = UpdateGroupPermissions(*body, fbID); !st) {
    if (st.error().Is(errPermissionGroupNotFound.kind)) {
      logging::Warn(c.Ctx(), "Permission group save named a group outside the foodbank", "foodbank_id", fbID);
      audit(c,
            fmt::format("Rejected permission group save by volunteer {} for foodbank {}: {}", v->ID, fbID,
                        st.error().message),
            "Error recording audit log for rejected permission group save");
      c.AbortWithStatus(404);
      return;
    }
    logging::Error(c.Ctx(), "Error updating group permissions", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  audit(c, fmt::format("Volunteer {} updated {} permission group(s) for foodbank {}", v->ID, count, fbID),
        "Error recording audit log for permission group change");
  c.Status(202);
}

void setMFARequirementsForGroup_HTTP(http::Context& c) {
  const std::string raw = c.Param("groupID");
  if (raw.empty()) {
    c.AbortWithStatus(400);
    return;
  }
  auto groupID = core::parseDecimalInt64(raw);
  if (!groupID) {
    logging::Error(c.Ctx(), "Error converting groupID to int", "error", groupID.error(), "group_id", raw);
    c.AbortWithStatus(400);
    return;
  }
  auto mfa = c.BindJSON<MFARequirements>();
  if (!mfa) {
    logging::Error(c.Ctx(), "Error getting MFARequirements for group", "error", mfa.error());
    c.AbortWithStatus(400);
    return;
  }
  const int64_t fbID = foodbankIDForRequest(c);
  auto belongs = verifyPermissionGroupBelongsToFB_DB(*groupID, fbID);
  if (!belongs) {
    logging::Error(c.Ctx(), "Error verifying permission group belongs to foodbank", "error", belongs.error(),
                   "group_id", *groupID, "foodbank_id", fbID);
    c.AbortWithStatus(500);
    return;
  }
  if (!*belongs) {
    logging::Error(c.Ctx(), "Attempt to set MFA requirements on a group belonging to another foodbank", "group_id",
                   *groupID, "foodbank_id", fbID);
    c.AbortWithStatus(404);
    return;
  }
  if (auto st = setMFARequiremnts_DB(*groupID, fbID, *mfa); !st) {
    if (st.error() == errInvalidMFASettings) {
      c.AbortWithStatusJSON(400, {{"error", st.error().message}});
      return;
    }
    logging::Error(c.Ctx(), "Error setting MFARequirements for group", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  auto v = getVolunteerObjectForRequst(c);
  audit(c, fmt::format("Volunteer {} updated MFA requirements for permission group {}", v ? v->ID : 0, *groupID),
        "Error recording audit log for MFA requirement change");
  c.Status(204);
}

std::optional<PermissionGroup> permissionGroupFromPath(http::Context& c, std::string_view loadFailMsg) {
  auto groupID = core::getPathParamAsInt(c, "groupID");
  if (!groupID) {
    logging::Error(c.Ctx(), "Unable to get group id from path", "error", groupID.error());
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  const int64_t fbID = foodbankIDForRequest(c);
  auto belongs = verifyPermissionGroupBelongsToFB_DB(*groupID, fbID);
  if (!belongs) {
    logging::Error(c.Ctx(), "Error verifying permission group belongs to foodbank", "error", belongs.error(),
                   "group_id", *groupID, "foodbank_id", fbID);
    c.AbortWithStatus(500);
    return std::nullopt;
  }
  if (!*belongs) {
    c.AbortWithStatus(404);
    return std::nullopt;
  }
  auto group = loadPermissionGroupByID_DB(*groupID, fbID);
  if (!group) {
    logging::Error(c.Ctx(), loadFailMsg, "error", group.error(), "group_id", *groupID);
    c.AbortWithStatus(500);
    return std::nullopt;
  }
  return std::move(*group);
}

void deletePermissionGroup_HTTP(http::Context& c) {
  auto group = permissionGroupFromPath(c, "Error loading permission group for delete");
  if (!group) return;
  const int64_t fbID = foodbankIDForRequest(c);
  const int64_t groupID = group->ID;
  if (group->Name == "Admin") {
    c.AbortWithStatusJSON(403, {{"error", "The Admin group cannot be deleted."}});
    return;
  }
  auto members = deletePermissionGroup_DB(groupID, fbID);
  if (!members) {
    logging::Error(c.Ctx(), "Error deleting permission group", "error", members.error(), "group_id", groupID,
                   "foodbank_id", fbID);
    c.AbortWithStatus(500);
    return;
  }
  bustPermissionCacheForVolunteers(fbID, *members);
  auto v = getVolunteerObjectForRequst(c);
  audit(c,
        fmt::format("Volunteer {} deleted permission group {} ({}) for foodbank {}, unassigning {} volunteer(s)",
                    v ? v->ID : 0, groupID, group->Name, fbID, members->size()),
        "Error recording audit log for permission group delete");
  c.JSON(200, {{"unassignedVolunteers", members->size()}});
}

void handleAssignUserToGroup_HTTP(http::Context& c) {
  auto userID = core::getPathParamAsInt(c, "userID");
  if (!userID) {
    logging::Error(c.Ctx(), "Unable to get user id from path", "error", userID.error());
    c.AbortWithStatus(400);
    return;
  }
  auto groupID = core::getPathParamAsInt(c, "groupID");
  if (!groupID) {
    logging::Error(c.Ctx(), "Unable to get group id from path", "error", groupID.error());
    c.AbortWithStatus(400);
    return;
  }
  const int64_t fbID = foodbankIDForRequest(c);
  Volunteer target;
  target.ID = *userID;
  auto member = target.BelongsToFB(fbID);
  if (!member) {
    logging::Error(c.Ctx(), "Error checking if volunteer belongs to FB", "error", member.error(), "volunteer_id",
                   *userID);
    c.AbortWithStatus(500);
    return;
  }
  if (!*member) {
    c.AbortWithStatus(403);
    return;
  }
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  base::Status written;
  if (*groupID != 0) {
    auto belongs = verifyPermissionGroupBelongsToFB_DB(*groupID, fbID);
    if (!belongs) {
      logging::Error(c.Ctx(), "Error checking if group belongs to FB", "error", belongs.error(), "group_id", *groupID);
      c.AbortWithStatus(500);
      return;
    }
    if (!*belongs) {
      c.AbortWithStatus(403);
      return;
    }
    if (refuseAdminGroupByNonAdmin(c, *v, fbID, *groupID)) return;
    written = updateUserPermissionGroup_DB(*groupID, *userID, fbID);
  } else {
    written = clearPermissionGroup_DB(*userID, fbID);
  }
  if (!written) {
    logging::Error(c.Ctx(), "Error setting users permission group", "error", written.error());
    c.AbortWithStatus(500);
    return;
  }
  const std::string message =
      *groupID != 0
          ? fmt::format("Volunteer {} assigned volunteer {} to permission group {} in foodbank {}", v->ID, *userID,
                        *groupID, fbID)
          : fmt::format("Volunteer {} cleared the permission group for volunteer {} in foodbank {}", v->ID, *userID,
                        fbID);
  audit(c, message, "Error recording audit log for group assignment", {{"volunteer", *userID}});
  c.Status(204);
}

namespace {

// The volunteer of ":userID", loaded; nullopt after answering.
std::optional<Volunteer> loadPathUser(http::Context& c) {
  auto userID = core::getPathParamAsInt(c, "userID");
  if (!userID) {
    logging::Error(c.Ctx(), "Error converting userID path param to int", "error", userID.error());
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  Volunteer target;
  target.ID = *userID;
  if (auto st = target.refreshFromDB(); !st) {
    logging::Error(c.Ctx(), "Error loading user from DB", "error", st.error());
    c.AbortWithStatus(500);
    return std::nullopt;
  }
  return target;
}

void answerUserPermissions(http::Context& c, bool overridesOnly) {
  auto target = loadPathUser(c);
  if (!target) return;
  const int64_t fbID = foodbankIDForRequest(c);
  auto perms = overridesOnly ? target->getUserOverridePermissions(fbID) : target->getUserPermissions(fbID);
  if (!perms) {
    logging::Error(c.Ctx(), "Error loading user permissions from DB", "error", perms.error());
    c.AbortWithStatus(500);
    return;
  }
  c.JSON(200, asArray(*perms));
}

}  // namespace

void getUserPermissions(http::Context& c) { answerUserPermissions(c, false); }
void getUserOverridePermissions(http::Context& c) { answerUserPermissions(c, true); }

void setUserPermissions(http::Context& c) {
  auto userID = core::getPathParamAsInt(c, "userID");
  if (!userID) {
    logging::Error(c.Ctx(), "Error converting userID path param to int", "error", userID.error());
    c.AbortWithStatus(400);
    return;
  }
  auto body = c.BindJSON<std::vector<Permission>>();
  if (!body) {
    logging::Error(c.Ctx(), "Error binding permissions json", "error", body.error());
    c.AbortWithStatus(400);
    return;
  }
  Volunteer target;
  target.ID = *userID;
  if (auto st = target.refreshFromDB(); !st) {
    logging::Error(c.Ctx(), "Error loading user from DB", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  const int64_t fbID = foodbankIDForRequest(c);
  auto grants = overrideGrants(target, fbID, *body);
  if (!grants) {
    logging::Error(c.Ctx(), "Error setting override permissions", "error", grants.error());
    c.AbortWithStatus(500);
    return;
  }
  if (refuseUnheldGrants(c, *grants)) return;
  if (auto st = target.setUserOverridePermissions(fbID, *body); !st) {
    logging::Error(c.Ctx(), "Error setting override permissions", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  c.Status(202);
}

}  // namespace accounts
