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
#include "core/abort.h"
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
  // An entry needs an actor, so without a signed-in volunteer nothing is recorded.
  auto vol = core::RequestVolunteer(c);
  if (!vol || !*vol) return;
  // The acting volunteer is always the first reference, and extraRefs adds others the change
  // concerns, such as the member whose group was set.
  std::vector<auditLog::EntityRef> refs{{"volunteer", (*vol)->ID}};
  refs.insert(refs.end(), extraRefs.begin(), extraRefs.end());
  if (auto st = auditLog::RecordActionWithRefs(message, std::string(kAuditAction), (*vol)->ID,
                                               core::RequestFoodbankID(c), c.ClientIP(), nullptr, refs);
      !st) {
    logging::Error(c.Ctx(), failMsg, "error", st.error());
  }
}

// Starting from an explicit array makes an empty list serialise as [] and not as null.
nlohmann::ordered_json asArray(const std::vector<Permission>& perms) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : perms) out.push_back(p);
  return out;
}

}  // namespace

// This and the next three are route guards that differ only in the permission they require. Each
// of them leaves the decision and the refusal to CheckPermission.
void checkPermissionEditFoodbankPermissions(http::Context& c) {
  CheckPermission(c, PERMISSION_EDIT_FOODBANK_PERMISSIONS);
}
void checkPermissionEditPermissionGroups(http::Context& c) { CheckPermission(c, PERMISSION_EDIT_GROUP_PERMISSIONS); }
void checkPermissionAssignUserPermissions(http::Context& c) { CheckPermission(c, PERMISSION_EDIT_USER_PERMISSIONS); }
void checkPermissionAssignUserToGroup(http::Context& c) { CheckPermission(c, PERMISSION_ASSIGN_USER_TO_GROUP); }

// Clears one member's cached permissions after the wrapped handler has succeeded. The order
// matters: clearing before the write would let a concurrent request cache the old rows again.
void bustVolunteerPermissionCacheMiddleware(http::Context& c) {
  c.Next();
  const int status = c.Writer().Status();
  // A refused or failed change leaves the cache alone. The answers 202 and 204 used by the
  // handlers here both count as success.
  if (status < 200 || status > 299) return;
  auto userID = core::parseDecimalInt64(c.Param("userID"));
  // Without a numeric userID in the path there is no single entry to clear.
  if (!userID) return;
  bustVolunteerPermissionCache(core::RequestFoodbankID(c), *userID);
}

// Same order as the single-member version, but for the whole food bank, because a change to
// defaults or groups can affect many members. A save that changed nothing answers 208, which is in
// the 2xx range and so also clears the cache.
void bustAllFoodbankPermissionCacheMiddleware(http::Context& c) {
  c.Next();
  const int status = c.Writer().Status();
  if (status < 200 || status > 299) return;
  bustAllFoodbankPermissionCache(c.Ctx(), core::RequestFoodbankID(c));
}

// Joins the stored permission types with two tables kept in code: the deprecated ones and the
// feature flags. The listing fails only if the database read does.
void getAllPermissionTypes_HTTP(http::Context& c) {
  auto types = getAllPermissionTypes_DB();
  if (!types) {
    return core::AbortLogged(c, 500, "Error getting permission types", "error", types.error());
  }
  const auto& deprecated = deprecatedPermissions();
  const auto& flags = permissionFeatureFlags();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Taken by reference because both fields are filled in on the element before it is copied into
  // the output.
  for (auto& t : *types) {
    t.Deprecated = std::find(deprecated.begin(), deprecated.end(), t.TypeID) != deprecated.end();
    auto it = flags.find(t.TypeID);
    // A type without a flag gets an empty string, so the field is set for each type.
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

// Lists the caller's own permissions in the current food bank. The route for another member is
// getUserPermissions below.
void getUserPermissions_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  auto perms = v->getUserPermissions(core::RequestFoodbankID(c));
  if (!perms) {
    return core::AbortLogged(c, 500, "Error getting user permissions", "error", perms.error());
  }
  c.JSON(200, asArray(*perms));
}

void getFoodbankPermissions_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getRequestFoodbank(c, fbID);
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank", "error", fb.error(), "foodbank_id", fbID);
  }
  auto perms = getFoodbankPermissions(fb->ID);
  if (!perms) {
    return core::AbortLogged(c, 500, "Error getting FB permissions", "error", perms.error());
  }
  c.JSON(200, asArray(*perms));
}

// Saves the food bank's default permissions by writing only the differences from what is stored.
// The answer is 202 when rows were written and 208 when the body matched the stored state.
// Refusals happen inside the callback, before it hands over anything to write.
void setFoodbankPermissions_HTTP(http::Context& c) {
  auto body = c.BindJSON<std::vector<Permission>>();
  if (!body) {
    return core::AbortLogged(c, 400, "Error getting permissions array from request", "error", body.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getRequestFoodbank(c, fbID);
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank", "error", fb.error(), "foodbank_id", fbID);
  }
  // The stored rows come to `decide` under the save's lock of the food bank, so that a save sent
  // twice at once diffs the second time against what the first stored.
  bool readStored = false;
  // These variables carry the callback's outcome out of the save. answered means it has already
  // written the response. readStored tells a failure to read the old rows from a later one, and
  // written is the number of changed rows.
  bool answered = false;
  size_t written = 0;
  auto st = saveFoodbankPermissions_DB(
      fb->ID, [&](const std::vector<Permission>& stored) -> base::Result<std::vector<Permission>> {
        readStored = true;
        // Stored rows that cannot be converted are the server's problem and give 500. The same
        // failure on the submitted rows below is the client's and gives 409.
        auto oldMap = convertPermissionsArrayToMap(stored);
        if (!oldMap) {
          answered = true;
          core::AbortLogged(c, 500, "Foodbank Permissions in DB are messed up", "error", oldMap.error());
          return base::Fail(oldMap.error());
        }
        auto newMap = convertPermissionsArrayToMap(*body);
        if (!newMap) {
          answered = true;
          core::AbortLogged(c, 409, "New perms are incorrect", "error", newMap.error());
          return base::Fail(newMap.error());
        }
        auto changes = calculatePermissionsToUpdate(*oldMap, *newMap);
        // Only permissions that this save would newly allow are checked against what the caller
        // holds, so existing grants and removals do not block it. refuseUnheldGrants answers by
        // itself when it returns true.
        if (!changes.empty() && refuseUnheldGrants(c, newlyAllowed(*oldMap, changes))) {
          answered = true;
          // This text never reaches the client, as answered is already set. The failure only tells
          // the save to stop.
          return base::Fail("a grant of a permission the volunteer does not hold", "permissions");
        }
        // Noted here because the list itself is handed over to the save on return.
        written = changes.size();
        return changes;
      });
  // Has to come before the check of st: a refusal in the callback also makes the save fail, and
  // would otherwise be answered twice.
  if (answered) return;
  if (!st) {
    if (!readStored) return core::AbortLogged(c, 500, "Error getting FB permissions", "error", st.error());
    return core::AbortLogged(c, 500, "Error UpSerting permission batch", "error", st.error());
  }
  // Sending the same permissions again is not an error, and it leaves no audit entry.
  if (written == 0) {
    c.Status(208);
    return;
  }
  // Needed only for the audit text. The change is already stored, so a missing volunteer is
  // written as 0 and does not fail the request.
  auto v = getVolunteerObjectForRequst(c);
  audit(c,
        fmt::format("Volunteer {} updated {} foodbank permission(s) for foodbank {}", v ? v->ID : 0, written, fbID),
        "Error recording audit log for foodbank permission change");
  c.Status(202);
}

void getFoodbankPermissionGroups_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto fb = foodbanks::getRequestFoodbank(c, fbID);
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  }
  auto groups = LoadAllPermissionGroups(fb->ID);
  if (!groups) {
    return core::AbortLogged(c, 500, "Error getting FB permission groups", "error", groups.error());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : *groups) out.push_back(g);
  c.JSON(200, out);
}

// Saves a list of permission groups. The grants contained in the list are worked out and checked
// against the caller's own permissions before anything is written, so a refused list changes
// nothing.
void setFoodbankPermissionGroups_HTTP(http::Context& c) {
  auto body = c.BindJSON<std::vector<PermissionGroup>>();
  if (!body) {
    return core::AbortLogged(c, 400, "Error getting new group json", "error", body.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  // The grants are computed against this food bank's groups. Failing to compute them stops the
  // save, because the check below could not be made.
  auto grants = groupListGrants(*body, fbID);
  if (!grants) {
    return core::AbortLogged(c, 500, "Error updating group permissions", "error", grants.error());
  }
  if (refuseUnheldGrants(c, *grants)) return;
  // This is the number of groups submitted, not the number that differed from what was stored.
  const size_t count = body->size();
  if (auto st = UpdateGroupPermissions(*body, fbID); !st) {
    // A group that is not this food bank's is answered with a bare 404. The attempt is also logged
    // and audited, unlike the other failures of this save.
    if (st.error().Is(errPermissionGroupNotFound.kind)) {
      logging::Warn(c.Ctx(), "Permission group save named a group outside the foodbank", "foodbank_id", fbID);
      audit(c,
            fmt::format("Rejected permission group save by volunteer {} for foodbank {}: {}", v->ID, fbID,
                        st.error().message),
            "Error recording audit log for rejected permission group save");
      c.AbortWithStatus(404);
      return;
    }
    return core::AbortLogged(c, 500, "Error updating group permissions", "error", st.error());
  }
  audit(c, fmt::format("Volunteer {} updated {} permission group(s) for foodbank {}", v->ID, count, fbID),
        "Error recording audit log for permission group change");
  c.Status(202);
}

// Sets the second-factor rules of one group. The group's ownership is verified before the write,
// so an ID of another food bank ends in 404 and changes nothing.
void setMFARequirementsForGroup_HTTP(http::Context& c) {
  const std::string raw = c.Param("groupID");
  if (raw.empty()) {
    c.AbortWithStatus(400);
    return;
  }
  auto groupID = core::parseDecimalInt64(raw);
  if (!groupID) {
    return core::AbortLogged(c, 400, "Error converting groupID to int", "error", groupID.error(), "group_id", raw);
  }
  auto mfa = c.BindJSON<MFARequirements>();
  if (!mfa) {
    return core::AbortLogged(c, 400, "Error getting MFARequirements for group", "error", mfa.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = verifyPermissionGroupBelongsToFB_DB(*groupID, fbID);
  if (!belongs) {
    return core::AbortLogged(c, 500, "Error verifying permission group belongs to foodbank", "error", belongs.error(),
                             "group_id", *groupID, "foodbank_id", fbID);
  }
  if (!*belongs) {
    return core::AbortLogged(c, 404, "Attempt to set MFA requirements on a group belonging to another foodbank",
                             "group_id", *groupID, "foodbank_id", fbID);
  }
  // The food bank's ID goes into the write as well as into the check above.
  if (auto st = setMFARequiremnts_DB(*groupID, fbID, *mfa); !st) {
    // Settings rejected by the save are the client's mistake, so their message is returned with a
    // 400. Other failures are a logged 500 without that detail.
    if (st.error().Is(errInvalidMFASettings.kind)) {
      c.AbortWithStatusJSON(400, {{"error", st.error().message}});
      return;
    }
    return core::AbortLogged(c, 500, "Error setting MFARequirements for group", "error", st.error());
  }
  auto v = getVolunteerObjectForRequst(c);
  audit(c, fmt::format("Volunteer {} updated MFA requirements for permission group {}", v ? v->ID : 0, *groupID),
        "Error recording audit log for MFA requirement change");
  c.Status(204);
}

// Resolves ":groupID" to a loaded group of the current food bank. An empty result means the answer
// is already written, so callers must return at once. loadFailMsg lets the log name the operation
// that needed the group.
std::optional<PermissionGroup> permissionGroupFromPath(http::Context& c, std::string_view loadFailMsg) {
  auto groupID = core::getPathParamAsInt(c, "groupID");
  if (!groupID) {
    core::AbortLogged(c, 400, "Unable to get group id from path", "error", groupID.error());
    return std::nullopt;
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  auto belongs = verifyPermissionGroupBelongsToFB_DB(*groupID, fbID);
  if (!belongs) {
    core::AbortLogged(c, 500, "Error verifying permission group belongs to foodbank", "error", belongs.error(),
                      "group_id", *groupID, "foodbank_id", fbID);
    return std::nullopt;
  }
  // Checked before loading, so the details of another food bank's group are never read.
  if (!*belongs) {
    c.AbortWithStatus(404);
    return std::nullopt;
  }
  auto group = loadPermissionGroupByID_DB(*groupID, fbID);
  if (!group) {
    core::AbortLogged(c, 500, loadFailMsg, "error", group.error(), "group_id", *groupID);
    return std::nullopt;
  }
  return std::move(*group);
}

// Deletes a group and leaves its members without one. The group is loaded first because its name
// decides whether it may be deleted and also appears in the audit entry.
void deletePermissionGroup_HTTP(http::Context& c) {
  auto group = permissionGroupFromPath(c, "Error loading permission group for delete");
  if (!group) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  const int64_t groupID = group->ID;
  // The comparison is exact and case-sensitive.
  if (group->Name == "Admin") {
    c.AbortWithStatusJSON(403, {{"error", "The Admin group cannot be deleted."}});
    return;
  }
  // Returns the volunteers who were in the group. The cache, the audit entry and the answer below
  // all use that list.
  auto members = deletePermissionGroup_DB(groupID, fbID);
  if (!members) {
    return core::AbortLogged(c, 500, "Error deleting permission group", "error", members.error(), "group_id", groupID,
                             "foodbank_id", fbID);
  }
  // The path names a group and no user, so the middleware for a single member cannot know whom to
  // clear. It is done here, after the delete, for the former members only.
  bustPermissionCacheForVolunteers(fbID, *members);
  auto v = getVolunteerObjectForRequst(c);
  audit(c,
        fmt::format("Volunteer {} deleted permission group {} ({}) for foodbank {}, unassigning {} volunteer(s)",
                    v ? v->ID : 0, groupID, group->Name, fbID, members->size()),
        "Error recording audit log for permission group delete");
  c.JSON(200, {{"unassignedVolunteers", members->size()}});
}

// Puts a member into a group, or takes them out of theirs when groupID is 0. The target has to
// belong to the food bank in both cases. The group checks apply only to a real group.
void handleAssignUserToGroup_HTTP(http::Context& c) {
  auto userID = core::getPathParamAsInt(c, "userID");
  if (!userID) {
    return core::AbortLogged(c, 400, "Unable to get user id from path", "error", userID.error());
  }
  auto groupID = core::getPathParamAsInt(c, "groupID");
  if (!groupID) {
    return core::AbortLogged(c, 400, "Unable to get group id from path", "error", groupID.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  // Setting the ID is enough for the membership check, so the volunteer's record is not loaded.
  Volunteer target;
  target.ID = *userID;
  auto member = target.BelongsToFB(fbID);
  if (!member) {
    return core::AbortLogged(c, 500, "Error checking if volunteer belongs to FB", "error", member.error(),
                             "volunteer_id", *userID);
  }
  if (!*member) {
    c.AbortWithStatus(403);
    return;
  }
  // Read before the write because the check on the Admin group needs the acting volunteer, and so
  // does the audit entry.
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  base::Status written;
  // 0 stands for no group, so there is no ownership to verify and no Admin group to protect.
  if (*groupID != 0) {
    auto belongs = verifyPermissionGroupBelongsToFB_DB(*groupID, fbID);
    if (!belongs) {
      return core::AbortLogged(c, 500, "Error checking if group belongs to FB", "error", belongs.error(), "group_id",
                               *groupID);
    }
    if (!*belongs) {
      c.AbortWithStatus(403);
      return;
    }
    // Answers by itself when it refuses. It has to stay ahead of the update, otherwise a caller
    // who is not an admin could hand out the Admin group.
    if (refuseAdminGroupByNonAdmin(c, *v, fbID, *groupID)) return;
    written = updateUserPermissionGroup_DB(*groupID, *userID, fbID);
  } else {
    written = clearPermissionGroup_DB(*userID, fbID);
  }
  // Both branches store their result in written, so this one check covers assigning and clearing.
  if (!written) {
    return core::AbortLogged(c, 500, "Error setting users permission group", "error", written.error());
  }
  // With volunteer 7 acting on volunteer 12 in foodbank 5, group 3 gives "Volunteer 7 assigned
  // volunteer 12 to permission group 3 in foodbank 5", and group 0 gives the text about clearing.
  const std::string message =
      *groupID != 0
          ? fmt::format("Volunteer {} assigned volunteer {} to permission group {} in foodbank {}", v->ID, *userID,
                        *groupID, fbID)
          : fmt::format("Volunteer {} cleared the permission group for volunteer {} in foodbank {}", v->ID, *userID,
                        fbID);
  // The extra reference ties the entry to the member who was changed as well as to the one who
  // made the change.
  audit(c, message, "Error recording audit log for group assignment", {{"volunteer", *userID}});
  c.Status(204);
}

namespace {

// The volunteer of ":userID", loaded; nullopt after answering.
std::optional<Volunteer> loadPathUser(http::Context& c) {
  auto userID = core::getPathParamAsInt(c, "userID");
  if (!userID) {
    core::AbortLogged(c, 400, "Error converting userID path param to int", "error", userID.error());
    return std::nullopt;
  }
  Volunteer target;
  target.ID = *userID;
  // Any failure to load the record is answered with 500.
  if (auto st = target.refreshFromDB(); !st) {
    core::AbortLogged(c, 500, "Error loading user from DB", "error", st.error());
    return std::nullopt;
  }
  return target;
}

// Shared body of the two listings below. With overridesOnly it returns just the overrides set for
// this member, otherwise the result of getUserPermissions for the food bank.
void answerUserPermissions(http::Context& c, bool overridesOnly) {
  auto target = loadPathUser(c);
  if (!target) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto perms = overridesOnly ? target->getUserOverridePermissions(fbID) : target->getUserPermissions(fbID);
  if (!perms) {
    return core::AbortLogged(c, 500, "Error loading user permissions from DB", "error", perms.error());
  }
  c.JSON(200, asArray(*perms));
}

}  // namespace

void getUserPermissions(http::Context& c) { answerUserPermissions(c, false); }
void getUserOverridePermissions(http::Context& c) { answerUserPermissions(c, true); }

// Sets a member's permission overrides. The path and the body are parsed before the database is
// read, so a malformed request costs no query.
void setUserPermissions(http::Context& c) {
  auto userID = core::getPathParamAsInt(c, "userID");
  if (!userID) {
    return core::AbortLogged(c, 400, "Error converting userID path param to int", "error", userID.error());
  }
  auto body = c.BindJSON<std::vector<Permission>>();
  if (!body) {
    return core::AbortLogged(c, 400, "Error binding permissions json", "error", body.error());
  }
  Volunteer target;
  target.ID = *userID;
  if (auto st = target.refreshFromDB(); !st) {
    return core::AbortLogged(c, 500, "Error loading user from DB", "error", st.error());
  }
  const int64_t fbID = core::RequestFoodbankID(c);
  // Works out what the new overrides would grant this member, for which the target has to be
  // loaded first.
  auto grants = overrideGrants(target, fbID, *body);
  if (!grants) {
    return core::AbortLogged(c, 500, "Error setting override permissions", "error", grants.error());
  }
  // Must come before the write: it stops callers from granting a permission they do not hold
  // themselves, and it has already answered when it returns true.
  if (refuseUnheldGrants(c, *grants)) return;
  if (auto st = target.setUserOverridePermissions(fbID, *body); !st) {
    return core::AbortLogged(c, 500, "Error setting override permissions", "error", st.error());
  }
  // A 202 is in the range that bustVolunteerPermissionCacheMiddleware treats as success, and that
  // middleware reads the same userID from the path.
  c.Status(202);
}

}  // namespace accounts
